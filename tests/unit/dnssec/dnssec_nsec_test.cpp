/*
 * Pins the bytes of the NSEC builders with expected values written by hand. It starts with the
 * type bitmap, goes on to the successor of a name in canonical order, and ends with the compact
 * denial RDATA, which is a successor name followed by a bitmap. The local helpers build names of
 * exact lengths, because the successor rule changes as a name nears 255 bytes.
 */
#include "cmd/ozn/dnssec/nsec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/dns_wire.h"

namespace {

using ozntest::Bytes;
using ozntest::wireName;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each window is its number, the bitmap's length, then bits counted from the high end of each
// byte. Types 46 and 47 fall in byte 5 as 0x02 and 0x01, hence 0x03. Type 1234 is 4 * 256 + 210,
// so it sits in window 4, byte 26, bit 2: 0x20, with a length of 0x1b.
TEST(DNSSECNSEC, TypeBitmapGoldenBytes) {
  // The bitmap of the compact answers: RRSIG (46), NSEC (47) and NXNAME (128), all in window 0.
  const Bytes compact{0x00, 0x11, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  struct Case {
    std::string name;
    std::vector<uint16_t> types;
    Bytes want;
  } cases[] = {
      // RFC 4034 section 4.3: A MX RRSIG NSEC TYPE1234.
      {"RFC 4034 example",
       {1, 15, 46, 47, 1234},
       cat({{0x00, 0x06, 0x40, 0x01, 0x00, 0x00, 0x00, 0x03, 0x04, 0x1b},
            Bytes(26, 0x00),
            {0x20}})},
      {"compact answer", {46, 47, 128}, compact},
      {"any order, repeats once", {128, 47, 46, 47, 128}, compact},
      {"apex with name servers",
       {2, 6, 46, 47, 48},
       {0x00, 0x07, 0x22, 0x00, 0x00, 0x00, 0x00, 0x03, 0x80}},
      {"apex without name servers",
       {6, 46, 47, 48},
       {0x00, 0x07, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x80}},
      {"A AAAA TXT", {1, 16, 28, 46, 47}, {0x00, 0x06, 0x40, 0x00, 0x80, 0x08, 0x00, 0x03}},
      {"type 0 and 255", {0, 255}, cat({{0x00, 0x20, 0x80}, Bytes(30, 0), {0x01}})},
      {"two windows", {1, 257}, {0x00, 0x01, 0x40, 0x01, 0x01, 0x40}},
      {"highest type", {65535}, cat({{0xff, 0x20}, Bytes(31, 0), {0x01}})},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ozn::dnssec::typeBitmap(c.types), c.want);
  }
}

// A name of labels each filled with one byte, then the zone.
Bytes labels(std::initializer_list<std::pair<size_t, uint8_t>> parts) {
  Bytes out;
  for (const auto& [len, fill] : parts) {
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), len, fill);
  }
  // The zone adds 6 bytes, and each label adds its length plus one.
  const Bytes zone = wireName("qova.");
  out.insert(out.end(), zone.begin(), zone.end());
  return out;
}

// "\000." before a name.
Bytes zeroLabel(const Bytes& name) {
  // A zero label is the smallest possible child, so it gives the immediate successor, but it needs
  // two spare bytes.
  return cat({{1, 0}, name});
}

