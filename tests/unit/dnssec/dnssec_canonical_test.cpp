/*
 * Checks the canonical form that DNSSEC signs, in three stages: the rdata of one record, a set of
 * records in order without repeats, and the complete byte string for the signature. The last stage
 * shows the effects of the first two, since its input is unsorted, repeated and in mixed case.
 * Expected bytes are assembled by small local helpers, with numbers high byte first. Errors are
 * told apart by cause: bad rdata, an empty set, a malformed owner or an owner outside the zone.
 */
#include "cmd/ozn/dnssec/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/dns_wire.h"

namespace {

using ozn::dnssec::SignError;
using ozntest::Bytes;
using ozntest::wireName;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes u16(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes u32(uint32_t v) {
  return cat({u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v))});
}

// The length byte before each string keeps records apart that hold the same letters: {"ab"} is 02
// a b, {"a", "b"} is 01 a 01 b.
Bytes txt(std::initializer_list<std::string> strings) {
  Bytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TEST(DNSSECCanonical, LowerCasesTheNamesInsideRdata) {
  // SOA numbers whose bytes read as capitals must stay as they are.
  const Bytes soaNumbers = cat({u32(0x41424344), u32(0x5a5a5a5a), u32(1), u32(2), u32(3)});
  // Names are lowered only for the types that call for it, and only past the fixed numbers: 2
  // bytes for MX, 6 for SRV. Those numbers also read as capitals, 0x4142 being "AB", so lowering
  // the whole rdata would fail. A compression pointer is refused, because it means nothing outside
  // its message.
  struct Case {
    std::string name;
    uint16_t type;
    Bytes in;
    bool ok;
    Bytes want;
  } cases[] = {
      {"NS", 2, wireName("NS1.Qova."), true, wireName("ns1.qova.")},
      {"CNAME", 5, wireName("Target.Example."), true, wireName("target.example.")},
      {"PTR", 12, wireName("HOST.qova."), true, wireName("host.qova.")},
      {"SOA both names, not the numbers", 6,
       cat({wireName("NS1.QOVA."), wireName("HostMaster.Qova."), soaNumbers}), true,
       cat({wireName("ns1.qova."), wireName("hostmaster.qova."), soaNumbers})},
      {"MX after its preference", 15, cat({u16(0x4142), wireName("MAIL.qova.")}), true,
       cat({u16(0x4142), wireName("mail.qova.")})},
      {"SRV after priority, weight, port", 33,
       cat({u16(0x4142), u16(0x4344), u16(0x4546), wireName("SIP.qova.")}), true,
       cat({u16(0x4142), u16(0x4344), u16(0x4546), wireName("sip.qova.")})},
      {"TXT kept as it is", 16, txt({"Hello", "WORLD"}), true, txt({"Hello", "WORLD"})},
      {"A kept as it is", 1, {0x41, 0x42, 0x43, 0x44}, true, {0x41, 0x42, 0x43, 0x44}},
      {"NSEC next name kept (RFC 6840 5.1)", 47, cat({wireName("A.qova."), {0, 1, 0x40}}), true,
       cat({wireName("A.qova."), {0, 1, 0x40}})},
      {"NS compressed", 2, {3, 'N', 'S', '1', 0xc0, 12}, false, {}},
      {"NS cut short", 2, {3, 'N', 'S'}, false, {}},
      {"MX without its name", 15, u16(10), false, {}},
      {"MX shorter than its preference", 15, {0}, false, {}},
      {"SOA missing its second name", 6, wireName("ns1.qova."), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand, so leftovers from an earlier call would show in the comparison.
    Bytes out{9, 9};
    ASSERT_EQ(ozn::dnssec::canonicalRdata(c.type, c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(DNSSECCanonical, SortsAndRemovesDuplicates) {
  // Bytes compare as unsigned: 10 sorts before 192, which as a signed char would be negative and
  // come first. Names are lowered before repeats are removed, or ns1.qova. and NS1.QOVA. would
  // stay two records. One bad record refuses the whole set.
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<Bytes> in;
    SignError error;
    std::vector<Bytes> want;
  } cases[] = {
      {"A in byte order",
       1,
       {{192, 0, 2, 9}, {10, 0, 0, 1}, {192, 0, 2, 10}, {10, 0, 0, 1}},
       SignError::None,
       {{10, 0, 0, 1}, {192, 0, 2, 9}, {192, 0, 2, 10}}},
      {"TXT: a prefix first, then by bytes, repeats once",
       16,
       {txt({"b"}), txt({"ab"}), txt({"a", "b"}), txt({"ab"}), txt({"a"})},
       SignError::None,
       // Length bytes count: 01 'a' < 01 'a' 01 'b' < 01 'b' < 02 'a' 'b'.
       {txt({"a"}), txt({"a", "b"}), txt({"b"}), txt({"ab"})}},
      {"NS differing only in case are one record",
       2,
       {wireName("NS2.qova."), wireName("ns1.qova."), wireName("NS1.QOVA.")},
       SignError::None,
       {wireName("ns1.qova."), wireName("ns2.qova.")}},
      {"one record", 28, {Bytes(16, 0xfe)}, SignError::None, {Bytes(16, 0xfe)}},
      {"no records", 1, {}, SignError::Empty, {}},
      {"a bad name among good ones",
       2,
       {wireName("ns1.qova."), {0xc0, 12}},
       SignError::BadRdata,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the row's own vectors, while out receives bytes of its own.
    std::vector<std::span<const uint8_t>> views(c.in.begin(), c.in.end());
    std::vector<std::vector<uint8_t>> out;
    ASSERT_EQ(ozn::dnssec::canonicalRdataSet(c.type, views, out), c.error);
    if (c.error == SignError::None) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(DNSSECCanonical, SignedDataGoldenBytes) {
  const Bytes owner = wireName("WwW.QoVa.");
  // Out of order and with one address twice, so the signed data must hold two records, not three.
  const std::vector<Bytes> rdatas{{192, 0, 2, 2}, {192, 0, 2, 1}, {192, 0, 2, 2}};
  const std::vector<std::span<const uint8_t>> views(rdatas.begin(), rdatas.end());
  const ozn::dnssec::RRSIGFields f{1, 13, 2, 300, 0x5f000000, 0x5e000000, 0x1234};
  std::vector<uint8_t> out{1, 2, 3};
  ASSERT_EQ(ozn::dnssec::signedData({owner, 1, 300, views}, f, out), SignError::None);
  const Bytes rr = cat({wireName("www.qova."), u16(1), u16(1), u32(300), u16(4)});
  // The RRSIG fields without the signature come first, 18 bytes and the signer's name in 6. Each
  // record follows with its full head, owner in small letters.
  const Bytes want = cat({u16(1),
                          {13, 2},
                          u32(300),
                          u32(0x5f000000),
                          u32(0x5e000000),
                          u16(0x1234),
                          wireName("qova."),
                          rr,
                          {192, 0, 2, 1},
                          rr,
                          {192, 0, 2, 2}});
  EXPECT_EQ(Bytes(out.begin(), out.end()), want);

  std::array<uint8_t, ozn::dnssec::kRRSIGPrefixSize> prefix{};
  ozn::dnssec::writeRRSIGPrefix(f, prefix);
  // 18 + 6 = 24 bytes, so the prefix includes the signer's name and can be reused at the front of
  // the RRSIG's own rdata.
  EXPECT_EQ(Bytes(prefix.begin(), prefix.end()), Bytes(want.begin(), want.begin() + 24));
}

TEST(DNSSECCanonical, SignedDataChecksTheOwner) {
  const std::vector<Bytes> rdatas{{192, 0, 2, 1}};
  const std::vector<std::span<const uint8_t>> views(rdatas.begin(), rdatas.end());
  // A complete name with one more zero byte. A check that stopped at the root label would accept
  // it.
  Bytes trailing = wireName("a.qova.");
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes owner;
    SignError error;
  } cases[] = {
      {"apex", wireName("qova."), SignError::None},
      {"reverse name", wireName("1.2.0.192.in-addr.arpa."), SignError::OutOfZone},
      {"another TLD", wireName("qova.example."), SignError::OutOfZone},
      {"root", {0}, SignError::OutOfZone},
      {"compressed", {1, 'a', 0xc0, 12}, SignError::BadOwner},
      {"bytes after the name", trailing, SignError::BadOwner},
      {"empty", {}, SignError::BadOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    // The fields stay at zero, as only the owner decides here. A well-formed name outside qova.
    // gives OutOfZone; one that can't be read to its exact end gives BadOwner.
    EXPECT_EQ(ozn::dnssec::signedData({c.owner, 1, 60, views}, {}, out), c.error);
  }
}

}  // namespace
