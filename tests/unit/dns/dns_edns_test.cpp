// The EDNS side of the codec: the OPT facts decodeMessage finds in a query (the query shapes of
// RFC 8906 §8 and the malformed ones around them) and the OPT records the writer makes.
#include "dns/message.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns/writer.h"
#include "tests/support/dns_wire.h"

namespace {

using ozntest::Bytes;
using CS = dns::CookieShape;
using Sec = dns::Section;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    ozntest::append(out, p);
  return out;
}

// Lays out code, data length and data. The length is the true size, so options that lie about it
// are spelled out as raw bytes in the cases.
Bytes option(uint16_t code, const Bytes& data) {
  Bytes b;
  ozntest::put16(b, code);
  ozntest::put16(b, static_cast<uint16_t>(data.size()));
  ozntest::append(b, data);
  return b;
}

// Neighbouring bytes differ, so a slice taken at the wrong offset compares unequal. The value
// wraps to 0 after 96 bytes (0xA0 + 96 = 0x100).
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

// An OPT record as a client sends it; rdata holds the options as raw bytes, so that they may lie.
struct Opt {
  // Sent in the CLASS field, which an OPT record reuses for the UDP payload size; ext, version and
  // flags together fill the TTL field.
  uint16_t udp = 4096;
  uint8_t ext = 0;
  uint8_t version = 0;
  uint16_t flags = 0;
  Bytes rdata{};
  // Raw bytes rather than a name, so that a case can use a compression pointer as the owner. The
  // single 0 is the root.
  Bytes owner = {0};
};

// RDLENGTH is computed from rdata and so fits the record; the lies stay inside the options. A
// record with a false RDLENGTH has to be written out byte by byte.
Bytes opt(const Opt& o) {
  Bytes b = o.owner;
  ozntest::put16(b, dns::kTypeOPT);
  ozntest::put16(b, o.udp);
  b.push_back(o.ext);
  b.push_back(o.version);
  ozntest::put16(b, o.flags);
  ozntest::put16(b, static_cast<uint16_t>(o.rdata.size()));
  ozntest::append(b, o.rdata);
  return b;
}

// 14 bytes long: it fills offsets 12 to 25 of a message, with the root byte at 25. The pointer
// cases depend on these offsets.
const Bytes kQName = ozntest::wireName("example.qova.");

// A query for example.qova. SOA with the given records in its three sections.
Bytes query(const std::vector<Bytes>& an, const std::vector<Bytes>& ns,
            const std::vector<Bytes>& ar, uint16_t flags = 0) {
  // The counts are the list sizes, so an entry that holds a broken record is still counted and the
  // decoder is made to read it.
  Bytes b = ozntest::header(0x2B2B, flags, 1, static_cast<uint16_t>(an.size()),
                            static_cast<uint16_t>(ns.size()), static_cast<uint16_t>(ar.size()));
  ozntest::append(b, kQName);
  ozntest::put16(b, dns::kTypeSOA);
  ozntest::put16(b, dns::kClassIN);
  for (const auto* section : {&an, &ns, &ar})
    for (const auto& r : *section)
      ozntest::append(b, r);
  return b;
}

Bytes withOpt(const Opt& o, uint16_t flags = 0) {
  return query({}, {}, {opt(o)}, flags);
}

// The facts of the first OPT record, as a test expects them.
struct Want {
  // The defaults mirror those of Opt, so a case names just the facts in which it differs from a
  // plain OPT record.
  uint32_t count = 1;
  Sec section = Sec::Additional;
  bool rootOwner = true;
  uint16_t udpSize = 4096;
  uint8_t ext = 0;
  uint8_t version = 0;
  uint16_t flags = 0;
  std::vector<std::pair<uint16_t, size_t>> options{};  // code and data length, as iterated
  bool wellFormed = true;
  bool nsid = false;
  CS cookie = CS::Absent;
  size_t serverCookie = 0;
};