TEST(DNSSECNSEC, SuccessorNames) {
  // 64 + 64 + 64 + 55 bytes of labels and 6 of zone make 253, the longest name that can still take
  // a zero label.
  const Bytes n253 = labels({{63, 'a'}, {63, 'a'}, {63, 'a'}, {54, 'a'}});
  const Bytes n254 = labels({{55, 'a'}, {63, 'a'}, {63, 'a'}, {63, 'a'}});
  const Bytes n255 = labels({{56, 'a'}, {63, 'a'}, {63, 'a'}, {63, 'a'}});
  // The same total as n255, but its first label is already at the 63-byte limit.
  const Bytes n255full = labels({{63, 'a'}, {56, 'a'}, {63, 'a'}, {63, 'a'}});
  const Bytes n255ff = labels({{63, 0xff}, {56, 'a'}, {63, 'a'}, {63, 'a'}});
  ASSERT_EQ(n253.size(), 253u);
  ASSERT_EQ(n254.size(), 254u);
  ASSERT_EQ(n255.size(), 255u);
  ASSERT_EQ(n255full.size(), 255u);
  // Bytes 1..63 are the first label's.
  auto withFirst = [](Bytes b, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    for (const auto& [at, v] : bytes)
      b.at(at) = v;
    return b;
  };
  const Bytes n254grown = [&] {
    Bytes b = n254;
    // Index 0 holds the length and 1 to 55 the label, so index 56 is just past its end. The length
    // byte must grow with it, giving 255 bytes in total.
    b.insert(b.begin() + 56, 0);
    b[0] = 56;
    return b;
  }();
  // The label ends in 'b', 0xff. The 0xff can't be raised, so it is dropped and the 'b' before it
  // becomes 'c', which leaves a label of 62.
  const Bytes tailFF = withFirst(n255full, {{62, 'b'}, {63, 0xff}});
  const Bytes tailFFRaised = [&] {
    Bytes b = withFirst(n255full, {{62, 'c'}});
    b.erase(b.begin() + 63);
    b[0] = 62;
    return b;
  }();
  const Bytes parentGrown = [&] {
    Bytes b = labels({{56, 'a'}, {63, 'a'}, {63, 'a'}});
    // With no byte left to raise, the first label goes and the parent's own label gains a zero
    // byte. A zero label before the unchanged parent would sort ahead of the input name instead of
    // after it.
    b.insert(b.begin() + 57, 0);
    b[0] = 57;
    return b;
  }();

  // In the '@' case, 0x40 is followed by the capitals 0x41 to 0x5a, which canonical order compares
  // as lower case, so the next usable byte is '[' at 0x5b.
  struct Case {
    std::string name;
    Bytes in;
    std::optional<Bytes> want;
  } cases[] = {
      {"a name, lower-cased", wireName("Belvix.Qova."), zeroLabel(wireName("belvix.qova."))},
      {"the apex", wireName("qova."), zeroLabel(wireName("qova."))},
      {"253 bytes: a zero label still fits", n253, zeroLabel(n253)},
      {"254 bytes: a zero byte on the first label", n254, n254grown},
      {"255 bytes: the first label's last byte raised", n255, withFirst(n255, {{56, 'b'}})},
      {"255 bytes, first label of 63", n255full, withFirst(n255full, {{63, 'b'}})},
      {"trailing 0xff dropped before raising", tailFF, tailFFRaised},
      {"a raised byte skips the capitals", withFirst(n255full, {{63, '@'}}),
       withFirst(n255full, {{63, '['}})},
      {"first label all 0xff: its parent lengthened", n255ff, parentGrown},
      {"malformed", {3, 'a', 'b'}, std::nullopt},
      {"compressed", {1, 'a', 0xc0, 12}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ozn::dnssec::successorName(c.in);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_LE(got->size(), 255u);
    }
  }
}

TEST(DNSSECNSEC, CompactAnswersRdata) {
  const Bytes owner = wireName("NoSuch.Qova.");
  const auto nx = ozn::dnssec::compactNXNAMERdata(owner);
  ASSERT_TRUE(nx.has_value());
  EXPECT_EQ(*nx, cat({zeroLabel(wireName("nosuch.qova.")),
                      {0x00, 0x11, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}}));

  // The types are given out of order and without RRSIG or NSEC. The expected bitmap holds both as
  // well: 0x40 for type 1, 0x80 for type 16 and 0x03 for 46 and 47.
  const std::vector<uint16_t> types{16, 1};
  const auto nodata = ozn::dnssec::compactNODATARdata(owner, types);
  ASSERT_TRUE(nodata.has_value());
  EXPECT_EQ(*nodata, cat({zeroLabel(wireName("nosuch.qova.")),
                          {0x00, 0x06, 0x40, 0x00, 0x80, 0x00, 0x00, 0x03}}));

  // A compression pointer has no meaning outside a message, so no successor can be formed and both
  // builders must return nothing.
  const Bytes bad{0xc0, 12};
  EXPECT_FALSE(ozn::dnssec::compactNXNAMERdata(bad).has_value());
  EXPECT_FALSE(ozn::dnssec::compactNODATARdata(bad, types).has_value());
}

}  // namespace
