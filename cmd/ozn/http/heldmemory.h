#pragma once
// Memory that HTTP connections hold for unfinished requests and unsent replies, counted across
// every connection of the server against one budget. Past the budget, the connections holding the
// most are asked to close until the others fit, so whoever piles up memory goes first and new
// clients are still served.

#include <atomic>
#include <cstddef>
#include <mutex>

namespace ozn {

class HeldMemory {
 public:
  // One connection's share, counted from join() to leave().
  class Holder {
   public:
    virtual ~Holder() = default;

   protected:
    // Called at most once, from any thread, with the budget's lock held: it must only hand the
    // close over to the connection's own thread, and must not end the holder itself (which
    // would leave the budget under its own lock).
    virtual void askToClose() = 0;

   private:
    friend class HeldMemory;
    std::atomic<size_t> held_{0};
    size_t askedFor_ = 0;             // bytes it held when asked to close
    std::atomic<bool> asked_{false};  // set under the lock, read anywhere
    bool joined_ = false;
    Holder* prev_ = nullptr;
    Holder* next_ = nullptr;
  };

  explicit HeldMemory(size_t budget) : budget_(budget) {}
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  size_t budget() const { return budget_; }
  // Bytes held now by every connection together.
  size_t total() const { return total_.load(std::memory_order_relaxed); }

  void join(Holder& h);
  // Its bytes are released with it. A holder that never joined is left alone.
  void leave(Holder& h);
  // What h holds now. When the total, less what connections already asked to close hold, passes
  // the budget, the largest holders not yet asked are asked until the rest fit. While those
  // asked have not gone yet, a holder growing past a 64th of the budget is asked too. False
  // when h has been asked to close (now or before): it should not take more.
  bool set(Holder& h, size_t bytes);

 private:
  static constexpr size_t kLargeShare = 64;

  void shed();
  void ask(Holder& h);  // with mu_ held

  const size_t budget_;
  std::atomic<size_t> total_{0};
  // Bytes of connections asked to close and not gone yet: they are on their way out.
  std::atomic<size_t> leaving_{0};
  std::mutex mu_;  // guards the list and each holder's asked state
  Holder* first_ = nullptr;
};

}  // namespace ozn
