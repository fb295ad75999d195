#include "cmd/ozn/net/drain.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/ozn/net/listen.h"

namespace ozn {

namespace drain {

namespace {

// Held through a whole stop, so a participant cannot leave (and go) in the middle of one.
struct Registry {
  std::mutex mu;
  std::map<unsigned long, Participant> listed;
  unsigned long next = 1;
};

Registry& registry() {
  // Never destroyed: serving threads may still leave while the process exits.
  static Registry& r = *std::make_unique<Registry>().release();
  return r;
}

void unlist(unsigned long id) {
  if (id == 0) return;
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  r.listed.erase(id);
}

}  // namespace

Membership& Membership::operator=(Membership&& o) noexcept {
  if (this != &o) {
    unlist(id_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Membership::~Membership() {
  unlist(id_);
}

Membership join(Participant p) {
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  const unsigned long id = r.next++;
  r.listed.emplace(id, std::move(p));
  return Membership(id);
}

bool stopAll(Deadline deadline) {
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  for (auto& [id, p] : r.listed)
    if (p.stopAccepting) p.stopAccepting();
  // Replies in flight take milliseconds: a short pause between looks costs the stop little.
  constexpr auto kLookEvery = std::chrono::milliseconds(10);
  for (;;) {
    size_t busy = 0;
    for (auto& [id, p] : r.listed)
      if (p.inFlight) busy += p.inFlight(deadline);
    if (busy == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLookEvery, deadline - now));
  }
}

}  // namespace drain

LoopDrain& LoopDrain::of(boost::asio::io_context& loop) {
  return boost::asio::use_service<LoopDrain>(loop);
}

void LoopDrain::join(Member& m) {
  if (m.listed_ || shutDown_) return;
  m.prev_ = nullptr;
  m.next_ = head_;
  if (head_) head_->prev_ = &m;
  head_ = &m;
  m.listed_ = true;
}

void LoopDrain::leave(Member& m) {
  if (!m.listed_) return;
  m.listed_ = false;
  if (shutDown_) return;  // the list is gone with the loop
  if (m.prev_)
    m.prev_->next_ = m.next_;
  else
    head_ = m.next_;
  if (m.next_) m.next_->prev_ = m.prev_;
  m.prev_ = m.next_ = nullptr;
}

size_t LoopDrain::windDown() {
  stopping_ = true;
  for (Member* m = head_; m;) {
    Member* const next = m->next_;  // m may leave while it winds down
    m->windDown();
    m = next;
  }
  return work_;
}

void LoopDrain::shutdown() {
  // The loop is going: connections destroyed with it find no list to leave.
  shutDown_ = true;
  head_ = nullptr;
}

size_t windDownLoops(EventLoops& loops, drain::Deadline deadline) {
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    size_t busy = 0;
  };
  const auto answers = std::make_shared<Answers>();
  const size_t n = loops.serving();
  for (size_t i = 0; i < n; ++i) {
    boost::asio::io_context& loop = loops.at(i);
    try {
      {
        const std::lock_guard lock(answers->mu);
        ++answers->left;
      }
      boost::asio::post(loop, [answers, &loop] {
        const size_t busy = LoopDrain::of(loop).windDown();
        const std::lock_guard lock(answers->mu);
        answers->busy += busy;
        --answers->left;
        answers->cv.notify_all();
      });
    } catch (const std::exception&) {
      const std::lock_guard lock(answers->mu);
      --answers->left;
      ++answers->busy;  // not asked: counted as busy until the deadline
    }
  }
  std::unique_lock lock(answers->mu);
  answers->cv.wait_until(lock, deadline, [&] { return answers->left == 0; });
  return answers->busy + answers->left;
}

}  // namespace ozn
