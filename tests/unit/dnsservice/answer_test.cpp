/*
 * Runs whole DNS messages through serveMessage and checks the replies byte by byte and record by
 * record. The tests describe a query and its expected reply as a ReplyCase; runCases() sends the
 * query, checkInvariants() tests what must hold for each reply, and the records are then compared
 * as text. The Answer fixture supplies a filled name cache, a reply buffer and a fixed clock, on
 * which the SOA serial depends. The remaining tests cover splitting a name into label and zone,
 * from text and from decoded wire bytes, and parsing address text.
 */
#include "cmd/ozn/dnsservice/answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "dns/message.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_wire.h"
#include "tests/support/zone_label.h"
#include "zolt/clock.h"

namespace {

using ozntest::Bytes;
using ozntest::kSoaLine;
using ozntest::query;
using Lines = std::vector<std::string>;
using dns::kTypeA;
using dns::kTypeAAAA;
using dns::kTypeANY;
using dns::kTypeMX;
using dns::kTypeNS;
using dns::kTypePTR;
using dns::kTypeSOA;
using dns::kTypeTXT;

// Opcodes the server does not implement (the codec names only those it answers).
constexpr uint8_t kOpcodeStatus = 2;
constexpr uint8_t kOpcodeUpdate = 5;

// Shared state for the message tests. The serial in the SOA record comes from the process-wide
// clock, so the clock is fixed before each test for kSoaLine to match, and the cache is filled
// anew so that tests do not affect one another.
class Answer : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::SetClock([] { return ozntest::kTestClock; });
    ozntest::fillTestCache(cache_);
  }
  // The clock is global, so without this reset the stub would still be in force for tests that run
  // later in the same process.
  void TearDown() override { zolt::SetClock(nullptr); }

  // The reply is written into buf_ and r holds only its length. The bytes are copied out because
  // the next call writes over the same buffer. An empty result means that the message was dropped.
  std::optional<Bytes> serve(const Bytes& msg) {
    const ozn::WireReply r = ozn::serveMessage(msg, cache_, buf_).reply;
    if (!r) return std::nullopt;
    return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*r));
  }

  ozn::NameCache cache_;
  // Sized once to the largest message, and only the first *r bytes belong to the current reply;
  // what lies beyond them may be left from an earlier one.
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(dns::kMaxMessage);
};

// Tells whether the reply must repeat the question or carry an empty question section, as it does
// when the question could not be read or was not accepted.
enum class Q { Echoed, Empty };

// One message and what its reply must show; a field left out takes the value of an
// authoritative answer with no error that echoes the question.
struct ReplyCase {
  std::string name;
  Bytes query;
  bool reply = true;  // false: nothing is sent back
  int rcode = dns::kRcodeNoError;
  bool aa = true;
  Q question = Q::Echoed;
  Lines answer = {};
  Lines authority = {};
  // The reply's flags are masked with this and must then equal the field below, so a bit that is
  // in the mask but not in flags is required to be clear. With a mask of 0 the comparison is
  // skipped.
  uint16_t flagMask = 0;  // flags to check beyond the invariants
  uint16_t flags = 0;
};

// The question section of a query as sent: the bytes after the header up to the end of the
// first question (uncompressed names only).
Bytes questionBytes(const Bytes& q) {
  // Hops from one length byte to the next until it stands on the final zero, then takes 5 bytes
  // more: the zero, the type and the class. For "qova." the zero is at 17, so the section is bytes
  // 12 to 21. The min() keeps a query that ends early from being read past its end.
  size_t off = 12;
  while (off < q.size() && q[off] != 0)
    off += 1 + q[off];
  return Bytes(q.begin() + 12, q.begin() + static_cast<long>(std::min(q.size(), off + 5)));
}

