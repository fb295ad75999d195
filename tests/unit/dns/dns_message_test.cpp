/*
 * Tests the reading side of the DNS codec: parseHeader, the verdict of checkHeader on a parsed
 * header, and decodeMessage with the question it extracts. Messages are put together from small
 * byte helpers, so a case can break a single length, count or pointer. The header takes 12 bytes,
 * so a question name starts at offset 12, and the pointer cases rest on that number. Decoding
 * cases check the error code and the question separately, because a question read before a later
 * failure stays in the message.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/dns_wire.h"

namespace {

using ozntest::Bytes;

// All 16 flag bits are set, so a bit lost in parsing or in flags() shows; the four counts differ,
// so swapped ones do too.
TEST(DNSMessage, HeaderRoundTripsFlags) {
  const Bytes msg = ozntest::header(0xBEEF, 0xFFFF, 1, 2, 3, 4);
  dns::Header h;
  ASSERT_TRUE(dns::parseHeader(msg, h));
  EXPECT_EQ(h.id, 0xBEEF);
  EXPECT_TRUE(h.qr);
  EXPECT_EQ(h.opcode, 15);
  EXPECT_TRUE(h.aa && h.tc && h.rd && h.ra && h.z && h.ad && h.cd);
  EXPECT_EQ(h.rcode, 15);
  EXPECT_EQ(h.flags(), 0xFFFF);
  EXPECT_EQ(h.qdcount, 1);
  EXPECT_EQ(h.ancount, 2);
  EXPECT_EQ(h.nscount, 3);
  EXPECT_EQ(h.arcount, 4);
  // h still holds the set bits of 0xFFFF, so parseHeader must clear flags as well as set them.
  ASSERT_TRUE(dns::parseHeader(ozntest::header(1, 0x0110, 1), h));
  EXPECT_EQ(h.flags(), 0x0110);
  // One byte short of a header.
  EXPECT_FALSE(dns::parseHeader(Bytes(11, 0), h));
}

// The checks run in a fixed order: QR gives Drop, then an opcode such as update or status gives
// NotImp, then bad counts give FormErr. A header with several faults gets the first verdict: QR
// with update and two questions is dropped. The limits are exactly one question, at most one
// answer, one authority record and two additional ones.
TEST(DNSMessage, HeaderChecksInOrder) {
  struct Case {
    std::string name;
    uint16_t flags;
    uint16_t qd, an, ns, ar;
    dns::HeaderCheck want;
  };
  using HC = dns::HeaderCheck;
  const uint16_t update = ozntest::opcodeFlag(5);
  const uint16_t notify = ozntest::opcodeFlag(4);
  const std::vector<Case> cases = {
      {"plain query", 0x0100, 1, 0, 0, 0, HC::Accept},
      {"notify", notify, 1, 0, 0, 0, HC::Accept},
      {"most records allowed", 0, 1, 1, 1, 2, HC::Accept},
      {"response dropped", ozntest::kFlagQR, 1, 0, 0, 0, HC::Drop},
      {"response beats opcode", static_cast<uint16_t>(ozntest::kFlagQR | update), 2, 0, 0, 0,
       HC::Drop},
      {"update", update, 1, 0, 0, 0, HC::NotImp},
      {"opcode beats counts", update, 2, 5, 5, 5, HC::NotImp},
      {"status opcode", ozntest::opcodeFlag(2), 1, 0, 0, 0, HC::NotImp},
      {"no question", 0, 0, 0, 0, 0, HC::FormErr},
      {"two questions", 0, 2, 0, 0, 0, HC::FormErr},
      {"two answers", 0, 1, 2, 0, 0, HC::FormErr},
      {"two authority", 0, 1, 0, 2, 0, HC::FormErr},
      {"three additional", 0, 1, 0, 0, 3, HC::FormErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns::Header h;
    ASSERT_TRUE(dns::parseHeader(ozntest::header(7, c.flags, c.qd, c.an, c.ns, c.ar), h));
    EXPECT_EQ(dns::checkHeader(h), c.want);
  }
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    ozntest::append(out, p);
  return out;
}

// Closes a question after its name; the class defaults to 1, IN.
Bytes typeClass(uint16_t type, uint16_t cls = 1) {
  Bytes b;
  ozntest::put16(b, type);
  ozntest::put16(b, cls);
  return b;
}

// An answer-section record with the given owner bytes and rdata.
Bytes record(const Bytes& owner, uint16_t type, const Bytes& rdata, uint16_t rdlen) {
  // rdlen is passed apart from rdata so that a record can claim more bytes than it has.
  Bytes b = owner;
  ozntest::put16(b, type);
  ozntest::put16(b, 1);
  ozntest::put32(b, 60);
  ozntest::put16(b, rdlen);
  ozntest::append(b, rdata);
  return b;
}

TEST(DNSMessage, Decode) {
  struct Case {
    std::string name;
    Bytes in;
    dns::DecodeError err;
    bool hasQuestion;
    std::string qname;
    uint16_t qtype;
  };
  using DE = dns::DecodeError;
  const Bytes h1 = ozntest::header(0x1234, 0x0100, 1);
  const Bytes h11 = ozntest::header(0x1234, 0x0100, 1, 1);
  const Bytes h1ar = ozntest::header(0x1234, 0x0100, 1, 0, 0, 1);
  const Bytes h1ar2 = ozntest::header(0x1234, 0x0100, 1, 0, 0, 2);
  const Bytes h1anar = ozntest::header(0x1234, 0x0100, 1, 1, 0, 1);
  // 18 bytes, so whatever follows the question starts at offset 30.
  const Bytes q = cat({ozntest::wireName("example.qova."), typeClass(1)});
  const Bytes answer = record(Bytes{0xC0, 12}, 1, Bytes{1, 2, 3, 4}, 4);
  Bytes longName;
  for (int i = 0; i < 127; ++i)
    ozntest::append(longName, {1, 'a'});
  // Copied before the root byte is added below. 127 labels of two bytes make 254; with the root
  // longName has 255, the limit, and tooLong with one more label and its root has 257.
  Bytes tooLong = longName;
  ozntest::append(tooLong, {1, 'a', 0});
  longName.push_back(0);  // 255 bytes
  std::string longText;
  for (int i = 0; i < 127; ++i)
    longText += "a.";
  // Pointer errors depend on where the pointer lands. 0xC0 12 at offset 12 points to itself; after
  // the label 'a' it leads from 14 back to the start of the same name, which is refused as
  // PointerForward too. The record owner 0xC0 30 sits at offset 30 and so points to itself.
  // Missing records are an error once a question follows the header, but a bare header decodes
  // without one, even with counts of 1 or 2. In text, a dot inside a label gets a backslash, and
  // byte 0x7f becomes a backslash and 127, in decimal.
  const std::vector<Case> cases = {
      {"plain query", cat({h1, q}), DE::None, true, "example.qova.", 1},
      {"letter case kept", cat({h1, ozntest::wireName("ExAmple.QOVA."), typeClass(28)}), DE::None,
       true, "ExAmple.QOVA.", 28},
      {"root name", cat({h1, Bytes{0}, typeClass(2)}), DE::None, true, ".", 2},
      {"in-label dot and specials escaped",
       cat({h1, Bytes{5, 'a', '.', 'b', ' ', '\\', 4, 'q', 'o', 'v', 'a', 0}, typeClass(1)}),
       DE::None, true, "a\\.b\\ \\\\.qova.", 1},
      {"non-printable bytes as \\DDD", cat({h1, Bytes{3, 0, 0x7f, 0xff, 0}, typeClass(1)}),
       DE::None, true, "\\000\\127\\255.", 1},
      {"bare header with QDCOUNT 1", h1, DE::None, false, "", 0},
      {"bare header with every count at its limit", ozntest::header(0x1234, 0x0100, 1, 1, 1, 2),
       DE::None, false, "", 0},
      {"bare header with QDCOUNT 0", ozntest::header(0x1234, 0x0100, 0), DE::None, false, "", 0},
      {"ANCOUNT 1 and no answer record", cat({h11, q}), DE::MissingRecords, true, "example.qova.",
       1},
      {"NSCOUNT 1 and no authority record", cat({ozntest::header(0x1234, 0x0100, 1, 0, 1), q}),
       DE::MissingRecords, true, "example.qova.", 1},
      {"ARCOUNT 2 and no additional record", cat({h1ar2, q}), DE::MissingRecords, true,
       "example.qova.", 1},
      {"ARCOUNT 2 and only the OPT record", cat({h1ar2, q, ozntest::optRecord()}),
       DE::MissingRecords, true, "example.qova.", 1},
      {"ANCOUNT 1 and ARCOUNT 1, only the answer", cat({h1anar, q, answer}), DE::MissingRecords,
       true, "example.qova.", 1},
      {"QDCOUNT 2 and one question", cat({ozntest::header(0x1234, 0x0100, 2), q}),
       DE::MissingRecords, true, "example.qova.", 1},
      {"every counted record there",
       cat({ozntest::header(0x1234, 0x0100, 1, 1, 1, 2), q, answer, answer, answer,
            ozntest::optRecord()}),
       DE::None, true, "example.qova.", 1},
      {"trailing bytes ignored", cat({h1, q, Bytes{1, 2, 3}}), DE::None, true, "example.qova.", 1},
      {"OPT record", cat({h1ar, q, ozntest::optRecord()}), DE::None, true, "example.qova.", 1},
      {"answer owner compressed to the question",
       cat({h11, q, record(Bytes{0xC0, 12}, 1, Bytes{1, 2, 3, 4}, 4)}), DE::None, true,
       "example.qova.", 1},
      {"question pointing back into the header",
       cat({ozntest::header(0, 0, 1), Bytes{0xC0, 0}, typeClass(1)}), DE::None, true, ".", 1},
      {"255-byte name", cat({h1, longName, typeClass(1)}), DE::None, true, longText, 1},
      {"256-byte name", cat({h1, tooLong, typeClass(1)}), DE::NameTooLong, false, "", 0},
      {"pointer to itself", cat({h1, Bytes{0xC0, 12}, typeClass(1)}), DE::PointerForward, false, "",
       0},
      {"pointer loop", cat({h1, Bytes{1, 'a', 0xC0, 12}, typeClass(1)}), DE::PointerForward, false,
       "", 0},
      {"forward pointer", cat({h1, Bytes{0xC0, 14, 0}, typeClass(1)}), DE::PointerForward, false,
       "", 0},
      {"pointer past the end", cat({h1, Bytes{0xC0, 0xFF}, typeClass(1)}), DE::PointerPastEnd,
       false, "", 0},
      {"pointer cut in half", cat({h1, Bytes{0xC0}}), DE::Truncated, false, "", 0},
      {"label past the end", cat({h1, Bytes{5, 'a', 'b'}}), DE::Truncated, false, "", 0},
      {"name without its end", cat({h1, Bytes{1, 'a'}}), DE::Truncated, false, "", 0},
      {"missing class", cat({h1, ozntest::wireName("a."), Bytes{0, 1}}), DE::Truncated, false, "",
       0},
      {"label type 01", cat({h1, Bytes{0x41, 'a', 0}, typeClass(1)}), DE::BadLabelType, false, "",
       0},
      {"label type 10", cat({h1, Bytes{0x81, 'a', 0}, typeClass(1)}), DE::BadLabelType, false, "",
       0},
      {"answer cut mid-record", cat({h11, q, Bytes{0, 0, 1, 0}}), DE::Truncated, true,
       "example.qova.", 1},
      {"RDLENGTH past the end", cat({h11, q, record(Bytes{0}, 1, Bytes{1, 2}, 4)}),
       DE::RdataPastEnd, true, "example.qova.", 1},
      {"record owner loops", cat({h11, q, record(Bytes{0xC0, 30}, 1, Bytes{1, 2, 3, 4}, 4)}),
       DE::PointerForward, true, "example.qova.", 1},
      {"short header", Bytes(11, 0), DE::ShortHeader, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns::Message m;
    EXPECT_EQ(dns::decodeMessage(c.in, m), c.err);
    // A failure after the question must leave it readable, so hasQuestion can be true along with
    // an error.
    EXPECT_EQ(m.hasQuestion, c.hasQuestion);
    if (c.hasQuestion) {
      EXPECT_EQ(m.question.name.text(), c.qname);
      EXPECT_EQ(m.question.type, c.qtype);
      EXPECT_EQ(m.question.qclass, 1);
    }
  }
}

TEST(DNSMessage, DecodedWireNameIsUncompressed) {
  // The owner of the answer is a pointer; the question's wire form is what was sent.
  const Bytes msg = cat({ozntest::header(1, 0, 1), ozntest::wireName("Ab.qova."), typeClass(1)});
  dns::Message m;
  ASSERT_EQ(dns::decodeMessage(msg, m), dns::DecodeError::None);
  const auto w = m.question.name.wire();
  // Letter case must survive as well: the comparison is with the name as sent, capital A included.
  EXPECT_EQ(Bytes(w.begin(), w.end()), ozntest::wireName("Ab.qova."));
}

TEST(DNSMessage, QuestionFollowsPointerIntoEarlierName) {
  // The ID bytes have to be zero, because the question's pointer reads the one at offset 0 as the
  // root label. Byte 5 is the low byte of QDCOUNT, 1.
  Bytes msg = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Question: "a" then a pointer to the header's zero byte at offset 0 (the root).
  ozntest::append(msg, {1, 'a', 0xC0, 0x00});
  ozntest::append(msg, typeClass(1));
  dns::Message m;
  ASSERT_EQ(dns::decodeMessage(msg, m), dns::DecodeError::None);
  EXPECT_EQ(m.question.name.text(), "a.");
  // The wire form holds the resolved name: the two pointer bytes are replaced by the root they
  // lead to.
  const auto w = m.question.name.wire();
  EXPECT_EQ(Bytes(w.begin(), w.end()), (Bytes{1, 'a', 0}));
}

}  // namespace
