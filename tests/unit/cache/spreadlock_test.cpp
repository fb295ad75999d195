#include "cmd/ozn/cache/spreadlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using ozn::SharedSpreadHold;
using ozn::SpreadLock;
using ozn::UniqueSpreadHold;

// More readers than the lock has slots are all inside at once: each waits in its hold for every
// other one, which only returns if shared holds do not exclude each other.
TEST(SpreadLock, ReadersHoldItTogether) {
  SpreadLock lock;
  constexpr int kReaders = SpreadLock::kSlots + 8;
  std::latch allInside(kReaders);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      const SharedSpreadHold hold(lock);
      const int now = inside.fetch_add(1) + 1;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      allInside.arrive_and_wait();
      inside.fetch_sub(1);
    });
  }
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(most.load(), kReaders);
}

// Inside an exclusive hold nobody else is; inside a shared hold no writer is. The guarded pair
// is plain data, so a sanitizer build also sees any overlap as a race.
TEST(SpreadLock, WriterExcludesReadersAndWriters) {
  SpreadLock lock;
  struct Pair {
    long a = 0;
    long b = 0;
  } guarded;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<int> violations{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const SharedSpreadHold hold(lock);
        readersInside.fetch_add(1);
        if (writersInside.load() != 0 || guarded.a != guarded.b) violations.fetch_add(1);
        readersInside.fetch_sub(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const UniqueSpreadHold hold(lock);
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) violations.fetch_add(1);
        ++guarded.a;
        ++guarded.b;
        writersInside.fetch_sub(1);
      }
    });
  }
  for (auto& t : writers)
    t.join();
  stop = true;
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(guarded.a, 4000);
  EXPECT_EQ(guarded.b, 4000);
}

// Readers that overlap without pause, each leaving only once another has come in (or a writer
// is waiting), never leave the lock free on their own; the writer still gets in, every time,
// because a raised writer turns new readers away.
TEST(SpreadLock, WriterIsNotStarvedByOverlappingReaders) {
  SpreadLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> writerWaiting{false};
  std::atomic<bool> stop{false};
  std::atomic<long> readerEntries{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const SharedSpreadHold hold(lock);
        inside.fetch_add(1);
        readerEntries.fetch_add(1);
        while (inside.load() < 2 && !writerWaiting.load() && !stop.load())
          std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  int entered = 0;
  for (int i = 0; i < 200; ++i) {
    const long before = readerEntries.load();
    while (readerEntries.load() < before + 8)  // readers are streaming in again
      std::this_thread::yield();
    writerWaiting = true;
    {
      const UniqueSpreadHold hold(lock);
      EXPECT_EQ(inside.load(), 0);
      ++entered;
    }
    writerWaiting = false;
  }
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(entered, 200);
}

// A writer and then a reader trying the lock from a thread of their own. A hold left behind, or
// a count given back twice (a reader slot wrapped below zero), keeps the writer out for good: the
// thread shares the lock and its signal, so one that never gets in can be left behind.
class OtherThread {
 public:
  explicit OtherThread(std::shared_ptr<SpreadLock> lock) {
    auto done = std::make_shared<std::promise<void>>();
    entered_ = done->get_future();
    thread_ = std::thread([lock = std::move(lock), done] {
      { const UniqueSpreadHold writer(*lock); }
      { const SharedSpreadHold reader(*lock); }
      done->set_value();
    });
  }
  ~OtherThread() {
    if (got_) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;

  // Whether both holds were had and given back within bound.
  bool gotInWithin(std::chrono::milliseconds bound) {
    got_ = got_ || entered_.wait_for(bound) == std::future_status::ready;
    return got_;
  }

 private:
  std::future<void> entered_;
  bool got_ = false;
  std::thread thread_;
};

// A moved-from hold releases nothing; the moved-to one holds the lock until it goes and then
// releases it once: the lock is free for others afterwards, a writer first.
TEST(SpreadLock, MovedHoldsReleaseOnce) {
  using std::chrono::milliseconds;
  const auto lock = std::make_shared<SpreadLock>();
  {
    SharedSpreadHold a(*lock);
    std::optional<SharedSpreadHold> b(std::move(a));
    OtherThread other(lock);
    EXPECT_FALSE(other.gotInWithin(milliseconds(100))) << "the moved-to shared hold let go";
    b.reset();  // a, moved from, is still in scope
    ASSERT_TRUE(other.gotInWithin(milliseconds(10000)));
  }
  ASSERT_TRUE(OtherThread(lock).gotInWithin(milliseconds(10000)))
      << "the moved-from shared hold gave its count back too";
  {
    UniqueSpreadHold w(*lock);
    std::optional<UniqueSpreadHold> w2(std::move(w));
    OtherThread other(lock);
    EXPECT_FALSE(other.gotInWithin(milliseconds(100))) << "the moved-to exclusive hold let go";
    w2.reset();
    ASSERT_TRUE(other.gotInWithin(milliseconds(10000)));
  }
  ASSERT_TRUE(OtherThread(lock).gotInWithin(milliseconds(10000)));
}

}  // namespace