// What every reply must show: the query's ID, QR 1, Z 0, the expected AA and
// rcode, the question echoed (or the section empty), every record of class IN, and an empty
// additional section.
void checkInvariants(const ReplyCase& c, const Bytes& reply) {
  // A failed ASSERT here leaves only this function; runCases() still goes on to compare the
  // records of the same reply.
  const auto p = ozntest::parseReply(reply);
  ASSERT_TRUE(p.ok) << "reply does not parse";
  // Reads the ID from the first two bytes of the query, so a case that expects a reply must have
  // at least those.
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
    // The size has to be checked first, since the slice on the next line would otherwise run past
    // a short reply. That comparison is by byte, so the letter case of the question must survive
    // too.
    ASSERT_GE(reply.size(), 12 + want.size());
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 12 + static_cast<long>(want.size())), want);
  } else {
    EXPECT_EQ(p.counts[0], 0);
  }
  EXPECT_TRUE(p.additional.empty());
  // Class 1 is IN, and it is required even where the query asked for class CH.
  for (const auto* sec : {&p.answer, &p.authority})
    for (const auto& rr : *sec)
      EXPECT_EQ(rr.cls, 1) << rr.text;
}

// Takes the serving step as a function so that a test can answer from a cache other than the
// fixture's. A reply that comes when none is expected, or the reverse, ends the whole table at
// once, while a difference in the records is reported and the next case still runs. Records are
// compared in order, duplicates included.
void runCases(Answer& t, const std::vector<ReplyCase>& cases,
              std::function<std::optional<Bytes>(const Bytes&)> serve) {
  (void)t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = serve(c.query);
    ASSERT_EQ(reply.has_value(), c.reply);
    if (!reply) continue;
    checkInvariants(c, *reply);
    const auto p = ozntest::parseReply(*reply);
    EXPECT_EQ(ozntest::texts(p.answer), c.answer);
    EXPECT_EQ(ozntest::texts(p.authority), c.authority);
    if (c.flagMask) {
      EXPECT_EQ(p.flags & c.flagMask, c.flags);
    }
  }
}

// Replaces both flag bytes of the header, high byte first, and so also the opcode and any flag the
// query had before. A case that wants RD set must pass it again.
Bytes withFlags(Bytes q, uint16_t flags) {
  q[2] = static_cast<uint8_t>(flags >> 8);
  q[3] = static_cast<uint8_t>(flags);
  return q;
}

// Rewrites the four section counts in bytes 4 to 11 and leaves the body alone. The counts can
// therefore promise records that are not there, which is how most of the malformed queries below
// are made.
Bytes withCounts(Bytes q, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  const uint16_t c[4] = {qd, an, ns, ar};
  for (int i = 0; i < 4; ++i) {
    q[4 + 2 * i] = static_cast<uint8_t>(c[i] >> 8);
    q[5 + 2 * i] = static_cast<uint8_t>(c[i]);
  }
  return q;
}

// Takes a by value, so a query shared between cases can be extended without changing it for the
// others.
Bytes plus(Bytes a, const Bytes& b) {
  ozntest::append(a, b);
  return a;
}

// The apex has only an SOA record to give. SOA and ANY receive it as the answer; another type gets
// no error, an empty answer and the SOA in the authority section. The owner stays in lower case
// here however the query spelled it.
TEST_F(Answer, Apex) {
  runCases(
      *this,
      {
          {.name = "SOA at the apex", .query = query("qova.", kTypeSOA), .answer = {kSoaLine}},
          {.name = "ANY at the apex", .query = query("qova.", kTypeANY), .answer = {kSoaLine}},
          {.name = "NS at the apex", .query = query("qova.", kTypeNS), .authority = {kSoaLine}},
          {.name = "A at the apex", .query = query("qova.", kTypeA), .authority = {kSoaLine}},
          {.name = "capitals at the apex, owner still lower case",
           .query = query("QOVA.", kTypeSOA),
           .answer = {kSoaLine}},
          {.name = "mixed case apex", .query = query("Qova.", kTypeA), .authority = {kSoaLine}},
      },
      [this](const Bytes& q) { return serve(q); });
}

