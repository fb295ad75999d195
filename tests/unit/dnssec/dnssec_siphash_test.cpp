/*
 * Checks the 128-bit SipHash against known outputs and checks that the way input is fed in does
 * not change the result. Each hash starts from a key, takes bytes or fixed-width numbers through
 * update calls and ends with finish(), whose two halves are compared with the expected bytes by
 * way of fromBytes().
 */
#include "cmd/ozn/dnssec/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using ozn::dnssec::Hash128;
using ozn::dnssec::SipHash128;

std::array<uint8_t, 16> referenceKey() {
  std::array<uint8_t, 16> k{};
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<uint8_t>(i);
  return k;
}

// Reads each half as a little-endian number, hence the loops from the highest index down. For the
// empty message, the bytes a3 81 7f 04 ba 25 a8 e6 become lo = 0xe6a825ba047f81a3.
Hash128 fromBytes(const std::array<uint8_t, 16>& b) {
  Hash128 h;
  for (int i = 7; i >= 0; --i)
    h.lo = (h.lo << 8) | b[i];
  for (int i = 15; i >= 8; --i)
    h.hi = (h.hi << 8) | b[i];
  return h;
}

// The reference implementation's 128-bit vectors: key 00..0f, message 00..(n-1).
TEST(DNSSECSipHash, MatchesReferenceVectors) {
  struct Case {
    size_t length;
    std::array<uint8_t, 16> want;
  } cases[] = {
      {0,
       {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
        0x93}},
      {1,
       {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
        0x45}},
      {7,
       {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53, 0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82,
        0x39}},
      {8,
       {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61, 0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97,
        0xb4}},
      {15,
       {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3,
        0xd9}},
      {16,
       {0x6e, 0xe2, 0xa4, 0xca, 0x67, 0xb0, 0x54, 0xbb, 0xfd, 0x33, 0x15, 0xbf, 0x85, 0x23, 0x05,
        0x77}},
      {63,
       {0x51, 0x50, 0xd1, 0x77, 0x2f, 0x50, 0x83, 0x4a, 0x50, 0x3e, 0x06, 0x9a, 0x97, 0x3f, 0xbd,
        0x7c}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    std::vector<uint8_t> msg(c.length);
    for (size_t i = 0; i < msg.size(); ++i)
      msg[i] = static_cast<uint8_t>(i);
    SipHash128 whole(referenceKey());
    whole.update(msg);
    EXPECT_EQ(whole.finish(), fromBytes(c.want));
    // The same bytes in pieces of every split give the same hash.
    for (size_t cut = 0; cut <= msg.size(); ++cut) {
      // A cut at 0 or at the full length makes one of the two updates empty, which must leave the
      // hash unchanged.
      SipHash128 parts(referenceKey());
      parts.update(std::span(msg).first(cut));
      parts.update(std::span(msg).subspan(cut));
      ASSERT_EQ(parts.finish(), fromBytes(c.want)) << "cut at " << cut;
    }
  }
}

TEST(DNSSECSipHash, NumbersHashAsBigEndianBytesAndTheKeyMatters) {
  // The three numbers take 2 + 4 + 8 = 14 bytes and spell 01 to 0e in order, the same bytes that b
  // receives in one call.
  SipHash128 a(referenceKey());
  a.update16(0x0102);
  a.update32(0x03040506);
  a.update64(0x0708090a0b0c0d0eULL);
  SipHash128 b(referenceKey());
  const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  b.update(bytes);
  EXPECT_EQ(a.finish(), b.finish());
  auto other = referenceKey();
  // Flips one bit of the last key byte, 0x0f to 0x0e; a key whose tail was ignored would still
  // give the old hash.
  other[15] ^= 1;
  SipHash128 c(other);
  c.update(bytes);
  EXPECT_NE(c.finish(), b.finish());
}

}  // namespace
