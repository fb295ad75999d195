/*
 * Has dns::Writer build whole messages in a caller's buffer and compares them with bytes put
 * together by hand; the parser in ozntest gives a second reading of many of them. Records are
 * added section by section, either in one call or as beginRecord, rdata calls and endRecord. The
 * adding calls are not checked one by one: finish returns the length or nothing, and error() then
 * holds the reason. The last tests cut a finished message in place to its header and question with
 * truncateToQuestion.
 */
#include "dns/writer.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/dns_wire.h"

namespace {

using ozntest::Bytes;

// Owners go to the writer in wire form, while names inside rdata are given as text. The capital E
// would reveal any change of case.
const Bytes kOwner = ozntest::wireName("Ex.qova.");

// The bytes of a reply with ID 0xABCD, flags 0x8400 and the given counts, no question.
Bytes head(uint16_t an, uint16_t ns = 0) {
  return ozntest::header(0xABCD, 0x8400, 0, an, ns, 0);
}

// Fixes class 1 and TTL 300, which the golden rows share unless they spell out their bytes. The
// caller states rdlen instead of having it computed, so a wrong RDLENGTH from the writer can't go
// unnoticed. After the owner come 2 + 2 + 4 + 2 = 10 bytes.
Bytes rrHead(const Bytes& owner, uint16_t type, uint16_t rdlen) {
  Bytes b = owner;
  ozntest::put16(b, type);
  ozntest::put16(b, 1);
  ozntest::put32(b, 300);
  ozntest::put16(b, rdlen);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    ozntest::append(out, p);
  return out;
}

// Sets what head() expects: ID 0xABCD, and QR (0x8000) with AA (0x0400) for flags 0x8400. The
// message is read from buf afterwards, so buf has to outlive the writer's use.
dns::Writer newWriter(std::span<uint8_t> buf) {
  dns::Writer w(buf);
  w.header.id = 0xABCD;
  w.header.qr = true;
  w.header.aa = true;
  return w;
}

// buf must be the buffer w was made with, since the writer returns only a length. An empty result
// means the writer failed, and w.error() tells why.
std::optional<Bytes> finish(dns::Writer& w, std::span<uint8_t> buf) {
  const auto n = w.finish();
  if (!n) return std::nullopt;
  return Bytes(buf.begin(), buf.begin() + static_cast<long>(*n));
}

TEST(DNSWriter, GoldenRecords) {
  struct Case {
    std::string name;
    std::function<void(dns::Writer&)> write;
    Bytes want;
  };
  const std::array<uint8_t, 4> v4 = {192, 0, 2, 1};
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 1;
  const std::string l63(63, 'x');
  // RDLENGTH counts names written out in full, without compression: ns1.Ex.com. takes 4 + 3 + 4 +
  // 1 = 12 bytes and Host.qova. 5 + 5 + 1 = 11. The root alone is one zero byte.
  const std::vector<Case> cases = {
      {"A", [&](dns::Writer& w) { w.addA(dns::Section::Answer, kOwner, 300, v4); },
       cat({head(1), rrHead(kOwner, 1, 4), Bytes{192, 0, 2, 1}})},
      {"AAAA", [&](dns::Writer& w) { w.addAAAA(dns::Section::Answer, kOwner, 300, v6); },
       cat({head(1), rrHead(kOwner, 28, 16), Bytes(v6.begin(), v6.end())})},
      {"NS",
       [&](dns::Writer& w) {
         w.addNameRecord(dns::Section::Answer, kOwner, dns::kTypeNS, 300, {"ns1.Ex.com.", {}});
       },
       cat({head(1), rrHead(kOwner, 2, 12), ozntest::wireName("ns1.Ex.com.")})},
      {"NS to the root",
       [&](dns::Writer& w) {
         w.addNameRecord(dns::Section::Answer, kOwner, dns::kTypeNS, 300, {".", {}});
       },
       cat({head(1), rrHead(kOwner, 2, 1), Bytes{0}})},
      {"NS with a 63-byte label",
       [&](dns::Writer& w) {
         w.addNameRecord(dns::Section::Answer, kOwner, dns::kTypeNS, 300, {l63, "."});
       },
       cat({head(1), rrHead(kOwner, 2, 65), ozntest::wireName(l63 + ".")})},
      {"PTR from two pieces",
       [&](dns::Writer& w) {
         w.addNameRecord(dns::Section::Answer, kOwner, dns::kTypePTR, 300, {"Host", ".qova."});
       },
       cat({head(1), rrHead(kOwner, 12, 11), ozntest::wireName("Host.qova.")})},
      {"TXT with two strings and escapes",
       [&](dns::Writer& w) {
         w.beginRecord(dns::Section::Answer, kOwner, dns::kTypeTXT, 300);
         // The escapes shrink to one byte each, so the string holds a " b A, 4 bytes. With both
         // length bytes, one of them for the empty string below, RDLENGTH is 5 + 1 = 6.
         w.rdCharString("a\\\"b\\065");
         w.rdCharString("");
         w.endRecord();
       },
       cat({head(1), rrHead(kOwner, 16, 6), Bytes{4, 'a', '"', 'b', 'A', 0}})},
      {"TXT decimal modulo 256 and a lone final backslash",
       [&](dns::Writer& w) {
         w.beginRecord(dns::Section::Answer, kOwner, dns::kTypeTXT, 300);
         // \256 wraps to byte 0, and the final backslash has nothing to escape and adds no byte.
         // That leaves two bytes after the length byte.
         w.rdCharString("\\256x\\");
         w.endRecord();
       },
       cat({head(1), rrHead(kOwner, 16, 3), Bytes{2, 0, 'x'}})},
      {"TXT of class CH",
       [&](dns::Writer& w) {
         w.beginRecord(dns::Section::Answer, kOwner, dns::kTypeTXT, 0, dns::kClassCH);
         w.rdCharString("ns1");
         w.endRecord();
       },
       [] {
         Bytes b = cat({head(1), kOwner});
         // Written byte by byte because rrHead is tied to class 1 and TTL 300: type 16, class 3, a
         // TTL of 0, RDLENGTH 4, then the string.
         ozntest::append(b, {0, 16, 0, 3, 0, 0, 0, 0, 0, 4, 3, 'n', 's', '1'});
         return b;
       }()},
      {"SOA in authority",
       [&](dns::Writer& w) {
         w.addSOA(dns::Section::Authority, ozntest::wireName("qova."), 300,
                  dns::SoaData{"ns1.qova.", "hostmaster.qova.", 0x01020304, 3600, 600, 86400, 300});
       },
       [] {
         // RDLENGTH 47 is 10 bytes for the first name, 17 for the second and 5 * 4 = 20 for the
         // numbers.
         Bytes b = cat({head(0, 1), rrHead(ozntest::wireName("qova."), 6, 47),
                        ozntest::wireName("ns1.qova."), ozntest::wireName("hostmaster.qova.")});
         for (const uint32_t v : {0x01020304u, 3600u, 600u, 86400u, 300u})
           ozntest::put32(b, v);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 1024> buf{};
    auto w = newWriter(buf);
    c.write(w);
    const auto got = finish(w, buf);
    ASSERT_TRUE(got.has_value()) << static_cast<int>(w.error());
    EXPECT_EQ(*got, c.want);
    // The independent parser reads back exactly what was written.
    EXPECT_TRUE(ozntest::parseReply(*got).ok);
  }
}

TEST(DNSWriter, HeaderAndQuestion) {
  std::array<uint8_t, 512> buf{};
  dns::Writer w(buf);
  w.header.id = 0x0102;
  w.header.qr = true;
  w.header.opcode = 4;
  w.header.aa = true;
  w.header.rd = true;
  w.header.cd = true;
  w.header.rcode = dns::kRcodeNXDomain;
  w.question(ozntest::wireName("a.qova."), 1, 3);
  const auto got = finish(w, buf);
  ASSERT_TRUE(got);
  // 0xA513 is QR 0x8000, opcode 4 shifted left by 11 = 0x2000, AA 0x0400, RD 0x0100, CD 0x0010 and
  // rcode 3. Each field set above thus shows in its own bits.
  EXPECT_EQ(*got, cat({ozntest::header(0x0102, 0xA513, 1), ozntest::wireName("a.qova."),
                       Bytes{0, 1, 0, 3}}));
}

TEST(DNSWriter, Unencodable) {
  struct Case {
    std::string name;
    std::function<void(dns::Writer&)> write;
    dns::EncodeError want;
  };
  const std::string l63(63, 'x');
  const std::string name255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y') + ".";
  const std::string name256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y') + ".";
  // The returned function holds its own copy of the target, because it runs long after this call
  // and its argument are gone.
  auto ns = [](std::string target) {
    return [target](dns::Writer& w) {
      w.addNameRecord(dns::Section::Answer, kOwner, dns::kTypeNS, 300, {target, {}});
    };
  };
  auto txt = [](std::string s) {
    return [s](dns::Writer& w) {
      w.beginRecord(dns::Section::Answer, kOwner, dns::kTypeTXT, 300);
      w.rdCharString(s);
      w.endRecord();
    };
  };
  // Limits apply to decoded bytes, not to the text: 254 letters and \065 make 255 and fit the
  // length byte, though the text has 258 characters. 255 letters and an escaped backslash make 256
  // and fail.
  const std::vector<Case> cases = {
      {"255-byte target", ns(name255), dns::EncodeError::None},
      {"256-byte target", ns(name256), dns::EncodeError::NameTooLong},
      {"64-byte label", ns(l63 + "x."), dns::EncodeError::LabelTooLong},
      {"empty label", ns("a..b."), dns::EncodeError::EmptyLabel},
      {"target not fully qualified", ns("a"), dns::EncodeError::NotFqdn},
      {"255-byte TXT string", txt(std::string(255, 't')), dns::EncodeError::None},
      {"256-byte TXT string", txt(std::string(256, 't')), dns::EncodeError::TxtTooLong},
      {"255 bytes through escapes", txt(std::string(254, 't') + "\\065"), dns::EncodeError::None},
      {"256 bytes through escapes", txt(std::string(255, 't') + "\\\\"),
       dns::EncodeError::TxtTooLong},
      {"answer after authority",
       [](dns::Writer& w) {
         // Sections follow one another in the message, so an answer can't be added once authority
         // has begun. The first record is valid by itself, yet the whole message is refused.
         w.addA(dns::Section::Authority, kOwner, 300, std::array<uint8_t, 4>{});
         w.addA(dns::Section::Answer, kOwner, 300, std::array<uint8_t, 4>{});
       },
       dns::EncodeError::Sequence},
      {"record left open",
       [](dns::Writer& w) { w.beginRecord(dns::Section::Answer, kOwner, 1, 1); },
       dns::EncodeError::Sequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 2048> buf{};
    auto w = newWriter(buf);
    c.write(w);
    // Has to come before error() is read, as a record that was never closed can only be recognised
    // at the end.
    const auto got = w.finish();
    EXPECT_EQ(got.has_value(), c.want == dns::EncodeError::None);
    EXPECT_EQ(w.error(), c.want);
  }
}

TEST(DNSWriter, MessageLimit65535) {
  // Header 12 + root owner 1 + fixed record part 10: rdata of 65512 fills 65535 exactly.
  std::vector<uint8_t> buf(70000);
  const std::vector<uint8_t> rdata(65512, 0xAA);
  // The buffer has 70000 bytes, so the run with one extra byte must fail on the message limit and
  // not for lack of space.
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    dns::Writer w(buf);
    w.beginRecord(dns::Section::Answer, Bytes{0}, 99, 300);
    w.rdBytes(std::span(rdata.data(), rdata.size()));
    if (extra) w.rdBytes(Bytes{1});
    w.endRecord();
    const auto n = w.finish();
    if (extra) {
      EXPECT_FALSE(n);
      EXPECT_EQ(w.error(), dns::EncodeError::Overflow);
    } else {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 65535u);
      // Rdata begins at 12 + 1 + 10 = 23, with RDLENGTH in the two bytes before it.
      EXPECT_EQ(buf[23], 0xAA);
      EXPECT_EQ(buf[21], 0xFF);  // RDLENGTH 65512 = 0xFFE8
      EXPECT_EQ(buf[22], 0xE8);
    }
  }
}

TEST(DNSWriter, SmallBufferFailsInsteadOfOverrunning) {
  std::array<uint8_t, 20> buf{};
  // The writer sees 16 of the 20 bytes, while the message needs 12 + 9 + 10 + 4 = 35. buf[16] is
  // the first byte beyond its span and must keep its zero.
  dns::Writer w(std::span(buf.data(), 16));
  w.addA(dns::Section::Answer, kOwner, 300, std::array<uint8_t, 4>{});
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(w.error(), dns::EncodeError::Overflow);
  EXPECT_EQ(buf[16], 0);
  std::array<uint8_t, 8> tiny{};
  // Eight bytes can't hold the 12-byte header, so even a message without records fails.
  dns::Writer t(tiny);
  EXPECT_FALSE(t.finish());
}

TEST(DNSWriter, CountsBySection) {
  std::array<uint8_t, 512> buf{};
  auto w = newWriter(buf);
  const std::array<uint8_t, 4> ip = {1, 2, 3, 4};
  w.addA(dns::Section::Answer, kOwner, 300, ip);
  w.addA(dns::Section::Answer, kOwner, 300, ip);
  w.addA(dns::Section::Authority, kOwner, 300, ip);
  // Counts can be read before finish. The two identical answers count as two, since the writer
  // does not merge repeated records.
  EXPECT_EQ(w.count(dns::Section::Answer), 2);
  EXPECT_EQ(w.count(dns::Section::Authority), 1);
  const auto got = finish(w, buf);
  ASSERT_TRUE(got);
  const auto p = ozntest::parseReply(*got);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(ozntest::texts(p.answer),
            (std::vector<std::string>{"Ex.qova. A 300 1.2.3.4", "Ex.qova. A 300 1.2.3.4"}));
  EXPECT_EQ(ozntest::texts(p.authority), (std::vector<std::string>{"Ex.qova. A 300 1.2.3.4"}));
}

TEST(DNSWriter, TruncateToQuestion) {
  const Bytes q = cat({ozntest::wireName("Big.qova."), Bytes{0, 16, 0, 1}});
  const Bytes txt = cat({rrHead(ozntest::wireName("Big.qova."), 16, 4), Bytes{3, 'a', 'b', 'c'}});
  struct Case {
    std::string name;
    Bytes in;
    std::optional<Bytes> want;
  };
  // The question's name is stepped over, not resolved: in the pointer row, 0xC0 12 leads back to
  // the start of the same name, so following it would never end. The pointer closes the name, and
  // type and class come right after. A question that is incomplete, or a label byte of 0x40, gives
  // no result.
  const std::vector<Case> cases = {
      // Flags 0x8500 (QR, AA, RD) keep their bits and gain TC (0x0200).
      {"answer, authority and additional records go",
       cat({ozntest::header(0x4242, 0x8500, 1, 1, 1, 1), q, txt, txt, txt}),
       cat({ozntest::header(0x4242, 0x8700, 1), q})},
      {"rcode kept", cat({ozntest::header(7, 0x8403, 1, 0, 1), q, txt}),
       cat({ozntest::header(7, 0x8603, 1), q})},
      {"no question: the header alone", ozntest::header(9, 0x8001, 0, 2),
       ozntest::header(9, 0x8201, 0)},
      {"already truncated", cat({ozntest::header(1, 0x8600, 1), q}),
       cat({ozntest::header(1, 0x8600, 1), q})},
      {"root question", cat({ozntest::header(2, 0x8000, 1, 1), Bytes{0, 0, 6, 0, 1}, txt}),
       cat({ozntest::header(2, 0x8200, 1), Bytes{0, 0, 6, 0, 1}})},
      {"question name ending in a pointer",
       cat({ozntest::header(3, 0x8000, 1), Bytes{1, 'a', 0xC0, 12, 0, 1, 0, 1}, txt}),
       cat({ozntest::header(3, 0x8200, 1), Bytes{1, 'a', 0xC0, 12, 0, 1, 0, 1}})},
      {"shorter than a header", Bytes(11, 0), std::nullopt},
      {"question cut in its name", cat({ozntest::header(4, 0x8000, 1), Bytes{3, 'B', 'i'}}),
       std::nullopt},
      {"question cut in its type", cat({ozntest::header(4, 0x8000, 1), Bytes{0, 0, 16, 0}}),
       std::nullopt},
      {"reserved label type", cat({ozntest::header(4, 0x8000, 1), Bytes{0x40, 0, 1, 0, 1}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut edits the header in place, so it works on a copy of the row's bytes.
    Bytes buf = c.in;
    const auto n = dns::truncateToQuestion(buf);
    ASSERT_EQ(n.has_value(), c.want.has_value());
    if (!n) continue;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)), *c.want);
  }
}

TEST(DNSWriter, TruncatedFormOfAWriterReply) {
  // A reply as the answering code makes it, at the largest size: what is left parses as a reply
  // with TC set, the question echoed and no records.
  // 12 header + 13 question + 19 record head + 260 strings of 1 + 250 + one of 1 + 226.
  std::vector<uint8_t> buf(dns::kMaxMessage);
  auto w = newWriter(buf);
  w.question(kOwner, dns::kTypeTXT, 1);
  w.beginRecord(dns::Section::Answer, kOwner, dns::kTypeTXT, 300);
  // The strings take 260 * 251 + 227 = 65487 bytes. With the 44 bytes before them that makes
  // 65531, four short of the largest message.
  for (int i = 0; i < 260; ++i)
    w.rdCharString(std::string(250, 'z'));
  w.rdCharString(std::string(226, 'z'));
  w.endRecord();
  const auto n = w.finish();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65531u);  // too big for one datagram over IPv4 or IPv6
  // Only the finished bytes are passed, not the spare end of the buffer.
  const auto t = dns::truncateToQuestion(std::span(buf.data(), *n));
  ASSERT_TRUE(t);
  const auto p = ozntest::parseReply(std::span(buf.data(), *t));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.id, 0xABCD);
  EXPECT_TRUE(p.tc());
  EXPECT_TRUE(p.aa());
  EXPECT_EQ(p.question, "Ex.qova. TXT 1");
  EXPECT_TRUE(p.answer.empty());
  // Header, the 9-byte owner as the question's name, and 4 bytes of type and class: 25 in total.
  EXPECT_EQ(*t, 12 + kOwner.size() + 4);
}

}  // namespace