// Names outside the zone are refused with both record sections empty, so no SOA goes along. The AA
// flag is nevertheless set, as the cases leave aa at its default. Membership goes by whole labels
// from the right, which excludes both "xqova." and "qova.com.".
TEST_F(Answer, OutsideTheZone) {
  // An IPv6 address as reversed nibbles, one per label, asked with the type that reverse lookups
  // normally use, to show that PTR gets no special treatment.
  Bytes ip6 = ozntest::wireName(
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  runCases(*this,
           {
               {.name = "other zone",
                .query = query("example.com.", kTypeA),
                .rcode = dns::kRcodeRefused},
               {.name = "other zone, ANY",
                .query = query("example.com.", kTypeANY),
                .rcode = dns::kRcodeRefused},
               {.name = "the root", .query = query(".", kTypeNS), .rcode = dns::kRcodeRefused},
               {.name = "a name ending in qova",
                .query = query("xqova.", kTypeA),
                .rcode = dns::kRcodeRefused},
               {.name = "zone as an inner label",
                .query = query("qova.com.", kTypeA),
                .rcode = dns::kRcodeRefused},
               {.name = "reverse name asked for A",
                .query = query("1.2.0.192.in-addr.arpa.", kTypeA),
                .rcode = dns::kRcodeRefused},
               {.name = "IPv6 reverse name asked for PTR",
                .query = ozntest::queryWire(ip6, kTypePTR),
                .rcode = dns::kRcodeRefused},
           },
           [this](const Bytes& q) { return serve(q); });
}

// A missing name gives NXDOMAIN with the SOA in the authority section, even when the type asked
// for is SOA. The lookup takes everything before the zone as one key: "a.example" is not found
// although "example" is cached, so a cached name does not answer for the names below it.
TEST_F(Answer, MissingNames) {
  runCases(*this,
           {
               {.name = "not cached",
                .query = query("missing.qova.", kTypeA),
                .rcode = dns::kRcodeNXDomain,
                .authority = {kSoaLine}},
               {.name = "below a cached name",
                .query = query("a.example.qova.", kTypeA),
                .rcode = dns::kRcodeNXDomain,
                .authority = {kSoaLine}},
               {.name = "below a cached name, other letter case",
                .query = query("A.Example.qova.", kTypeA),
                .rcode = dns::kRcodeNXDomain,
                .authority = {kSoaLine}},
               {.name = "not cached, SOA",
                .query = query("missing.qova.", kTypeSOA),
                .rcode = dns::kRcodeNXDomain,
                .authority = {kSoaLine}},
           },
           [this](const Bytes& q) { return serve(q); });
}

TEST_F(Answer, EmptyCache) {
  // A second, unfilled cache, so the lambda below has to call serveMessage itself instead of going
  // through serve(). The apex case shows that the SOA answer does not depend on anything cached.
  ozn::NameCache empty;
  runCases(
      *this,
      {
          {.name = "A in an empty cache",
           .query = query("example.qova.", kTypeA),
           .rcode = dns::kRcodeNXDomain,
           .authority = {kSoaLine}},
          {.name = "apex still answers", .query = query("qova.", kTypeSOA), .answer = {kSoaLine}},
      },
      [&](const Bytes& q) -> std::optional<Bytes> {
        const auto r = ozn::serveMessage(q, empty, buf_).reply;
        if (!r) return std::nullopt;
        return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*r));
      });
}

