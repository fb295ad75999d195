#pragma once
// Stopping in order. When the process is asked to stop, every server stops taking new work and
// says how much it still has in flight, and the stop waits until none is left or its time is up.
// On the event loops this costs the serving path nothing shared: each loop counts its own work
// with plain integers, and the stop asks each loop in turn, on the loop itself.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace ozn {

class EventLoops;

namespace drain {

using Deadline = std::chrono::steady_clock::time_point;

// One server's part in a stop.
struct Participant {
  // Stops taking new work (closes the listeners); called once, returns at once.
  std::function<void()> stopAccepting;
  // The work still in flight; asked again and again until it is 0. May wait until deadline for
  // the answer, and then counts what did not answer as in flight.
  std::function<size_t(Deadline deadline)> inFlight;
};

// Keeps a participant listed while it lives; going, it waits for a stop in progress to end, so
// the stop never reaches a participant that is gone.
class Membership {
 public:
  Membership() = default;
  Membership(Membership&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Membership& operator=(Membership&& o) noexcept;
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership();

 private:
  friend Membership join(Participant p);
  explicit Membership(unsigned long id) : id_(id) {}
  unsigned long id_ = 0;
};

// Lists p until the membership goes. Throws only when out of memory.
Membership join(Participant p);

// Stops every listed participant's accepting, then waits until none has work in flight or
// deadline has passed. True when every one ended in time.
bool stopAll(Deadline deadline);

}  // namespace drain

// One event loop's part in a stop: the work its connections have in flight, counted by the
// loop's own thread, and the connections that want to hear of the stop. Reached through
// LoopDrain::of on the loop's thread only.
class LoopDrain final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit LoopDrain(boost::asio::execution_context& owner) : service(owner) {}
  static LoopDrain& of(boost::asio::io_context& loop);

  // A connection that ends what it can when the process stops.
  class Member {
   public:
    // Called on the loop when the stop begins, and again while it waits: end what can end now
    // (an idle connection), let the rest end as soon as it can. Called again, it does nothing new.
    virtual void windDown() = 0;

   protected:
    Member() = default;
    ~Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class LoopDrain;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    bool listed_ = false;
  };

  void join(Member& m);
  void leave(Member& m);  // a member not listed is left alone
  void beginWork() { ++work_; }
  void endWork() { --work_; }
  // True once the stop has begun on this loop.
  bool stopping() const { return stopping_; }

  // On the loop: marks it stopping, tells every member, and returns the work still in flight.
  size_t windDown();

 private:
  void shutdown() override;

  Member* head_ = nullptr;
  size_t work_ = 0;
  bool stopping_ = false;
  bool shutDown_ = false;
};

// For a participant's inFlight: winds every serving loop of loops down on the loop itself and
// adds up what they still have in flight; a loop that has not answered by deadline counts as one.
size_t windDownLoops(EventLoops& loops, drain::Deadline deadline);

}  // namespace ozn
