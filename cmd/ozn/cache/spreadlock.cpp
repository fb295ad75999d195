#include "cmd/ozn/cache/spreadlock.h"

#include <chrono>
#include <thread>

namespace ozn {

namespace {

// Each thread keeps the slot it was first given; threads are spread over the slots in turn.
size_t threadSlot() noexcept {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot =
      next.fetch_add(1, std::memory_order_relaxed) % SpreadLock::kSlots;
  return slot;
}

// Most waits are short (one store, one lookup): spin a little, then yield; a long one (a reader
// walking a large cache) is waited out in short sleeps rather than on a busy core.
template <class Done>
void waitUntil(Done done) noexcept {
  for (int spins = 0; !done();) {
    if (spins < 1024) ++spins;
    if (spins < 64) continue;
    if (spins < 1024) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace

size_t SpreadLock::lockShared() noexcept {
  const size_t s = threadSlot();
  auto& readers = slots_[s].readers;
  while (true) {
    // Counting in before looking at the flag, both sequentially consistent, is what makes the
    // writer (flag up, then count) and this reader see at least one of each other's writes.
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return s;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    waitUntil([&] { return !writer_.load(std::memory_order_seq_cst); });
  }
}

void SpreadLock::lock() noexcept {
  writers_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (auto& slot : slots_)
    waitUntil([&] { return slot.readers.load(std::memory_order_seq_cst) == 0; });
}

void SpreadLock::unlock() noexcept {
  writer_.store(false, std::memory_order_seq_cst);
  writers_.unlock();
}

}  // namespace ozn