void expectFacts(const dns::Edns& e, const Want& w) {
  EXPECT_EQ(e.count, w.count);
  EXPECT_EQ(e.present(), w.count > 0);
  EXPECT_EQ(e.section, w.section);
  EXPECT_EQ(e.rootOwner, w.rootOwner);
  EXPECT_EQ(e.udpSize, w.udpSize);
  EXPECT_EQ(e.extendedRcode, w.ext);
  EXPECT_EQ(e.version, w.version);
  EXPECT_EQ(e.flags, w.flags);
  EXPECT_EQ(e.dnssecOK(), (w.flags & dns::kEdnsFlagDO) != 0);
  std::vector<std::pair<uint16_t, size_t>> got;
  // Iteration must stop before the first option that does not fit, so got holds the sound options
  // in front of it, while optionsWellFormed turns false.
  for (const auto& o : e.options())
    got.emplace_back(o.code, o.data.size());
  EXPECT_EQ(got, w.options);
  EXPECT_EQ(e.optionsWellFormed, w.wellFormed);
  EXPECT_EQ(e.nsid, w.nsid);
  EXPECT_EQ(e.cookie.shape, w.cookie);
  // For Absent and Malformed both parts must be empty, so a caller cannot pick up half a cookie.
  const bool hasClient = w.cookie == CS::ClientOnly || w.cookie == CS::WithServer;
  EXPECT_EQ(e.cookie.client.size(), hasClient ? dns::kClientCookieSize : 0);
  EXPECT_EQ(e.cookie.server.size(), w.serverCookie);
}

