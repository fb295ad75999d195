/*
 * Computes keyed SipHash-2-4 digests of 64 or 128 bits over data fed in pieces. The constructor
 * mixes the key into four state words, update folds in each full eight-byte word and holds
 * leftover bytes in tail_, and the finish methods add the last block and closing rounds on a copy
 * of the state. Where the input is split between update calls doesn't change the digest. The width
 * given at construction has to match the finish method called.
 */
#include "zolt/siphash.h"

#include <bit>
#include <cstring>

namespace zolt {

namespace {

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// Eight bytes read little-endian, as SipHash reads its key and data.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  // Copying the bytes avoids any alignment demand on p.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

SipHash::SipHash(std::span<const uint8_t, 16> key, Width width) {
  const uint64_t k0 = load64(key.data());
  const uint64_t k1 = load64(key.data() + 8);
  v0_ = k0 ^ 0x736f6d6570736575ULL;
  v1_ = k1 ^ 0x646f72616e646f6dULL;
  if (width == Width::Bits128) v1_ ^= 0xee;  // the 128-bit variant's mark
  v2_ = k0 ^ 0x6c7967656e657261ULL;
  v3_ = k1 ^ 0x7465646279746573ULL;
}

void SipHash::compress(uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash::update(std::span<const uint8_t> bytes) {
  size_t i = 0;
  // Fill the unfinished word first, then whole words, then keep the rest.
  while (i < bytes.size() && (length_ % 8) != 0) {
    // The byte's place follows from the running length: the third byte of a word is shifted left
    // by 16.
    tail_ |= uint64_t{bytes[i++]} << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  // Here either the tail is empty or the input is used up, so whole words can be loaded straight
  // from the input.
  for (; i + 8 <= bytes.size(); i += 8) {
    compress(load64(bytes.data() + i));
    length_ += 8;
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= uint64_t{bytes[i]} << (8 * (length_ % 8));
    ++length_;
  }
}

// Integers go in most significant byte first on any host: 0x1234 is fed as 0x12, 0x34.
void SipHash::update16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  update(b);
}

void SipHash::update32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  update(b);
}

void SipHash::update64(uint64_t v) {
  update32(static_cast<uint32_t>(v >> 32));
  update32(static_cast<uint32_t>(v));
}

void SipHash::lastBlock(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) const {
  v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The total length modulo 256 fills the top byte. The tail holds at most seven bytes, so the two
  // never overlap.
  const uint64_t b = (uint64_t{length_ & 0xff} << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  v0 ^= b;
}

uint64_t SipHash::finish64() const {
  uint64_t v0, v1, v2, v3;
  lastBlock(v0, v1, v2, v3);
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i)
    round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

SipHash128Value SipHash::finish128() const {
  uint64_t v0, v1, v2, v3;
  lastBlock(v0, v1, v2, v3);
  v2 ^= 0xee;
  for (int i = 0; i < 4; ++i)
    round(v0, v1, v2, v3);
  SipHash128Value h;
  h.lo = v0 ^ v1 ^ v2 ^ v3;
  // The high half comes from the same state after a further mark and four more rounds, so lo has
  // to be taken first.
  v1 ^= 0xdd;
  for (int i = 0; i < 4; ++i)
    round(v0, v1, v2, v3);
  h.hi = v0 ^ v1 ^ v2 ^ v3;
  return h;
}

uint64_t SipHash64(std::span<const uint8_t, 16> key, std::span<const uint8_t> data) {
  SipHash h(key);
  h.update(data);
  return h.finish64();
}

}  // namespace zolt
