#pragma once
// A reader-writer lock for many readers on many cores and a rare writer, with its scoped holds.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace ozn {

// Each reader counts itself on a cache line of its thread's own (one of kSlots), so readers on
// different cores never write the same line; the writer raises a flag that turns new readers
// away and waits until every slot is empty. The writer is preferred: a steady stream of readers
// cannot starve it. Not recursive: a thread holding it must not take it again.
class SpreadLock {
 public:
  static constexpr size_t kSlots = 64;

  // Returns the slot to give back to unlockShared.
  size_t lockShared() noexcept;
  void unlockShared(size_t slot) noexcept {
    slots_[slot].readers.fetch_sub(1, std::memory_order_seq_cst);
  }
  void lock() noexcept;
  void unlock() noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };
  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;  // one writer at a time; readers never touch it
};

// Shared and exclusive holds of a SpreadLock, released when they leave scope.
class SharedSpreadHold {
 public:
  explicit SharedSpreadHold(SpreadLock& l) : lock_(&l), slot_(l.lockShared()) {}
  SharedSpreadHold(SharedSpreadHold&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), slot_(o.slot_) {}
  SharedSpreadHold& operator=(SharedSpreadHold&&) = delete;
  ~SharedSpreadHold() {
    if (lock_) lock_->unlockShared(slot_);
  }

 private:
  SpreadLock* lock_;
  size_t slot_;
};

class UniqueSpreadHold {
 public:
  explicit UniqueSpreadHold(SpreadLock& l) : lock_(&l) { l.lock(); }
  UniqueSpreadHold(UniqueSpreadHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  UniqueSpreadHold& operator=(UniqueSpreadHold&&) = delete;
  ~UniqueSpreadHold() {
    if (lock_) lock_->unlock();
  }

 private:
  SpreadLock* lock_;
};

}  // namespace ozn