TEST(EDNS, QueryShapes) {
  struct Case {
    std::string name;
    Bytes in;
    Want want;
    dns::DecodeError err = dns::DecodeError::None;
    bool cd = false;
  };
  const Bytes cookie8 = counting(8);
  const Bytes ecs = {0, 1, 0, 0};  // family 1, source and scope prefix 0, no address
  const Opt edns;
  // What Edns must hold when no OPT record was accepted: the zeros and false replace Want's
  // defaults, which describe a record.
  const Want none{.count = 0, .rootOwner = false, .udpSize = 0};
  // Of several OPT records the first in message order supplies the facts and the rest raise count:
  // with UDP size 1400 in the answer section and 4096 in the additional, count is 2 and udpSize
  // 1400. COOKIE options follow the same rule, even when the first is malformed. The rdata {0, 10,
  // 0, 10, 1, 2, 3} claims 10 data bytes and has 3, so no option is listed, yet decoding as a
  // whole succeeds. Owner pointer 0xC0 12 leads to the question name, 0xC0 25 to its closing root
  // byte, and just the latter counts as root.
  const std::vector<Case> cases = {
      // RFC 8906 §8.1 and §8.2, in the order of that list.
      {"plain", query({}, {}, {}), none},
      {"edns", withOpt(edns), {}},
      {"edns1", withOpt({.version = 1}), {.version = 1}},
      {"edns@512",
       withOpt({.udp = 512, .flags = dns::kEdnsFlagDO}),
       {.udpSize = 512, .flags = dns::kEdnsFlagDO}},
      {"ednsopt: an unknown option", withOpt({.rdata = option(100, {})}), {.options = {{100, 0}}}},
      {"edns1opt",
       withOpt({.version = 1, .rdata = option(100, {})}),
       {.version = 1, .options = {{100, 0}}}},
      {"ednsflags: an unknown flag", withOpt({.flags = 0x0080}), {.flags = 0x0080}},
      {"optlist: NSID, ECS, EXPIRE, COOKIE",
       withOpt({.rdata = cat({option(3, {}), option(8, ecs), option(9, {}), option(10, cookie8)})}),
       {.options = {{3, 0}, {8, 4}, {9, 0}, {10, 8}}, .nsid = true, .cookie = CS::ClientOnly}},
      {"do", withOpt({.flags = dns::kEdnsFlagDO}), {.flags = dns::kEdnsFlagDO}},
      {"docd",
       withOpt({.flags = dns::kEdnsFlagDO}, ozntest::kFlagCD),
       {.flags = dns::kEdnsFlagDO},
       dns::DecodeError::None,
       true},
      {"nsid", withOpt({.rdata = option(3, {})}), {.options = {{3, 0}}, .nsid = true}},
      {"cookie with a server cookie",
       withOpt({.rdata = option(10, counting(24))}),
       {.options = {{10, 24}}, .cookie = CS::WithServer, .serverCookie = 16}},
      // Around those: what the header and the fields may carry.
      {"every flag bit and an extended rcode",
       withOpt({.udp = 0, .ext = 0xFE, .version = 0xFF, .flags = 0xFFFF}),
       {.udpSize = 0, .ext = 0xFE, .version = 0xFF, .flags = 0xFFFF}},
      {"NSID with content (a query's is ignored)",
       withOpt({.rdata = option(3, {'x', 'y'})}),
       {.options = {{3, 2}}, .nsid = true}},
      {"two COOKIE options: the first counts",
       withOpt({.rdata = cat({option(10, cookie8), option(10, counting(3))})}),
       {.options = {{10, 8}, {10, 3}}, .cookie = CS::ClientOnly}},
      {"a malformed COOKIE before a good one",
       withOpt({.rdata = cat({option(10, counting(3)), option(10, cookie8)})}),
       {.options = {{10, 3}, {10, 8}}, .cookie = CS::Malformed}},
      // Placement and number.
      {"two OPT records",
       query({}, {}, {opt({.udp = 1232}), opt({.udp = 512, .version = 1})}),
       {.count = 2, .udpSize = 1232}},
      {"OPT in the answer section", query({opt(edns)}, {}, {}), {.section = Sec::Answer}},
      {"OPT in the authority section", query({}, {opt(edns)}, {}), {.section = Sec::Authority}},
      {"OPT in the answer section and the additional",
       query({opt({.udp = 1400})}, {}, {opt(edns)}),
       {.count = 2, .section = Sec::Answer, .udpSize = 1400}},
      {"non-root owner", withOpt({.owner = ozntest::wireName("a.")}), {.rootOwner = false}},
      {"owner pointing at the question name", withOpt({.owner = {0xC0, 12}}), {.rootOwner = false}},
      // The question name's last byte, at offset 12 + 14 - 1, is the root.
      {"owner pointing at a root", withOpt({.owner = {0xC0, 25}}), {}},
      // Options that do not fit.
      {"option data past the end",
       withOpt({.rdata = {0, 10, 0, 10, 1, 2, 3}}),
       {.wellFormed = false}},
      {"option head cut short",
       withOpt({.rdata = cat({option(3, {}), Bytes{0, 10}})}),
       {.options = {{3, 0}}, .wellFormed = false, .nsid = true}},
      {"one stray byte", withOpt({.rdata = {0}}), {.wellFormed = false}},
      {"COOKIE cut short",
       withOpt({.rdata = cat({option(100, {7}), Bytes{0, 10, 0, 8, 1, 2}})}),
       {.options = {{100, 1}}, .wellFormed = false}},
      // An OPT record before a decoding failure is still reported.
      {"OPT then a record cut short",
       query({}, {}, {opt({.udp = 1232}), Bytes{0, 0, 1}}),
       {.udpSize = 1232},
       dns::DecodeError::Truncated},
      {"OPT with RDLENGTH past the end", query({}, {}, {Bytes{0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 9}}),
       none, dns::DecodeError::RdataPastEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns::Message m;
    // The expected result may be an error, and the facts below are checked all the same: an OPT
    // record read before the bad one stays in m.
    ASSERT_EQ(dns::decodeMessage(c.in, m), c.err);
    EXPECT_EQ(m.header.cd, c.cd);
    expectFacts(m.edns, c.want);
  }
}

// A cookie is 8 client bytes, alone or followed by 8 to 32 server bytes, so the valid lengths are
// 8 and 16 to 40. The table puts 7, 9, 15 and 41 just outside those limits.
TEST(EDNS, CookieLengths) {
  struct Case {
    size_t size;
    CS shape;
  };
  const std::vector<Case> cases = {
      {0, CS::Malformed},   {1, CS::Malformed},  {7, CS::Malformed},   {8, CS::ClientOnly},
      {9, CS::Malformed},   {15, CS::Malformed}, {16, CS::WithServer}, {24, CS::WithServer},
      {40, CS::WithServer}, {41, CS::Malformed}, {255, CS::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes data = counting(c.size);
    const Bytes in = withOpt({.rdata = option(dns::kOptionCookie, data)});
    dns::Message m;
    ASSERT_EQ(dns::decodeMessage(in, m), dns::DecodeError::None);
    const auto& k = m.edns.cookie;
    EXPECT_EQ(k.shape, c.shape);
    // Lengths alone would miss a split at the wrong place, so the bytes are compared: of 24, the
    // first 8 are the client's and the other 16 the server's.
    if (c.shape == CS::ClientOnly || c.shape == CS::WithServer) {
      EXPECT_EQ(Bytes(k.client.begin(), k.client.end()), Bytes(data.begin(), data.begin() + 8));
      EXPECT_EQ(Bytes(k.server.begin(), k.server.end()), Bytes(data.begin() + 8, data.end()));
    } else {
      EXPECT_TRUE(k.client.empty());
      EXPECT_TRUE(k.server.empty());
    }
  }
}

TEST(EDNS, OptionsViewReadsInPlace) {
  // The message needs a name of its own: option data points into it, so a temporary would leave
  // the view dangling.
  const Bytes in = withOpt({.rdata = cat({option(3, {}), option(0xFFFF, {1, 2, 3})})});
  dns::Message m;
  ASSERT_EQ(dns::decodeMessage(in, m), dns::DecodeError::None);
  auto it = m.edns.options().begin();
  ASSERT_NE(it, m.edns.options().end());
  EXPECT_EQ(it->code, dns::kOptionNSID);
  EXPECT_TRUE(it->data.empty());
  ++it;
  ASSERT_NE(it, m.edns.options().end());
  EXPECT_EQ(it->code, 0xFFFF);
  // The data is the message's own bytes, its last three.
  EXPECT_EQ(it->data.data(), in.data() + in.size() - 3);
  EXPECT_EQ(it->data.size(), 3u);
  EXPECT_EQ(++it, m.edns.options().end());
  // A default-made view must be iterable too and hold nothing.
  EXPECT_EQ(dns::EdnsOptions().begin(), dns::EdnsOptions().end());
}

// The 12-bit code is cut into its low four bits for the header and the upper eight for the OPT
// record. BADCOOKIE is 23 = 1 * 16 + 7, giving extended 1 and header 7; 4095 = 255 * 16 + 15 is
// the largest that fits.
TEST(EDNS, SplitRcode) {
  struct Case {
    uint16_t rcode;
    uint8_t header, extended;
  };
  const std::vector<Case> cases = {
      {dns::kRcodeNoError, 0, 0}, {dns::kRcodeRefused, 5, 0},   {15, 15, 0},
      {dns::kRcodeBadVers, 0, 1}, {dns::kRcodeBadCookie, 7, 1}, {4095, 15, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcode);
    const auto s = dns::splitRcode(c.rcode);
    EXPECT_EQ(s.header, c.header);
    EXPECT_EQ(s.extended, c.extended);
  }
}

// The bytes of an OPT record as a reply carries it: root owner, TTL from its three parts.
Bytes optWire(uint16_t udp, uint32_t ttl, const Bytes& rdata) {
  // ttl packs extended rcode, version and flags from the top byte down: 0x01000000 is extended
  // rcode 1, 0x00008000 the DO bit.
  Bytes b = {0};
  ozntest::put16(b, dns::kTypeOPT);
  ozntest::put16(b, udp);
  ozntest::put32(b, ttl);
  ozntest::put16(b, static_cast<uint16_t>(rdata.size()));
  ozntest::append(b, rdata);
  return b;
}

// Builds replies with Writer and compares them byte for byte with hand-made ones, since a round
// trip alone would not notice an error that writer and decoder share.
TEST(EDNS, WrittenOPTGolden) {
  struct Case {
    std::string name;
    std::function<void(dns::Writer&)> write;
    Bytes want;
  };
  const Bytes cookie = counting(24);
  const std::string nsid = "ns1.example";
  const Bytes nsidBytes(nsid.begin(), nsid.end());
  const Bytes q = cat({kQName, Bytes{0, 6, 0, 1}});
  const std::vector<Case> cases = {
      {"no options", [](dns::Writer& w) { w.addOPT({.udpSize = 1232}); },
       cat({ozntest::header(0xABCD, 0x8400, 1, 0, 0, 1), q,
            Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}})},
      {"DO copied", [](dns::Writer& w) { w.addOPT({.udpSize = 4096, .flags = dns::kEdnsFlagDO}); },
       cat({ozntest::header(0xABCD, 0x8400, 1, 0, 0, 1), q, optWire(4096, 0x00008000, {})})},
      {"BADVERS",
       [](dns::Writer& w) {
         const auto rc = dns::splitRcode(dns::kRcodeBadVers);
         w.header.rcode = rc.header;
         w.addOPT({.udpSize = 1232, .extendedRcode = rc.extended});
       },
       cat({ozntest::header(0xABCD, 0x8400, 1, 0, 0, 1), q, optWire(1232, 0x01000000, {})})},
      {"BADCOOKIE with a cookie",
       [&](dns::Writer& w) {
         // The rcode is set after the question was written and must still reach the finished
         // header: 0x8400 becomes 0x8407, and the upper part, 1, goes into the OPT record.
         const auto rc = dns::splitRcode(dns::kRcodeBadCookie);
         w.header.rcode = rc.header;
         w.addOPT({.udpSize = 1232, .extendedRcode = rc.extended, .cookie = cookie});
       },
       cat({ozntest::header(0xABCD, 0x8407, 1, 0, 0, 1), q,
            optWire(1232, 0x01000000, option(10, cookie))})},
      {"NSID text", [&](dns::Writer& w) { w.addOPT({.udpSize = 1232, .nsid = nsid}); },
       cat({ozntest::header(0xABCD, 0x8400, 1, 0, 0, 1), q,
            optWire(1232, 0, option(3, nsidBytes))})},
      {"NSID then COOKIE, DO",
       [&](dns::Writer& w) {
         w.addOPT({.udpSize = 512, .flags = dns::kEdnsFlagDO, .nsid = nsid, .cookie = cookie});
       },
       cat({ozntest::header(0xABCD, 0x8400, 1, 0, 0, 1), q,
            optWire(512, 0x8000, cat({option(3, nsidBytes), option(10, cookie)}))})},
      {"other options by hand",
       [](dns::Writer& w) {
         // beginOPT leaves the record open for further options, and endRecord closes it. RDLENGTH
         // must cover both kinds: 5 bytes for the NSID option, 4 for the empty one and 6 for the
         // last, 15 in total.
         w.beginOPT({.udpSize = 1232, .nsid = "a"});
         w.ednsOption(100, {});
         w.ednsOption(0xFFFF, Bytes{1, 2});
         w.endRecord();
       },
       cat({ozntest::header(0xABCD, 0x8400, 1, 0, 0, 1), q,
            optWire(1232, 0, cat({option(3, {'a'}), option(100, {}), option(0xFFFF, {1, 2})}))})},
      {"after an answer and glue",
       [](dns::Writer& w) {
         const std::array<uint8_t, 4> ip = {192, 0, 2, 1};
         w.addA(Sec::Answer, kQName, 300, ip);
         w.addA(Sec::Additional, kQName, 300, ip);
         w.addOPT({.udpSize = 1232});
       },
       [&] {
         Bytes a = kQName;
         // Type A, class IN, TTL 0x012C = 300, four bytes of address. The owner is written in
         // full, not as a pointer to the question's name.
         ozntest::append(a, {0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 192, 0, 2, 1});
         return cat({ozntest::header(0xABCD, 0x8400, 1, 1, 0, 2), q, a, a, optWire(1232, 0, {})});
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 512> buf{};
    dns::Writer w(buf);
    w.header.id = 0xABCD;
    w.header.qr = true;
    w.header.aa = true;
    w.question(kQName, dns::kTypeSOA, dns::kClassIN);
    c.write(w);
    const auto n = w.finish();
    ASSERT_TRUE(n) << static_cast<int>(w.error());
    const Bytes got(buf.begin(), buf.begin() + static_cast<long>(*n));
    EXPECT_EQ(got, c.want);
    // Read back: one OPT record in the additional section, as written.
    dns::Message m;
    ASSERT_EQ(dns::decodeMessage(got, m), dns::DecodeError::None);
    EXPECT_EQ(m.edns.count, 1u);
    EXPECT_EQ(m.edns.section, Sec::Additional);
    EXPECT_TRUE(m.edns.rootOwner);
    EXPECT_TRUE(m.edns.optionsWellFormed);
  }
}

TEST(EDNS, WriterOPTFailures) {
  struct Case {
    std::string name;
    std::function<void(dns::Writer&)> write;
    size_t bufSize;
    dns::EncodeError want;
  };
  const std::array<uint8_t, 4> ip = {192, 0, 2, 1};
  // 65536 bytes, one more than a 16-bit option length can state.
  const std::string big(0x10000, 'n');
  // No question is written here. A header takes 12 bytes and an OPT record without options 11
  // (owner 1, type 2, class 2, TTL 4, RDLENGTH 2), so 23 bytes are just enough. The NSID "ab"
  // needs 4 + 2 more and gets 5. For the oversized NSID the buffer of 131072 bytes has room; the
  // length field is what overflows.
  const std::vector<Case> cases = {
      {"fits exactly", [](dns::Writer& w) { w.addOPT({.udpSize = 1232}); }, 12 + 11,
       dns::EncodeError::None},
      {"a byte short", [](dns::Writer& w) { w.addOPT({.udpSize = 1232}); }, 12 + 10,
       dns::EncodeError::Overflow},
      {"NSID a byte short", [](dns::Writer& w) { w.addOPT({.udpSize = 1232, .nsid = "ab"}); },
       12 + 11 + 5, dns::EncodeError::Overflow},
      {"NSID over 65535 bytes", [&](dns::Writer& w) { w.addOPT({.udpSize = 1232, .nsid = big}); },
       0x20000, dns::EncodeError::Overflow},
      {"an answer after the OPT",
       [&](dns::Writer& w) {
         // Sections must be written in message order, and the OPT record has already opened the
         // additional one.
         w.addOPT({.udpSize = 1232});
         w.addA(Sec::Answer, kQName, 300, ip);
       },
       512, dns::EncodeError::Sequence},
      {"an option outside an OPT record", [](dns::Writer& w) { w.ednsOption(100, {}); }, 512,
       dns::EncodeError::Sequence},
      {"OPT left open", [](dns::Writer& w) { w.beginOPT({.udpSize = 1232}); }, 512,
       dns::EncodeError::Sequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(c.bufSize);
    dns::Writer w(buf);
    c.write(w);
    // finish has to run before error() is read: an OPT record left open can be noticed there at
    // the earliest.
    EXPECT_EQ(w.finish().has_value(), c.want == dns::EncodeError::None);
    EXPECT_EQ(w.error(), c.want);
  }
}

// What the writer makes and what decodeMessage reads back agree on every field.
TEST(EDNS, WrittenOPTDecodesToItsFields) {
  const Bytes cookie = counting(40);
  const std::vector<dns::OptData> cases = {
      {.udpSize = 512},
      {.udpSize = 65535, .extendedRcode = 0xFF, .version = 0xFF, .flags = 0xFFFF},
      {.udpSize = 1232, .flags = dns::kEdnsFlagDO, .nsid = "id", .cookie = cookie},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& o = cases[i];
    std::array<uint8_t, 512> buf{};
    dns::Writer w(buf);
    w.question(kQName, dns::kTypeA, dns::kClassIN);
    w.addOPT(o);
    const auto n = w.finish();
    ASSERT_TRUE(n);
    dns::Message m;
    ASSERT_EQ(dns::decodeMessage(std::span(buf.data(), *n), m), dns::DecodeError::None);
    const auto& e = m.edns;
    EXPECT_EQ(e.udpSize, o.udpSize);
    EXPECT_EQ(e.extendedRcode, o.extendedRcode);
    EXPECT_EQ(e.version, o.version);
    EXPECT_EQ(e.flags, o.flags);
    EXPECT_EQ(e.nsid, !o.nsid.empty());
    EXPECT_EQ(e.cookie.shape, o.cookie.empty() ? CS::Absent : CS::WithServer);
    // 8 bytes are the client's part, so the cookie of 40 leaves 32.
    EXPECT_EQ(e.cookie.server.size(), o.cookie.empty() ? 0 : o.cookie.size() - 8);
  }
}

TEST(EDNS, AppendOPTAfterTruncation) {
  // A reply cut down to its question gains the OPT record, byte for byte as the writer makes it.
  const Bytes cookie = counting(24);
  const dns::OptData o{.udpSize = 1232, .flags = dns::kEdnsFlagDO, .nsid = "n", .cookie = cookie};
  std::array<uint8_t, 512> full{};
  dns::Writer w(full);
  w.header.id = 7;
  w.header.qr = true;
  w.question(kQName, dns::kTypeTXT, dns::kClassIN);
  w.beginRecord(Sec::Answer, kQName, dns::kTypeTXT, 300);
  w.rdCharString(std::string(200, 't'));
  w.endRecord();
  w.addOPT(o);
  const auto n = w.finish();
  ASSERT_TRUE(n);
  // Leaves header and question, 12 + 14 + 4 = 30 bytes; the answer and the first OPT record fall
  // away.
  const auto cut = dns::truncateToQuestion(std::span(full.data(), *n));
  ASSERT_TRUE(cut);
  // full is passed whole, as the room to write in, and *cut tells how much of it is in use. Bytes
  // of the old answer may still lie beyond that and must be overwritten.
  const auto withOptSize = dns::appendOPT(full, *cut, o);
  ASSERT_TRUE(withOptSize);

  std::array<uint8_t, 512> want{};
  dns::Writer ww(want);
  ww.header.id = 7;
  ww.header.qr = true;
  // The sole header difference from the reply above: truncation sets TC, and appendOPT has to keep
  // it.
  ww.header.tc = true;
  ww.question(kQName, dns::kTypeTXT, dns::kClassIN);
  ww.addOPT(o);
  const auto wn = ww.finish();
  ASSERT_TRUE(wn);
  // Both come to 30 + 11 + 5 + 28 = 74 bytes: header with question, bare OPT record, NSID option
  // and COOKIE option.
  EXPECT_EQ(Bytes(full.begin(), full.begin() + static_cast<long>(*withOptSize)),
            Bytes(want.begin(), want.begin() + static_cast<long>(*wn)));
}

// A refusal returns no length and changes no byte of the buffer, so the caller still holds the
// reply as it was.
TEST(EDNS, AppendOPTRefuses) {
  struct Case {
    std::string name;
    Bytes msg;
    size_t size;  // bytes of msg in use
    size_t room;  // bytes of buffer
    bool ok;
  };
  const Bytes reply = cat({ozntest::header(1, 0x8000, 1), kQName, Bytes{0, 1, 0, 1}});
  // Just the header claims 65535 additional records; one more would wrap the count to 0.
  const Bytes full = cat({ozntest::header(1, 0x8000, 1, 0, 0, 0xFFFF), kQName, Bytes{0, 1, 0, 1}});
  // The message is 30 bytes and the bare OPT record 11, so 41 bytes of room suffice and 40 do not.
  // Size 11 is below the 12 of a header, and 101 lies beyond the 100 bytes there are.
  const std::vector<Case> cases = {
      {"fits exactly", reply, reply.size(), reply.size() + 11, true},
      {"a byte short", reply, reply.size(), reply.size() + 10, false},
      {"below a header", reply, 11, 100, false},
      {"size past the buffer", reply, 101, 100, false},
      {"ARCOUNT full", full, full.size(), full.size() + 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.msg;
    buf.resize(c.room, 0xEE);
    const Bytes before = buf;
    const auto n = dns::appendOPT(buf, c.size, {.udpSize = 1232});
    if (c.ok) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.room);
      // Low byte of ARCOUNT, raised from 0 for the new record.
      EXPECT_EQ(buf[11], 1);
      continue;
    }
    EXPECT_FALSE(n);
    EXPECT_EQ(buf, before);
  }
}

}  // namespace
