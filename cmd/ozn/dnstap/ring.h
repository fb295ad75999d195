#pragma once
// A bounded byte queue for many writers and one reader that never makes a writer wait: a record
// is reserved by one compare-and-swap on the write position, filled in place and published with
// one store; when the bytes a record needs are not free, the record is refused at once. The
// reader takes records in the order they were reserved. Records vary in size, so the bound is
// in bytes and short messages do not pay for the room of the longest.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace ozn::dnstap {

class Ring {
 public:
  // bytes of room, rounded up to a power of two between 4 KiB and 1 GiB. Throws
  // std::bad_alloc when the room cannot be had.
  explicit Ring(size_t bytes);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The largest record push takes.
  size_t maxRecord() const { return capacity_ / 2 - kHeader; }

  // Any thread: reserves n bytes (1 up to maxRecord()), has fill(uint8_t* dst) write all n of
  // them and publishes the record. Returns false, without calling fill, when the room is taken
  // or n is out of range. fill must not throw.
  template <class Fill>
  bool push(size_t n, Fill&& fill) noexcept;

  // The reader thread only: calls take(std::span<const uint8_t>) with each published record in
  // order until one is not yet published or take returns false (that record stays for the next
  // call). The records taken are freed when drain returns. Returns how many were taken.
  template <class Take>
  size_t drain(Take&& take);

  // True when nothing has been reserved beyond what the reader freed (reader thread only; a
  // record reserved but not yet published counts as there).
  bool empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_relaxed);
  }

  // Any thread: true when every record reserved so far has been freed by the reader (a
  // snapshot: a record reserved meanwhile is not seen).
  bool drained() const noexcept {
    const uint64_t t = tail_.load(std::memory_order_acquire);
    return head_.load(std::memory_order_acquire) == t;
  }

  // Any thread: true when the next record the reader would take is published (seq_cst, so the
  // reader may pair it with a flag it stored before).
  bool readable() const noexcept;

 private:
  // Each record starts with its length word: 0 until published, then the record's length, or
  // kPad for the filler that takes the rest of the buffer when a record would not fit before
  // its end. The reader zeroes what it frees, so a length word is 0 until its record is
  // published, whatever bytes were there before.
  static constexpr size_t kHeader = 8;
  static constexpr uint32_t kPad = UINT32_MAX;
  static constexpr size_t padded(size_t n) { return (kHeader + n + 7) & ~size_t{7}; }

  std::atomic_ref<uint32_t> lengthWord(uint64_t pos) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(data_.get() + (pos & mask_)));
  }
  void release(uint64_t from, uint64_t to);

  const size_t capacity_;
  const uint64_t mask_;
  std::unique_ptr<uint8_t[]> data_;
  alignas(64) std::atomic<uint64_t> head_{0};  // the next position a writer reserves
  alignas(64) std::atomic<uint64_t> tail_{0};  // the first position not yet freed
};

template <class Fill>
bool Ring::push(size_t n, Fill&& fill) noexcept {
  if (n == 0 || n > maxRecord()) return false;
  const size_t need = padded(n);
  uint64_t h = head_.load(std::memory_order_relaxed);
  uint64_t start = 0;
  uint64_t end = 0;
  for (;;) {
    const uint64_t t = tail_.load(std::memory_order_acquire);
    const size_t toEnd = capacity_ - (h & mask_);
    start = toEnd < need ? h + toEnd : h;  // skip to the buffer's start when it would not fit
    end = start + need;
    if (end - t > capacity_) return false;
    if (head_.compare_exchange_weak(h, end, std::memory_order_relaxed)) break;
  }
  if (start != h) lengthWord(h).store(kPad, std::memory_order_release);
  fill(data_.get() + (start & mask_) + kHeader);
  // seq_cst: a reader that went to sleep after finding nothing sees this record, or the writer
  // sees the reader's flag (Sink's wake-up).
  lengthWord(start).store(uint32_t(n), std::memory_order_seq_cst);
  return true;
}

template <class Take>
size_t Ring::drain(Take&& take) {
  const uint64_t first = tail_.load(std::memory_order_relaxed);
  // Never past what was reserved: with the buffer full, the word there is the first record's.
  const uint64_t end = head_.load(std::memory_order_acquire);
  uint64_t t = first;
  size_t taken = 0;
  while (t != end) {
    const uint32_t len = lengthWord(t).load(std::memory_order_acquire);
    if (len == 0) break;
    if (len == kPad) {
      t += capacity_ - (t & mask_);
      continue;
    }
    if (!take(std::span<const uint8_t>(data_.get() + (t & mask_) + kHeader, len))) break;
    t += padded(len);
    ++taken;
  }
  if (t != first) release(first, t);
  return taken;
}

}  // namespace ozn::dnstap