TEST_F(Answer, Records) {
  const std::string e = "example.qova. ";
  // Forty records of at least 16 bytes each come to over 640 bytes, beyond the classic 512-byte
  // limit of DNS over UDP. They must still arrive complete and in cache order, and
  // checkInvariants() requires TC to be clear.
  Lines big;
  for (int i = 0; i < 40; ++i)
    big.push_back("big.qova. A 300 10.0.0." + std::to_string(i));
  // A cached name answers with the records of the type asked for, under the owner name as the
  // query spelled it. Entries that do not parse for that type are left out one by one. When none
  // is left, or the type is not kept, the reply is the same as for an empty list: no error, no
  // answer and the SOA in the authority section. That is what separates a name without data from a
  // missing name, which gets NXDOMAIN.
  runCases(
      *this,
      {
          {.name = "A: unparsable and IPv6 skipped, duplicates kept",
           .query = query("example.qova.", kTypeA),
           .answer = {e + "A 300 192.0.2.1", e + "A 300 192.0.2.1"}},
          {.name = "A: other letter case answers, owner as asked",
           .query = query("ExAmPlE.qova.", kTypeA),
           .answer = {"ExAmPlE.qova. A 300 192.0.2.1", "ExAmPlE.qova. A 300 192.0.2.1"}},
          {.name = "A: zone part as asked",
           .query = query("example.QOVA.", kTypeA),
           .answer = {"example.QOVA. A 300 192.0.2.1", "example.QOVA. A 300 192.0.2.1"}},
          {.name = "A: IPv4-mapped IPv6 text counts as IPv4, leading zeros do not parse",
           .query = query("mapped.qova.", kTypeA),
           .answer = {"mapped.qova. A 300 192.0.2.7"}},
          {.name = "AAAA: IPv4 text becomes IPv4-mapped, zones and spaces skipped",
           .query = query("example.qova.", kTypeAAAA),
           .answer = {e + "AAAA 300 2001:db8::1", e + "AAAA 300 ::ffff:192.0.2.1"}},
          {.name = "NS: made fully qualified, empty entry is the root",
           .query = query("example.qova.", kTypeNS),
           .answer = {e + "NS 300 ns1.example.com.", e + "NS 300 ns2.example.com.",
                      e + "NS 300 ."}},
          {.name = "TXT: one record, strings in order",
           .query = query("example.qova.", kTypeTXT),
           .answer = {e + "TXT 300 \"hello\" \"world\""}},
          {.name = "TXT: escapes applied",
           .query = query("Mixed.qova.", kTypeTXT),
           .answer = {"Mixed.qova. TXT 300 \"x\"y\" \"A\\\""}},
          {.name = "SOA at a cached name: no answer, the zone's SOA in the authority section",
           .query = query("example.qova.", kTypeSOA),
           .authority = {kSoaLine}},
          {.name = "MX at a cached name",
           .query = query("example.qova.", kTypeMX),
           .authority = {kSoaLine}},
          {.name = "ANY at a cached name",
           .query = query("example.qova.", kTypeANY),
           .authority = {kSoaLine}},
          {.name = "empty TXT list",
           .query = query("empty.qova.", kTypeTXT),
           .authority = {kSoaLine}},
          {.name = "empty A list", .query = query("empty.qova.", kTypeA), .authority = {kSoaLine}},
          {.name = "no address parses",
           .query = query("six.qova.", kTypeA),
           .authority = {kSoaLine}},
          {.name = "class CH answered as IN",
           .query = query("example.qova.", kTypeA, dns::kClassCH),
           .answer = {e + "A 300 192.0.2.1", e + "A 300 192.0.2.1"}},
          {.name = "a dotted cache key",
           .query = query("a.b.qova.", kTypeA),
           .answer = {"a.b.qova. A 300 198.51.100.1"}},
          {.name = "many records, sent whole", .query = query("big.qova.", kTypeA), .answer = big},
      },
      [this](const Bytes& q) { return serve(q); });
}

// One value that cannot be encoded costs the whole reply, not just its record. A TXT string has a
// one-byte length and so ends at 255 bytes, and an empty label inside a name would read as its
// end. The damage stays with the type asked for: the same names still answer for their other
// records.
TEST_F(Answer, UnencodableRepliesAreNotSent) {
  runCases(*this,
           {
               {.name = "TXT string over 255 bytes",
                .query = query("longtxt.qova.", kTypeTXT),
                .reply = false},
               {.name = "same name, A",
                .query = query("longtxt.qova.", kTypeA),
                .answer = {"longtxt.qova. A 300 192.0.2.9"}},
               {.name = "same name, AAAA",
                .query = query("longtxt.qova.", kTypeAAAA),
                .answer = {"longtxt.qova. AAAA 300 ::1"}},
               {.name = "same name, NS",
                .query = query("longtxt.qova.", kTypeNS),
                .answer = {"longtxt.qova. NS 300 ns.x."}},
               {.name = "NS target with an empty label",
                .query = query("badns.qova.", kTypeNS),
                .reply = false},
               {.name = "same name, A",
                .query = query("badns.qova.", kTypeA),
                .answer = {"badns.qova. A 300 192.0.2.10"}},
           },
           [this](const Bytes& q) { return serve(q); });
}

