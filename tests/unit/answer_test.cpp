/*
 * Runs raw DNS queries through ozn::serveMessage and checks the bytes that come back, then tests
 * the SOA record, the zone name split and the address parser directly. Most tests are tables of
 * ReplyCase rows: runCases serves each query, checkInvariants tests the header and the echoed
 * question, and the answer and authority sections are then compared as text lines. The fixture
 * holds the cache and the reply buffer, while the clock is set outside it and feeds the SOA
 * serial, so it has to be fixed before any SOA text is compared.
 */
#include "cmd/ozn/answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/support/dns_cache.h"
#include "tests/support/dns_wire.h"
#include "zolt/clock.h"

namespace {

using dnstest::Bytes;
using dnstest::kSoaLine;
using dnstest::query;
using Lines = std::vector<std::string>;

// Each test gets a newly filled cache of its own, so rows can rely on the same names whatever ran
// before.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The SOA serial is read from the clock, so only a fixed time lets replies be compared with
    // the constant kSoaLine.
    zolt::SetClock([] { return dnstest::kTestClock; });
    dnstest::fillTestCache(cache_);
  }
  // Also clears a clock that the test body set itself; it is held outside the fixture and would
  // otherwise carry over into later tests.
  void TearDown() override { zolt::SetClock(nullptr); }

  // nullopt means that no reply is to be sent. Otherwise the result is the reply's length in buf_,
  // and the bytes are copied out because the next call writes to the same buffer.
  std::optional<Bytes> serve(const Bytes& msg) {
    const ozn::WireReply r = ozn::serveMessage(msg, cache_, buf_);
    if (!r) return std::nullopt;
    return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*r));
  }

  ozn::NameCache cache_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(dns::kMaxMessage);
};

// Whether the reply must carry the query's question byte for byte, or a question count of zero.
enum class Q { Echoed, Empty };

// Rows fill the fields by position, so the order here must stay in step with every table below.
// The defaults describe a plain authoritative success with empty sections; a row whose reply is
// false needs nothing after it, because runCases stops there.
struct ReplyCase {
  std::string name;
  Bytes query;
  bool reply = true;
  // The values used below are 0 no error, 1 FORMERR, 3 NXDOMAIN, 4 NOTIMP and 5 REFUSED.
  int rcode = 0;
  // True for replies of the answering rule, errors such as REFUSED included; false for messages
  // rejected before it.
  bool aa = true;
  Q question = Q::Echoed;
  // Compared as whole vectors, so order and duplicates count.
  Lines answer = {};
  Lines authority = {};
  uint16_t flagMask = 0;  // flags to check beyond the invariants
  // Must hold no bit outside flagMask, as it is compared with the masked flags. Mask 0xF990 with
  // flags 0x8110 demands QR, RD and CD set, and opcode 0 and RA clear.
  uint16_t flags = 0;
};

// The question section of a query as sent: the bytes after the header up to the end of the
// first question (uncompressed names only).
Bytes questionBytes(const Bytes& q) {
  // Steps from one length byte to the next until the zero byte of the root. For "qova." the offset
  // goes from 12 to 17, and the 5 bytes added below cover that zero, the type and the class, 10
  // bytes in all.
  size_t off = 12;
  while (off < q.size() && q[off] != 0)
    off += 1 + q[off];
  // The min keeps the end inside a query that is cut short; the query must still have its full
  // 12-byte header.
  return Bytes(q.begin() + 12, q.begin() + static_cast<long>(std::min(q.size(), off + 5)));
}

