#pragma once
// SipHash-2-4 with its 128-bit output, fed in pieces: the signature cache's keyed content hash.
// Keyed with a secret, so a zone's contents cannot be chosen to make two RRsets share a key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ozn::dnssec {

struct Hash128 {
  uint64_t lo = 0;  // the output's first 8 bytes, read little-endian
  uint64_t hi = 0;  // its last 8 bytes, read little-endian

  friend bool operator==(const Hash128&, const Hash128&) = default;
};

class SipHash128 {
 public:
  explicit SipHash128(const std::array<uint8_t, 16>& key);

  // Appends bytes to the message; the pieces hash as their concatenation.
  void update(std::span<const uint8_t> bytes);
  void update16(uint16_t v);  // big-endian, as on the wire
  void update32(uint32_t v);
  void update64(uint64_t v);

  // The hash of everything appended so far; the hasher stays usable.
  Hash128 finish() const;

 private:
  void compress(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // bytes of the unfinished word, little-endian
  size_t length_ = 0;
};

}  // namespace ozn::dnssec
