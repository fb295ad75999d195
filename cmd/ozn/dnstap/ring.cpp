/*
 * Sizes the ring, tells whether a record is waiting and frees what the reader took.
 */
#include "cmd/ozn/dnstap/ring.h"

#include <algorithm>
#include <bit>

namespace ozn::dnstap {

namespace {

// 4 KiB to 1 GiB: bit_ceil is only defined for values it can round up.
size_t roomFor(size_t bytes) {
  return std::bit_ceil(std::clamp(bytes, size_t{4096}, size_t{1} << 30));
}

}  // namespace

Ring::Ring(size_t bytes)
    : capacity_(roomFor(bytes)),
      mask_(capacity_ - 1),
      data_(std::make_unique<uint8_t[]>(capacity_)) {}

bool Ring::readable() const noexcept {
  const uint64_t t = tail_.load(std::memory_order_seq_cst);
  const uint32_t len = lengthWord(t).load(std::memory_order_seq_cst);
  return len != 0;
}

void Ring::release(uint64_t from, uint64_t to) {
  const size_t a = from & mask_;
  const size_t n = to - from;
  const size_t first = n < capacity_ - a ? n : capacity_ - a;
  // Zeroed before tail_ moves: a writer that sees the new tail may reserve these bytes at once,
  // and its length word must read 0 until it publishes.
  std::memset(data_.get() + a, 0, first);
  if (n > first) std::memset(data_.get(), 0, n - first);
  tail_.store(to, std::memory_order_release);
}

}  // namespace ozn::dnstap