// A message that gets no reply says why, for the counters: under 12 bytes, a response, or a reply
// that cannot be encoded.
TEST_F(Answer, DropsCarryTheirReason) {
  using ozn::counters::DropReason;
  Bytes response = query("example.qova.", kTypeA);
  // The top bit of byte 2 is QR, which marks the message as a response. The rest remains a valid
  // query, so this bit alone must cause the drop.
  response[2] |= 0x80;
  // The first three messages are dropped on their length or header alone; the last is a valid
  // query that fails only when its answer is encoded. The 11-byte case is one short of a full
  // header.
  const struct {
    std::string name;
    Bytes msg;
    DropReason why;
  } cases[] = {
      {"empty", {}, DropReason::TooShort},
      {"11 bytes", Bytes(11, 0), DropReason::TooShort},
      {"a response", response, DropReason::Response},
      {"TXT string over 255 bytes", query("longtxt.qova.", kTypeTXT), DropReason::Unencodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ozn::Served served = ozn::serveMessage(c.msg, cache_, buf_);
    EXPECT_FALSE(served.reply);
    EXPECT_EQ(served.dropped, c.why);
  }
}

TEST_F(Answer, HeaderFlagsAndRejections) {
  using ozntest::kFlagAD;
  using ozntest::kFlagCD;
  using ozntest::kFlagQR;
  using ozntest::kFlagRA;
  using ozntest::kFlagRD;
  using ozntest::kFlagTC;
  using ozntest::kOpcodeMask;
  using ozntest::opcodeFlag;
  const uint16_t rdcd = kFlagRD | kFlagCD;
  const uint16_t notify = opcodeFlag(dns::kOpcodeNotify);
  // The flags a rejection must copy from the query. The case that uses them also masks in the
  // opcode, so the reply has to show all five set and an opcode of 0.
  const uint16_t all = kFlagTC | kFlagRD | kFlagRA | kFlagAD | kFlagCD;
  const Bytes q = query("qova.", kTypeSOA);
  // Twelve bytes that promise one question and then end. This case expects FORMERR with AA set,
  // unlike the other malformed messages in the table, which expect AA clear.
  const Bytes bareHeader = ozntest::header(0x4242, kFlagRD, 1);
  // Two kinds of reply meet here. Cases that keep aa at its default come from the answering rule;
  // those with aa false are rejections. An opcode that is not served gives NOTIMP even if the
  // counts are wrong as well, so the opcode is judged before them. With acceptable counts the
  // message is decoded, and if that fails the question is echoed only when it was read in full. A
  // NOTIFY that fails to decode comes back with opcode 0, whereas NOTIMP keeps the opcode that was
  // sent.
  runCases(*this,
           {
               {.name = "RD and CD echoed for QUERY",
                .query = withFlags(q, rdcd),
                .answer = {kSoaLine},
                .flagMask = kFlagQR | kOpcodeMask | kFlagRD | kFlagRA | kFlagCD,
                .flags = kFlagQR | kFlagRD | kFlagCD},
               {.name = "RD clear stays clear",
                .query = withFlags(q, 0),
                .answer = {kSoaLine},
                .flagMask = kFlagRD,
                .flags = 0},
               {.name = "NOTIFY answered as a query, RD and CD cleared",
                .query = withFlags(q, notify | rdcd),
                .answer = {kSoaLine},
                .flagMask = kOpcodeMask | kFlagRD | kFlagCD,
                .flags = notify},
               {.name = "OPT in the query is not echoed",
                .query = plus(withCounts(q, 1, 0, 0, 1), ozntest::optRecord()),
                .answer = {kSoaLine}},
               {.name = "bare header with QDCOUNT 1: FORMERR from the answering rule",
                .query = bareHeader,
                .rcode = dns::kRcodeFormErr,
                .question = Q::Empty,
                .flagMask = kFlagRD,
                .flags = kFlagRD},
               {.name = "QDCOUNT 2: FORMERR from the listener",
                .query = withCounts(q, 2, 0, 0, 0),
                .rcode = dns::kRcodeFormErr,
                .aa = false,
                .question = Q::Empty},
               {.name = "QDCOUNT 0",
                .query = withCounts(q, 0, 0, 0, 0),
                .rcode = dns::kRcodeFormErr,
                .aa = false,
                .question = Q::Empty},
               {.name = "ARCOUNT 3",
                .query = withCounts(q, 1, 0, 0, 3),
                .rcode = dns::kRcodeFormErr,
                .aa = false,
                .question = Q::Empty},
               {.name = "rejection keeps TC RD RA AD CD",
                .query = withCounts(withFlags(q, all), 2, 0, 0, 0),
                .rcode = dns::kRcodeFormErr,
                .aa = false,
                .question = Q::Empty,
                .flagMask = static_cast<uint16_t>(all | kOpcodeMask),
                .flags = all},
               {.name = "UPDATE: NOTIMP, opcode kept",
                .query = withFlags(q, opcodeFlag(kOpcodeUpdate)),
                .rcode = dns::kRcodeNotImp,
                .aa = false,
                .question = Q::Empty,
                .flagMask = kOpcodeMask,
                .flags = opcodeFlag(kOpcodeUpdate)},
               {.name = "NOTIMP beats FORMERR",
                .query = withCounts(withFlags(q, opcodeFlag(kOpcodeStatus)), 3, 0, 0, 0),
                .rcode = dns::kRcodeNotImp,
                .aa = false,
                .question = Q::Empty,
                .flagMask = kOpcodeMask,
                .flags = opcodeFlag(kOpcodeStatus)},
               {.name = "response: no reply", .query = withFlags(q, kFlagQR), .reply = false},
               {.name = "11 bytes: no reply", .query = Bytes(11, 0), .reply = false},
               {.name = "decoding fails after the question: question kept",
                .query = plus(withCounts(q, 1, 1, 0, 0), Bytes{0, 0, 1}),
                .rcode = dns::kRcodeFormErr,
                .aa = false},
               {.name = "ANCOUNT 1 and no answer record: FORMERR, question kept",
                .query = withCounts(q, 1, 1, 0, 0),
                .rcode = dns::kRcodeFormErr,
                .aa = false},
               {.name = "ARCOUNT 2 and only the OPT record: FORMERR, question kept",
                .query = plus(withCounts(q, 1, 0, 0, 2), ozntest::optRecord()),
                .rcode = dns::kRcodeFormErr,
                .aa = false},
               {.name = "decoding fails in the question",
                .query = plus(ozntest::header(9, 0, 1), Bytes{5, 'a'}),
                .rcode = dns::kRcodeFormErr,
                .aa = false,
                .question = Q::Empty},
               {.name = "NOTIFY that fails to decode: FORMERR with opcode 0",
                .query = plus(ozntest::header(9, notify, 1), Bytes{0xC0, 12, 0, 1, 0, 1}),
                .rcode = dns::kRcodeFormErr,
                .aa = false,
                .question = Q::Empty,
                .flagMask = kOpcodeMask,
                .flags = opcodeFlag(dns::kOpcodeQuery)},
           },
           [this](const Bytes& m) { return serve(m); });
}

TEST_F(Answer, SerialIsUnixTimeModulo2To32) {
  // The serial has 32 bits while the clock has 64, so 2^32 + 7 must come out as 7. The expected
  // lines are written in full instead of using kSoaLine, since that matches only the fixture's own
  // time.
  struct Case {
    std::string name;
    int64_t now;
    std::string wantSOA;
  };
  const std::vector<Case> cases = {
      {"now", 1700000000, "qova. SOA 300 ns1.qova. hostmaster.qova. 1700000000 3600 600 86400 300"},
      {"past 2^32", (int64_t{1} << 32) + 7,
       "qova. SOA 300 ns1.qova. hostmaster.qova. 7 3600 600 86400 300"},
      {"the epoch", 0, "qova. SOA 300 ns1.qova. hostmaster.qova. 0 3600 600 86400 300"},
      // Two answers a second apart differ in SERIAL.
      {"a second", 1000, "qova. SOA 300 ns1.qova. hostmaster.qova. 1000 3600 600 86400 300"},
      {"the next second", 1001, "qova. SOA 300 ns1.qova. hostmaster.qova. 1001 3600 600 86400 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the clock that SetUp() installed. The time is captured by value, so the stub does
    // not refer to the loop variable, and TearDown() removes the last one.
    zolt::SetClock([now = c.now] { return now; });
    const auto reply = serve(query("qova.", kTypeSOA));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ozntest::texts(ozntest::parseReply(*reply).answer), Lines{c.wantSOA});
  }
}

TEST(ParseQOVAName, Table) {
  struct Case {
    std::string in;
    // The text before the zone, with its letter case and escapes as written. It is empty both for
    // the apex and for a name outside the zone, so only ok tells those two apart.
    std::string label;
    bool ok;
  };
  // The final dot is optional and the zone matches in either letter case. Backslashes decide where
  // a label ends: in a\.qova. the dot is escaped, which makes "a.qova" one label outside the zone,
  // while in a\\.qova. the backslash itself is escaped and the dot does separate.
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
    const auto got = ozntest::parseQOVAName(c.in);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.ok, c.ok);
  }
}