// What every reply must show: the query's ID, QR 1, Z 0, the expected AA and
// rcode, the question echoed (or the section empty), every record of class IN, and an empty
// additional section.
void checkInvariants(const ReplyCase& c, const Bytes& reply) {
  const auto p = dnstest::parseReply(reply);
  // A fatal check returns from this function only; runCases still goes on to compare the sections
  // of the same row.
  ASSERT_TRUE(p.ok) << "reply does not parse";
  EXPECT_EQ(p.id, static_cast<uint16_t>(c.query[0] << 8 | c.query[1]));
  EXPECT_TRUE(p.qr());
  EXPECT_FALSE(p.z());
  EXPECT_EQ(p.aa(), c.aa);
  EXPECT_EQ(p.rcode(), c.rcode);
  if (c.aa) {  // the answering rule's replies; rejections copy TC, RA and AD instead
    EXPECT_FALSE(p.tc());
    EXPECT_FALSE(p.ra());
    EXPECT_FALSE(p.ad());
  }
  if (c.question == Q::Echoed) {
    ASSERT_EQ(p.counts[0], 1);
    const Bytes want = questionBytes(c.query);
    // Must hold before the next line forms iterators that far into the reply.
    ASSERT_GE(reply.size(), 12 + want.size());
    // Comparing raw bytes also proves that the letter case of the asked name is kept, even where
    // the record's owner comes back in lower case.
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 12 + static_cast<long>(want.size())), want);
  } else {
    EXPECT_EQ(p.counts[0], 0);
  }
  // This holds for queries with an OPT record too.
  EXPECT_TRUE(p.additional.empty());
  for (const auto* sec : {&p.answer, &p.authority})
    for (const auto& rr : *sec)
      EXPECT_EQ(rr.cls, 1) << rr.text;
}

// serve is passed in so that a test can answer from another cache than the fixture's.
void runCases(AnswerTest& t, const std::vector<ReplyCase>& cases,
              std::function<std::optional<Bytes>(const Bytes&)> serve) {
  (void)t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = serve(c.query);
    // Fatal, so a wrong answer here skips the remaining rows; past it, an absent reply is one the
    // row expected.
    ASSERT_EQ(reply.has_value(), c.reply);
    if (!reply) continue;
    checkInvariants(c, *reply);
    const auto p = dnstest::parseReply(*reply);
    EXPECT_EQ(dnstest::texts(p.answer), c.answer);
    EXPECT_EQ(dnstest::texts(p.authority), c.authority);
    if (c.flagMask) {
      EXPECT_EQ(p.flags & c.flagMask, c.flags);
    }
  }
}

// Replaces both flag bytes, high byte first, so bits the query had before are lost unless passed
// again: 0x2800 becomes 0x28, 0x00.
Bytes withFlags(Bytes q, uint16_t flags) {
  q[2] = static_cast<uint8_t>(flags >> 8);
  q[3] = static_cast<uint8_t>(flags);
  return q;
}

// Overwrites header bytes 4 to 11, two for each count. The records stay as they are, which is how
// the rows below get headers that promise more or less than the message holds: an = 1 sets bytes 6
// and 7 to 0, 1 and adds no record.
Bytes withCounts(Bytes q, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  const uint16_t c[4] = {qd, an, ns, ar};
  for (int i = 0; i < 4; ++i) {
    q[4 + 2 * i] = static_cast<uint8_t>(c[i] >> 8);
    q[5 + 2 * i] = static_cast<uint8_t>(c[i]);
  }
  return q;
}

Bytes plus(Bytes a, const Bytes& b) {
  dnstest::append(a, b);
  return a;
}

// At the apex SOA (6) and ANY (255) get the SOA as the answer. Other types get rcode 0 with an
// empty answer and the SOA in the authority section, the form that says the name exists but has no
// such data.
TEST_F(AnswerTest, Apex) {
  runCases(*this,
           {
               {"SOA at the apex", query("qova.", 6), true, 0, true, Q::Echoed, {kSoaLine}, {}},
               {"ANY at the apex", query("qova.", 255), true, 0, true, Q::Echoed, {kSoaLine}, {}},
               {"NS at the apex", query("qova.", 2), true, 0, true, Q::Echoed, {}, {kSoaLine}},
               {"A at the apex", query("qova.", 1), true, 0, true, Q::Echoed, {}, {kSoaLine}},
               {"capitals at the apex, owner still lower case",
                query("QOVA.", 6),
                true,
                0,
                true,
                Q::Echoed,
                {kSoaLine},
                {}},
               {"mixed case apex", query("Qova.", 1), true, 0, true, Q::Echoed, {}, {kSoaLine}},
           },
           [this](const Bytes& q) { return serve(q); });
}

