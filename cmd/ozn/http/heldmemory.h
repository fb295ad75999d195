#pragma once
// Memory that HTTP connections hold for unfinished requests and unsent replies, or keep alive
// through their replies (pins), counted across every connection of the server against one
// budget. Past the budget, the connections holding the most are asked to close until the others
// fit, so whoever piles up memory goes first and new clients are still served.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ozn {

class HeldMemory {
 public:
  // Memory that replies keep alive beyond their own buffers, shared by every connection whose
  // reply keeps it: a state of the cache that stores have since replaced, say. Whoever knows the
  // figure sets it, from any thread. Each budget counts a pin once, however many of its
  // connections hold it; past the budget, the connections holding it are asked to close together
  // (only all of them going frees it), the largest holders first and, of equal ones, the oldest.
  class Pin {
   public:
    // age orders pins for the budget: a smaller age is an older pin.
    explicit Pin(uint64_t age) : age_(age) {}
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    void set(uint64_t bytes);
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    uint64_t age() const { return age_; }

   private:
    friend class HeldMemory;
    std::mutex mu_;  // guards budgets_; taken before any budget's lock
    std::atomic<uint64_t> bytes_{0};
    const uint64_t age_;
    std::vector<HeldMemory*> budgets_;  // the budgets it is counted in
  };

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
    std::shared_ptr<Pin> pin_;  // written under the budget's lock by the holder's own thread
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
  // Its bytes are released with it, and its pin. A holder that never joined is left alone.
  void leave(Holder& h);
  // From now on h keeps pin (in place of any other), until detach(h) or leave(h). Both are
  // called from h's own thread.
  void attach(Holder& h, std::shared_ptr<Pin> pin);
  void detach(Holder& h);
  // What h holds now. When the total, less what connections already asked to close hold, passes
  // the budget, the largest holders not yet asked are asked until the rest fit. While those
  // asked have not gone yet, a holder growing past a 64th of the budget is asked too. False
  // when h has been asked to close (now or before): it should not take more.
  bool set(Holder& h, size_t bytes);

 private:
  static constexpr size_t kLargeShare = 64;

  // A pin counted here, and how many holders keep it.
  struct PinEntry {
    Pin* pin = nullptr;
    size_t holders = 0;
    bool asked = false;   // its holders were asked to close
    size_t askedFor = 0;  // its bytes then
  };

  void shed();
  void ask(Holder& h);  // with mu_ held
  // The pin's bytes went from before to after; with the pin's lock held.
  void pinChanged(uint64_t before, uint64_t after);
  // With the pin's lock and mu_ held.
  void detachLocked(Holder& h);
  PinEntry* entryOf(const Pin* p);  // with mu_ held

  const size_t budget_;
  std::atomic<size_t> total_{0};
  // Bytes of connections asked to close and not gone yet: they are on their way out.
  std::atomic<size_t> leaving_{0};
  std::mutex mu_;  // guards the list, each holder's asked state and pin, and pins_
  Holder* first_ = nullptr;
  std::vector<PinEntry> pins_;
};

}  // namespace ozn