// The decoded-name form of the zone check against the text form, over names whose wire bytes
// could fool a check that looks only at the end of the name.
TEST(ParseQOVAName, DecodedNameAgreesWithItsText) {
  using ozntest::Bytes;
  // Here the label is expected in text form, so bytes that are special there appear escaped: a dot
  // inside a label as \. and the bytes 0 and 0xff as the decimal \000 and \255.
  struct Case {
    Bytes wire;
    std::string label;
    bool ok;
  };
  // A check that compares only the last six bytes with the zone's wire form would accept 6 x 4 q o
  // v a 0, where the 4 is data inside a label and not a length. Only walking the labels from the
  // start tells the two apart.
  const std::vector<Case> cases = {
      {{4, 'q', 'o', 'v', 'a', 0}, "", true},
      {{4, 'Q', 'o', 'V', 'A', 0}, "", true},
      {{0}, "", false},
      {{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 'q', 'o', 'v', 'a', 0}, "example", true},
      {{1, 'a', 1, 'b', 4, 'Q', 'O', 'V', 'A', 0}, "a.b", true},
      // One label whose bytes end in "\004qova": not in the zone.
      {{6, 'x', 4, 'q', 'o', 'v', 'a', 0}, "", false},
      {{5, 'x', 'q', 'o', 'v', 'a', 0}, "", false},
      {{6, 'a', '.', 'q', 'o', 'v', 'a', 0}, "", false},
      {{3, 'a', '.', 'b', 4, 'q', 'o', 'v', 'a', 0}, "a\\.b", true},
      {{2, 0, 0xff, 4, 'q', 'o', 'v', 'a', 0}, "\\000\\255", true},
      {{4, 'q', 'o', 'v', 'a', 3, 'c', 'o', 'm', 0}, "", false},
      {{4, 'q', 'o', 'v', 'b', 0}, "", false},
      {{3, 'q', 'o', 'v', 0}, "", false},
  };
  for (const auto& c : cases) {
    dns::Message m;
    // The name is wrapped in a complete query and decoded, because the check under test takes a
    // decoded name. A failure has to stop the test here, since the lines below read m.question.
    ASSERT_EQ(dns::decodeMessage(ozntest::queryWire(c.wire, kTypeA), m), dns::DecodeError::None);
    SCOPED_TRACE(std::string(m.question.name.text()));
    // Two separate functions share this name: the one in ozn takes the decoded name, the one in
    // ozntest takes text. Besides matching the table, their results must match each other.
    const auto byWire = ozn::parseQOVAName(m.question.name);
    const auto byText = ozntest::parseQOVAName(m.question.name.text());
    EXPECT_EQ(byWire.ok, c.ok);
    EXPECT_EQ(byWire.label, c.label);
    EXPECT_EQ(byText.ok, byWire.ok);
    EXPECT_EQ(byText.label, byWire.label);
  }
}

TEST(AddressText, Table) {
  struct Case {
    std::string in;
    bool parses;
    bool v4;
    std::string v6hex;  // 16 bytes in hex when it parses
  };
  // Parsing is strict: no spaces, no zone suffix, no leading zeros and exactly four parts. The
  // case with an explicit length of 8 carries a zero byte after a valid address and must fail, so
  // the parser has to look at the whole string and may not stop at that byte as C string functions
  // do.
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
    // The bytes are looked at only after a successful parse, so the table makes no demand on what
    // a failed one leaves in ip.
    if (!c.parses) continue;
    EXPECT_EQ(ozn::isIPv4Mapped(ip), c.v4);
    std::string hex;
    for (const uint8_t b : ip) {
      // Two hex digits and the terminating zero.
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    EXPECT_EQ(hex, c.v6hex);
  }
}

}  // namespace