// Names outside the zone get REFUSED with AA set and both sections empty, from the defaults of
// ReplyCase. "xqova." shows that the zone must match on whole labels, not as a text suffix, and
// "qova.com." that it must come last.
TEST_F(AnswerTest, OutsideTheZone) {
  Bytes ip6 = dnstest::wireName(
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  runCases(*this,
           {
               {"other zone", query("example.com.", 1), true, 5},
               {"other zone, ANY", query("example.com.", 255), true, 5},
               {"the root", query(".", 2), true, 5},
               {"a name ending in qova", query("xqova.", 1), true, 5},
               {"zone as an inner label", query("qova.com.", 1), true, 5},
               {"reverse name asked for A", query("1.2.0.192.in-addr.arpa.", 1), true, 5},
               {"IPv6 reverse name asked for PTR", dnstest::queryWire(ip6, 12), true, 5},
           },
           [this](const Bytes& q) { return serve(q); });
}

// NXDOMAIN carries the SOA in the authority section. The text before the zone is looked up as one
// key with its letter case: "example" is cached, yet neither "Example" nor "a.example" is found
// through it.
TEST_F(AnswerTest, MissingNames) {
  runCases(
      *this,
      {
          {"not cached", query("missing.qova.", 1), true, 3, true, Q::Echoed, {}, {kSoaLine}},
          {"below a cached name",
           query("a.example.qova.", 1),
           true,
           3,
           true,
           Q::Echoed,
           {},
           {kSoaLine}},
          {"other letter case",
           query("Example.qova.", 1),
           true,
           3,
           true,
           Q::Echoed,
           {},
           {kSoaLine}},
          {"not cached, SOA", query("missing.qova.", 6), true, 3, true, Q::Echoed, {}, {kSoaLine}},
      },
      [this](const Bytes& q) { return serve(q); });
}

// The apex is answered without any cache entry, so an empty cache still serves the SOA while every
// other name is missing.
TEST_F(AnswerTest, EmptyCache) {
  ozn::NameCache empty;
  runCases(*this,
           {
               {"A in an empty cache",
                query("example.qova.", 1),
                true,
                3,
                true,
                Q::Echoed,
                {},
                {kSoaLine}},
               {"apex still answers", query("qova.", 6), true, 0, true, Q::Echoed, {kSoaLine}, {}},
           },
           [&](const Bytes& q) -> std::optional<Bytes> {
             // Calls serveMessage directly because the fixture's serve is tied to cache_; the
             // buffer can be shared.
             const auto r = ozn::serveMessage(q, empty, buf_);
             if (!r) return std::nullopt;
             return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*r));
           });
}

TEST_F(AnswerTest, Records) {
  const std::string e = "example.qova. ";
  Lines big;
  // Forty A records take at least 16 bytes each, 640 in all, which is more than the 512 bytes of a
  // classic UDP message. The reply must still hold them all, in this order, with TC clear.
  for (int i = 0; i < 40; ++i)
    big.push_back("big.qova. A 300 10.0.0." + std::to_string(i));
  // The label must match the cache key's letter case, while the zone part may be in any case and
  // comes back in the owner as asked. A cached name without data for the type gives rcode 0 and
  // the SOA as authority, not NXDOMAIN; ANY falls under this too, unlike at the apex. Entries that
  // do not parse are left out one by one, and only when none is left does the answer become empty.
  // Class CH is answered with IN records, which checkInvariants confirms.
  runCases(
      *this,
      {
          {"A: unparsable and IPv6 skipped, duplicates kept",
           query("example.qova.", 1),
           true,
           0,
           true,
           Q::Echoed,
           {e + "A 300 192.0.2.1", e + "A 300 192.0.2.1"},
           {}},
          {"A: owner as asked",
           query("ExAmPlE.qova.", 1),
           true,
           3,
           true,
           Q::Echoed,
           {},
           {kSoaLine}},
          {"A: zone part as asked",
           query("example.QOVA.", 1),
           true,
           0,
           true,
           Q::Echoed,
           {"example.QOVA. A 300 192.0.2.1", "example.QOVA. A 300 192.0.2.1"},
           {}},
          {"A: IPv4-mapped IPv6 text counts as IPv4, leading zeros do not parse",
           query("mapped.qova.", 1),
           true,
           0,
           true,
           Q::Echoed,
           {"mapped.qova. A 300 192.0.2.7"},
           {}},
          {"AAAA: IPv4 text becomes IPv4-mapped, zones and spaces skipped",
           query("example.qova.", 28),
           true,
           0,
           true,
           Q::Echoed,
           {e + "AAAA 300 2001:db8::1", e + "AAAA 300 ::ffff:192.0.2.1"},
           {}},
          {"NS: made fully qualified, empty entry is the root",
           query("example.qova.", 2),
           true,
           0,
           true,
           Q::Echoed,
           {e + "NS 300 ns1.example.com.", e + "NS 300 ns2.example.com.", e + "NS 300 ."},
           {}},
          {"TXT: one record, strings in order",
           query("example.qova.", 16),
           true,
           0,
           true,
           Q::Echoed,
           {e + "TXT 300 \"hello\" \"world\""},
           {}},
          {"TXT: escapes applied",
           query("Mixed.qova.", 16),
           true,
           0,
           true,
           Q::Echoed,
           {"Mixed.qova. TXT 300 \"x\"y\" \"A\\\""},
           {}},
          {"SOA at a cached name: the zone's SOA in the answer",
           query("example.qova.", 6),
           true,
           0,
           true,
           Q::Echoed,
           {kSoaLine},
           {}},
          {"MX at a cached name",
           query("example.qova.", 15),
           true,
           0,
           true,
           Q::Echoed,
           {},
           {kSoaLine}},
          {"ANY at a cached name",
           query("example.qova.", 255),
           true,
           0,
           true,
           Q::Echoed,
           {},
           {kSoaLine}},
          {"empty TXT list", query("empty.qova.", 16), true, 0, true, Q::Echoed, {}, {kSoaLine}},
          {"empty A list", query("empty.qova.", 1), true, 0, true, Q::Echoed, {}, {kSoaLine}},
          {"no address parses", query("six.qova.", 1), true, 0, true, Q::Echoed, {}, {kSoaLine}},
          {"class CH answered as IN",
           query("example.qova.", 1, 3),
           true,
           0,
           true,
           Q::Echoed,
           {e + "A 300 192.0.2.1", e + "A 300 192.0.2.1"},
           {}},
          {"a dotted cache key",
           query("a.b.qova.", 1),
           true,
           0,
           true,
           Q::Echoed,
           {"a.b.qova. A 300 198.51.100.1"},
           {}},
          {"many records, sent whole", query("big.qova.", 1), true, 0, true, Q::Echoed, big, {}},
      },
      [this](const Bytes& q) { return serve(q); });
}

