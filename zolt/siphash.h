#pragma once
// SipHash-2-4, the keyed hash of Aumasson and Bernstein, fed in pieces, with its 64-bit or its
// 128-bit output: the one implementation behind DNS cookies and the signature cache's keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zolt {

struct SipHash128Value {
  uint64_t lo = 0;  // the output's first 8 bytes, read little-endian
  uint64_t hi = 0;  // its last 8 bytes, read little-endian

  friend bool operator==(const SipHash128Value&, const SipHash128Value&) = default;
};

class SipHash {
 public:
  enum class Width { Bits64, Bits128 };
  explicit SipHash(std::span<const uint8_t, 16> key, Width width = Width::Bits64);

  // Appends bytes to the message; the pieces hash as their concatenation.
  void update(std::span<const uint8_t> bytes);
  void update16(uint16_t v);  // big-endian, as on the wire
  void update32(uint32_t v);
  void update64(uint64_t v);

  // The hash of everything appended so far (finish64 for Bits64, finish128 for Bits128); the
  // hasher stays usable.
  uint64_t finish64() const;
  SipHash128Value finish128() const;

 private:
  void compress(uint64_t m);
  void lastBlock(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) const;

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // bytes of the unfinished word, little-endian
  size_t length_ = 0;
};

// The 64-bit SipHash-2-4 of data under key, at once.
uint64_t SipHash64(std::span<const uint8_t, 16> key, std::span<const uint8_t> data);

}  // namespace zolt