// A TXT string has a single length byte, so 255 bytes is its limit, and an empty label inside a
// name cannot be written either. Such a reply is dropped whole instead of being cut or turned into
// an error. The other types of the same names still answer, so one bad entry does not silence the
// name.
TEST_F(AnswerTest, UnencodableRepliesAreNotSent) {
  runCases(*this,
           {
               {"TXT string over 255 bytes", query("longtxt.qova.", 16), false},
               {"same name, A",
                query("longtxt.qova.", 1),
                true,
                0,
                true,
                Q::Echoed,
                {"longtxt.qova. A 300 192.0.2.9"},
                {}},
               {"same name, AAAA",
                query("longtxt.qova.", 28),
                true,
                0,
                true,
                Q::Echoed,
                {"longtxt.qova. AAAA 300 ::1"},
                {}},
               {"same name, NS",
                query("longtxt.qova.", 2),
                true,
                0,
                true,
                Q::Echoed,
                {"longtxt.qova. NS 300 ns.x."},
                {}},
               {"NS target with an empty label", query("badns.qova.", 2), false},
               {"same name, A",
                query("badns.qova.", 1),
                true,
                0,
                true,
                Q::Echoed,
                {"badns.qova. A 300 192.0.2.10"},
                {}},
           },
           [this](const Bytes& q) { return serve(q); });
}

// Tells two sources of errors apart: the answering rule sets AA and clears TC, RA and AD, while a
// rejection leaves AA clear and copies TC, RD, RA, AD and CD from the query.
TEST_F(AnswerTest, HeaderFlagsAndRejections) {
  const uint16_t rdcd = dnstest::kFlagRD | dnstest::kFlagCD;
  // The opcode sits in the four bits under QR, mask 0x7800, so NOTIFY (4) shows as 0x2000, UPDATE
  // (5) as 0x2800 and opcode 2 as 0x1000.
  const uint16_t notify = dnstest::opcodeFlag(4);
  // Together 0x03B0. AA and Z are left out because checkInvariants tests them in each reply.
  const uint16_t all = 0x0200 | 0x0100 | 0x0080 | 0x0020 | 0x0010;  // TC RD RA AD CD
  const Bytes q = query("qova.", 6);
  // Twelve bytes that announce one question and end there, so there is nothing to echo.
  const Bytes bareHeader = dnstest::header(0x4242, dnstest::kFlagRD, 1);
  // The rows fix the order of the checks. A message under 12 bytes or with QR set gets no reply;
  // the opcode is judged before the counts, so opcode 2 with three questions is NOTIMP; then come
  // the counts, then decoding. ARCOUNT 3 fails on the count and loses its question, while ARCOUNT
  // 2 with one record gets as far as decoding and keeps it. In the last row the name is a
  // compression pointer to offset 12, its own position, so it never resolves, and the reply's
  // opcode falls back to 0.
  runCases(*this,
           {
               {"RD and CD echoed for QUERY",
                withFlags(q, rdcd),
                true,
                0,
                true,
                Q::Echoed,
                {kSoaLine},
                {},
                0xF990,
                0x8110},
               {"RD clear stays clear",
                withFlags(q, 0),
                true,
                0,
                true,
                Q::Echoed,
                {kSoaLine},
                {},
                0x0100,
                0},
               {"NOTIFY answered as a query, RD and CD cleared",
                withFlags(q, notify | rdcd),
                true,
                0,
                true,
                Q::Echoed,
                {kSoaLine},
                {},
                0x7910,
                0x2000},
               {"OPT in the query is not echoed",
                plus(withCounts(q, 1, 0, 0, 1), dnstest::optRecord()),
                true,
                0,
                true,
                Q::Echoed,
                {kSoaLine},
                {}},
               {"bare header with QDCOUNT 1: FORMERR from the answering rule",
                bareHeader,
                true,
                1,
                true,
                Q::Empty,
                {},
                {},
                0x0100,
                0x0100},
               {"QDCOUNT 2: FORMERR from the listener", withCounts(q, 2, 0, 0, 0), true, 1, false,
                Q::Empty},
               {"QDCOUNT 0", withCounts(q, 0, 0, 0, 0), true, 1, false, Q::Empty},
               {"ARCOUNT 3", withCounts(q, 1, 0, 0, 3), true, 1, false, Q::Empty},
               {"rejection keeps TC RD RA AD CD",
                withCounts(withFlags(q, all), 2, 0, 0, 0),
                true,
                1,
                false,
                Q::Empty,
                {},
                {},
                static_cast<uint16_t>(all | 0x7800),
                all},
               {"UPDATE: NOTIMP, opcode kept",
                withFlags(q, dnstest::opcodeFlag(5)),
                true,
                4,
                false,
                Q::Empty,
                {},
                {},
                0x7800,
                0x2800},
               {"NOTIMP beats FORMERR",
                withCounts(withFlags(q, dnstest::opcodeFlag(2)), 3, 0, 0, 0),
                true,
                4,
                false,
                Q::Empty,
                {},
                {},
                0x7800,
                0x1000},
               {"response: no reply", withFlags(q, dnstest::kFlagQR), false},
               {"11 bytes: no reply", Bytes(11, 0), false},
               {"decoding fails after the question: question kept",
                plus(withCounts(q, 1, 1, 0, 0), Bytes{0, 0, 1}), true, 1, false, Q::Echoed},
               {"ANCOUNT 1 and no answer record: FORMERR, question kept", withCounts(q, 1, 1, 0, 0),
                true, 1, false, Q::Echoed},
               {"ARCOUNT 2 and only the OPT record: FORMERR, question kept",
                plus(withCounts(q, 1, 0, 0, 2), dnstest::optRecord()), true, 1, false, Q::Echoed},
               {"decoding fails in the question", plus(dnstest::header(9, 0, 1), Bytes{5, 'a'}),
                true, 1, false, Q::Empty},
               {"NOTIFY that fails to decode: FORMERR with opcode 0",
                plus(dnstest::header(9, notify, 1), Bytes{0xC0, 12, 0, 1, 0, 1}),
                true,
                1,
                false,
                Q::Empty,
                {},
                {},
                0x7800,
                0},
           },
           [this](const Bytes& m) { return serve(m); });
}

TEST_F(AnswerTest, SerialIsUnixTimeModulo2To32) {
  // The second value is just past 32 bits and must wrap to 7; the first fits unchanged, and zero
  // stays zero.
  for (const int64_t now : {int64_t{1700000000}, (int64_t{1} << 32) + 7, int64_t{0}}) {
    SCOPED_TRACE(now);
    zolt::SetClock([now] { return now; });
    const auto soa = ozn::soaRecord();
    EXPECT_EQ(soa.data.serial, static_cast<uint32_t>(now & 0xFFFFFFFF));
    EXPECT_EQ(soa.owner, "qova.");
    EXPECT_EQ(soa.ttl, 300u);
    EXPECT_EQ(soa.data.mname, "ns1.qova.");
    EXPECT_EQ(soa.data.rname, "hostmaster.qova.");
    EXPECT_EQ(soa.data.refresh, 3600u);
    EXPECT_EQ(soa.data.retry, 600u);
    EXPECT_EQ(soa.data.expire, 86400u);
    EXPECT_EQ(soa.data.minimum, 300u);
  }
  // Two answers a second apart differ in SERIAL.
  zolt::SetClock([] { return int64_t{1000}; });
  // The fixture's cache and buffer are the same for both queries, so only the clock can change the
  // serial: it is taken when the reply is made, not kept from an earlier one.
  const auto a = serve(query("qova.", 6));
  zolt::SetClock([] { return int64_t{1001}; });
  const auto b = serve(query("qova.", 6));
  // Both replies must exist before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dnstest::texts(dnstest::parseReply(*a).answer),
            Lines{"qova. SOA 300 ns1.qova. hostmaster.qova. 1000 3600 600 86400 300"});
  EXPECT_EQ(dnstest::texts(dnstest::parseReply(*b).answer),
            Lines{"qova. SOA 300 ns1.qova. hostmaster.qova. 1001 3600 600 86400 300"});
}

// An empty label alone does not mean failure: the apex gives one with ok true, a name outside the
// zone gives one with ok false. The final dot is optional and the label keeps its letter case.
TEST(ParseQOVAName, Table) {
  struct Case {
    std::string in;
    std::string label;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"qova.", "", true},
      {"QOVA.", "", true},
      {"qova", "", true},
      {"example.qova.", "example", true},
      {"Example.QOVA.", "Example", true},
      {"example.qova", "example", true},
      {"a.b.qova.", "a.b", true},
      {"example.com.", "", false},
      {".", "", false},
      {"", "", false},
      {"xqova.", "", false},
      {"a\\.qova.", "", false},
      {"a\\\\.qova.", "a\\\\", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ozn::parseQOVAName(c.in);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.ok, c.ok);
  }
}

TEST(AddressText, Table) {
  struct Case {
    std::string in;
    bool parses;
    bool v4;
    std::string v6hex;  // 16 bytes in hex when it parses
  };
  // The row with an explicit length of 8 keeps the zero byte inside the text; a plain literal
  // would end before it and parse.
  const std::vector<Case> cases = {
      {"192.0.2.1", true, true, "00000000000000000000ffffc0000201"},
      {"0.0.0.0", true, true, "00000000000000000000ffff00000000"},
      {"255.255.255.255", true, true, "00000000000000000000ffffffffffff"},
      {"::ffff:192.0.2.1", true, true, "00000000000000000000ffffc0000201"},
      {"2001:db8::1", true, false, "20010db8000000000000000000000001"},
      {"::", true, false, "00000000000000000000000000000000"},
      {"::1.2.3.4", true, false, "00000000000000000000000001020304"},
      {"01.2.3.4", false, false, ""},
      {"1.2.3.256", false, false, ""},
      {"1.2.3", false, false, ""},
      {"1.2.3.4.5", false, false, ""},
      {" 1.2.3.4", false, false, ""},
      {"1.2.3.4 ", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"2001:db8::g", false, false, ""},
      {"", false, false, ""},
      {std::string("1.2.3.4\0", 8), false, false, ""},
      {"1111.2.3.4", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::array<uint8_t, 16> ip{};
    ASSERT_EQ(ozn::parseIP(c.in, ip), c.parses);
    // What ip holds after a failed parse is left unchecked.
    if (!c.parses) continue;
    EXPECT_EQ(ozn::isIPv4Mapped(ip), c.v4);
    std::string hex;
    for (const uint8_t b : ip) {
      char buf[3];
      // Two digits with a leading zero for each byte keep the text at 32 characters; the third
      // char of buf is for the terminator.
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    EXPECT_EQ(hex, c.v6hex);
  }
}

}  // namespace
