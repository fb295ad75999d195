// EDNS(0) on the answering path, as RFC 6891 and RFC 8906 §8 probe it, with NSID (RFC 5001),
// CH TXT identifiers (RFC 4892), cookies (RFC 7873, RFC 9018) and the apex name servers. Every
// case goes through serveMessage with the options the settings make, as the listeners call it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/ozn/dnsservice/answer.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_wire.h"
#include "zolt/clock.h"

namespace {

using ozntest::Bytes;
using ozntest::kSoaLine;
using Lines = std::vector<std::string>;

constexpr uint16_t kTypeDNSKEY = 48;
constexpr uint16_t kOptionExpire = 9;  // RFC 7314
constexpr uint16_t kOptionSubnet = 8;  // RFC 7871
constexpr uint16_t kOptionUnknown = 100;
constexpr uint16_t kFlagUnknown = 0x4000;  // an EDNS flag no one defined
const std::string kSecretHex = "00112233445566778899aabbccddeeff";
const Bytes kClientCookie = {1, 2, 3, 4, 5, 6, 7, 8};
using counters_t = ozn::counters::Transport;

struct Option {
  uint16_t code;
  Bytes data;
};

// An OPT record as a query carries it; owner "." unless told.
struct OptSpec {
  uint16_t udpSize = 4096;
  uint8_t version = 0;
  uint16_t flags = 0;
  std::vector<Option> options = {};
  std::string owner = ".";
};

Bytes optBytes(const OptSpec& o) {
  Bytes b = ozntest::wireName(o.owner);
  ozntest::put16(b, dns::kTypeOPT);
  ozntest::put16(b, o.udpSize);
  ozntest::put32(b, static_cast<uint32_t>(o.version) << 16 | o.flags);
  Bytes rdata;
  for (const auto& op : o.options) {
    ozntest::put16(rdata, op.code);
    ozntest::put16(rdata, static_cast<uint16_t>(op.data.size()));
    ozntest::append(rdata, op.data);
  }
  ozntest::put16(b, static_cast<uint16_t>(rdata.size()));
  ozntest::append(b, rdata);
  return b;
}

// A query for name and type with the given OPT records in the additional section (none: plain),
// or with one of them in the answer section when inAnswer.
Bytes ednsQuery(const std::string& name, uint16_t type, const std::vector<OptSpec>& opts,
                uint16_t flags = ozntest::kFlagRD, uint16_t cls = dns::kClassIN,
                bool inAnswer = false) {
  const auto n = static_cast<uint16_t>(opts.size());
  Bytes b = ozntest::header(0x4242, flags, 1, inAnswer ? n : 0, 0, inAnswer ? 0 : n);
  ozntest::append(b, ozntest::wireName(name));
  ozntest::put16(b, type);
  ozntest::put16(b, cls);
  for (const auto& o : opts)
    ozntest::append(b, optBytes(o));
  return b;
}

// The OPT record of a reply, read independently of the server's own codec.
struct ReplyOpt {
  uint16_t udpSize = 0;
  uint8_t extendedRcode = 0;
  uint8_t version = 0;
  uint16_t flags = 0;
  std::vector<Option> options;
  bool last = false;  // the last record of the reply
};

struct Reply {
  ozntest::Parsed p;
  std::optional<ReplyOpt> opt;
  size_t optCount = 0;
  Bytes raw;
  ozn::Served served;
  Lines additionalOther;  // additional records other than OPT
};

Reply readReply(const Bytes& raw) {
  Reply r;
  r.raw = raw;
  r.p = ozntest::parseReply(raw);
  ozntest::ReplyReader rd(raw);
  rd.off = 12;
  const uint16_t qd = static_cast<uint16_t>(raw[4] << 8 | raw[5]);
  size_t records = 0;
  for (int i = 6; i < 12; i += 2)
    records += static_cast<uint16_t>(raw[i] << 8 | raw[i + 1]);
  for (uint16_t i = 0; i < qd; ++i) {
    rd.name();
    rd.u32();
  }
  for (size_t i = 0; i < records && rd.ok; ++i) {
    const size_t start = rd.off;
    rd.name();
    const uint16_t type = rd.u16();
    if (type != dns::kTypeOPT) {
      rd.off = start;
      rd.rr();
      continue;
    }
    ReplyOpt o;
    o.udpSize = rd.u16();
    const uint32_t ttl = rd.u32();
    o.extendedRcode = static_cast<uint8_t>(ttl >> 24);
    o.version = static_cast<uint8_t>(ttl >> 16);
    o.flags = static_cast<uint16_t>(ttl);
    const uint16_t len = rd.u16();
    const size_t end = rd.off + len;
    while (rd.ok && rd.off < end) {
      Option op;
      op.code = rd.u16();
      const uint16_t n = rd.u16();
      op.data.assign(raw.begin() + static_cast<long>(rd.off),
                     raw.begin() + static_cast<long>(std::min(raw.size(), rd.off + n)));
      rd.off += n;
      o.options.push_back(std::move(op));
    }
    o.last = i + 1 == records;
    ++r.optCount;
    if (!r.opt) r.opt = o;
  }
  for (const auto& rr : r.p.additional)
    if (rr.type != dns::kTypeOPT) r.additionalOther.push_back(rr.text);
  return r;
}

const Option* findOption(const ReplyOpt& o, uint16_t code) {
  for (const auto& op : o.options)
    if (op.code == code) return &op;
  return nullptr;
}

sockaddr_storage v4Peer(const char* ip) {
  sockaddr_storage ss{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sin.sin_addr);
  std::memcpy(&ss, &sin, sizeof sin);
  return ss;
}

ozn::AnswerOptions makeOptions(const ozn::DNSStandards& s) {
  std::string problem;
  auto o = ozn::makeAnswerOptions(s, problem);
  EXPECT_TRUE(o) << problem;
  return o ? *o : ozn::AnswerOptions{};
}

class EdnsAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::SetClock([] { return ozntest::kTestClock; });
    ozntest::fillTestCache(cache_);
    // A TXT answer of about 6 KB: 24 strings of 250 bytes.
    std::vector<std::string> big;
    for (int i = 0; i < 24; ++i)
      big.push_back(std::string(250, static_cast<char>('a' + i)));
    ozntest::store(cache_, {"huge", {"192.0.2.77"}, {}, big, {}});
    ozn::DNSStandards s;
    s.ednsUDPSize = 1232;
    s.nsid = "ozn-test";
    s.cookieSecret = kSecretHex;
    on_ = makeOptions(s);
  }
  void TearDown() override { zolt::SetClock(nullptr); }

  Reply serve(const Bytes& q, const ozn::AnswerOptions& o,
              counters_t transport = ozn::counters::Transport::UDP) {
    const ozn::Served s = ozn::serveMessage(q, cache_, buf_, o, {transport, &peer_});
    Reply r;
    if (!s.reply) {
      r.served = s;
      return r;
    }
    r = readReply(Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*s.reply)));
    r.served = s;
    return r;
  }
  ozn::NameCache cache_;
  ozn::AnswerOptions on_;
  sockaddr_storage peer_ = v4Peer("198.51.100.7");
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(dns::kMaxMessage);
};

// What one probe's reply must show. rcode is the whole rcode, extended bits included; an OPT
// record is wanted exactly when opt is set.
struct ProbeCase {
  std::string name;
  Bytes query;
  int rcode = 0;
  bool opt = true;
  uint16_t optFlags = 0;
  std::vector<uint16_t> optionCodes = {};  // in reply order
  Lines answer = {};
  Lines authority = {};
  bool tc = false;
  bool aa = true;
  uint16_t headerMask = 0;  // header flags to check beyond the rest
  uint16_t header = 0;
  counters_t transport = counters_t::UDP;
};

void checkProbe(const ProbeCase& c, const Reply& r) {
  ASSERT_TRUE(r.served.reply.has_value());
  ASSERT_TRUE(r.p.ok) << "reply does not parse";
  EXPECT_EQ(r.p.id, 0x4242);
  EXPECT_TRUE(r.p.qr());
  const int rcode = r.p.rcode() | (r.opt ? r.opt->extendedRcode << 4 : 0);
  EXPECT_EQ(rcode, c.rcode);
  EXPECT_EQ(r.served.extendedRcode, c.rcode >> 4);
  EXPECT_EQ(r.p.aa(), c.aa);
  EXPECT_EQ(r.p.tc(), c.tc);
  EXPECT_EQ(r.served.truncated, c.tc);
  EXPECT_EQ(ozntest::texts(r.p.answer), c.answer);
  EXPECT_EQ(ozntest::texts(r.p.authority), c.authority);
  if (c.headerMask) {
    EXPECT_EQ(r.p.flags & c.headerMask, c.header);
  }
  ASSERT_EQ(r.opt.has_value(), c.opt);
  if (!c.opt) {
    EXPECT_EQ(r.served.optAt, 0u);
    return;
  }
  EXPECT_EQ(r.optCount, 1u);
  EXPECT_TRUE(r.opt->last);
  EXPECT_EQ(r.opt->udpSize, 1232);
  EXPECT_EQ(r.opt->version, 0);
  EXPECT_EQ(r.opt->flags, c.optFlags);
  std::vector<uint16_t> codes;
  for (const auto& op : r.opt->options)
    codes.push_back(op.code);
  EXPECT_EQ(codes, c.optionCodes);
  // optAt points at the OPT record: the root name, then type 41.
  ASSERT_GT(r.served.optAt, 12u);
  ASSERT_LT(r.served.optAt + 3, r.raw.size());
  EXPECT_EQ(r.raw[r.served.optAt], 0);
  EXPECT_EQ(r.raw[r.served.optAt + 1] << 8 | r.raw[r.served.optAt + 2], dns::kTypeOPT);
}

// The probes of RFC 8906 §8 (the names as ISC's EDNS compliance tester gives them), on a cached
// name and at the apex.
TEST_F(EdnsAnswer, RFC8906Probes) {
  const std::string e = "example.qova. ";
  const Lines a = {e + "A 300 192.0.2.1", e + "A 300 192.0.2.1"};
  const Bytes cookie = kClientCookie;
  const Bytes subnet = {0, 1, 24, 0, 192, 0, 2};
  const std::vector<ProbeCase> cases = {
      {.name = "plain: no OPT, none back",
       .query = ednsQuery("example.qova.", dns::kTypeA, {}),
       .opt = false,
       .answer = a},
      {.name = "plain SOA at the apex",
       .query = ednsQuery("qova.", dns::kTypeSOA, {}),
       .opt = false,
       .answer = {kSoaLine}},
      {.name = "edns: OPT back, version 0, no options",
       .query = ednsQuery("qova.", dns::kTypeSOA, {{}}),
       .answer = {kSoaLine}},
      {.name = "edns1: BADVERS, OPT version 0, no records",
       .query = ednsQuery("qova.", dns::kTypeSOA, {{.version = 1}}),
       .rcode = dns::kRcodeBadVers},
      {.name = "edns1 with an option: BADVERS",
       .query =
           ednsQuery("qova.", dns::kTypeSOA, {{.version = 1, .options = {{kOptionUnknown, {}}}}}),
       .rcode = dns::kRcodeBadVers},
      {.name = "edns@512: a small answer fits",
       .query = ednsQuery("qova.", kTypeDNSKEY, {{.udpSize = 512, .flags = dns::kEdnsFlagDO}}),
       .optFlags = dns::kEdnsFlagDO,
       .authority = {kSoaLine}},
      {.name = "edns@512: a large answer is cut to header, question and OPT",
       .query = ednsQuery("big.qova.", dns::kTypeA, {{.udpSize = 512}}),
       .tc = true},
      {.name = "ednsopt: an unknown option is ignored, not echoed",
       .query = ednsQuery("qova.", dns::kTypeSOA, {{.options = {{kOptionUnknown, {}}}}}),
       .answer = {kSoaLine}},
      {.name = "ednsflags: an unknown flag is not echoed",
       .query = ednsQuery("qova.", dns::kTypeSOA, {{.flags = kFlagUnknown}}),
       .answer = {kSoaLine}},
      {.name = "optlist: NSID and COOKIE answered, EXPIRE and SUBNET ignored",
       .query = ednsQuery("qova.", dns::kTypeSOA,
                          {{.options = {{dns::kOptionNSID, {}},
                                        {kOptionSubnet, subnet},
                                        {kOptionExpire, {}},
                                        {dns::kOptionCookie, cookie}}}}),
       .optionCodes = {dns::kOptionNSID, dns::kOptionCookie},
       .answer = {kSoaLine}},
      {.name = "do: the DO bit copied",
       .query = ednsQuery("example.qova.", dns::kTypeA, {{.flags = dns::kEdnsFlagDO}}),
       .optFlags = dns::kEdnsFlagDO,
       .answer = a},
      {.name = "docd: DO copied, CD kept in the header",
       .query = ednsQuery("example.qova.", dns::kTypeA, {{.flags = dns::kEdnsFlagDO}},
                          ozntest::kFlagRD | ozntest::kFlagCD),
       .optFlags = dns::kEdnsFlagDO,
       .answer = a,
       .headerMask = ozntest::kFlagCD,
       .header = ozntest::kFlagCD},
      {.name = "ednstcp: OPT over TCP too, a large answer whole",
       .query = ednsQuery("big.qova.", dns::kTypeA, {{.udpSize = 512}}),
       .answer =
           [] {
             Lines l;
             for (int i = 0; i < 40; ++i)
               l.push_back("big.qova. A 300 10.0.0." + std::to_string(i));
             return l;
           }(),
       .transport = counters_t::TCP},
      {.name = "nsid: the identifier back",
       .query = ednsQuery("qova.", dns::kTypeSOA, {{.options = {{dns::kOptionNSID, {}}}}}),
       .optionCodes = {dns::kOptionNSID},
       .answer = {kSoaLine}},
      {.name = "cookie: a client cookie gets a server cookie",
       .query = ednsQuery("qova.", dns::kTypeSOA, {{.options = {{dns::kOptionCookie, cookie}}}}),
       .optionCodes = {dns::kOptionCookie},
       .answer = {kSoaLine}},
      {.name = "NXDOMAIN with OPT",
       .query = ednsQuery("missing.qova.", dns::kTypeA, {{}}),
       .rcode = dns::kRcodeNXDomain,
       .authority = {kSoaLine}},
      {.name = "REFUSED outside the zone, with OPT",
       .query = ednsQuery("example.com.", dns::kTypeA, {{}}),
       .rcode = dns::kRcodeRefused},
      {.name = "PTR with OPT",
       .query = ednsQuery("7.113.0.203.in-addr.arpa.", dns::kTypePTR, {{}}),
       .rcode = dns::kRcodeNXDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkProbe(c, serve(c.query, on_, c.transport));
  }
}

// Malformed EDNS: FORMERR as a rejection (AA 0), here with an OPT record of the reply's own.
TEST_F(EdnsAnswer, FormErr) {
  const Bytes shortCookie = {1, 2, 3};
  const Bytes longCookie(41, 7);
  struct Case {
    std::string name;
    Bytes query;
  };
  Bytes badOptions = ednsQuery("qova.", dns::kTypeSOA, {{}});
  // RDLENGTH 3 holding half an option head.
  badOptions[badOptions.size() - 1] = 3;
  badOptions.insert(badOptions.end(), {0, 10, 0});
  const std::vector<Case> cases = {
      {"two OPT records", ednsQuery("qova.", dns::kTypeSOA, {{}, {}})},
      {"an OPT record with an owner other than the root",
       ednsQuery("qova.", dns::kTypeSOA, {{.owner = "qova."}})},
      {"an OPT record in the answer section",
       ednsQuery("qova.", dns::kTypeSOA, {{}}, ozntest::kFlagRD, dns::kClassIN, true)},
      {"a COOKIE option of 3 bytes",
       ednsQuery("qova.", dns::kTypeSOA, {{.options = {{dns::kOptionCookie, shortCookie}}}})},
      {"a COOKIE option of 41 bytes",
       ednsQuery("qova.", dns::kTypeSOA, {{.options = {{dns::kOptionCookie, longCookie}}}})},
      {"options that do not fit their record", badOptions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = serve(c.query, on_);
    ASSERT_TRUE(r.p.ok);
    EXPECT_EQ(r.p.rcode(), dns::kRcodeFormErr);
    EXPECT_FALSE(r.p.aa());
    EXPECT_TRUE(r.p.answer.empty());
    EXPECT_TRUE(r.p.authority.empty());
    ASSERT_TRUE(r.opt);
    EXPECT_EQ(r.optCount, 1u);
    EXPECT_TRUE(r.opt->options.empty());
  }
}

// Rejections by the header checks and by a decoding failure carry an OPT record when the
// message's own decoded, and none otherwise; the header checks themselves are unchanged.
TEST_F(EdnsAnswer, Rejections) {
  struct Case {
    std::string name;
    Bytes query;
    int rcode;
    bool opt;
  };
  Bytes opcode = ednsQuery("qova.", dns::kTypeSOA, {{}}, ozntest::opcodeFlag(15));
  Bytes opcodeNoOpt = ednsQuery("qova.", dns::kTypeSOA, {}, ozntest::opcodeFlag(15));
  Bytes twoQuestions = ednsQuery("qova.", dns::kTypeSOA, {{}});
  twoQuestions[5] = 2;  // QDCOUNT 2: the second "question" is read from the OPT record's bytes
  Bytes cut = ednsQuery("qova.", dns::kTypeSOA, {{}});
  cut.resize(cut.size() - 3);
  const std::vector<Case> cases = {
      {"NOTIMP with OPT", opcode, dns::kRcodeNotImp, true},
      {"NOTIMP without", opcodeNoOpt, dns::kRcodeNotImp, false},
      {"FORMERR for QDCOUNT 2", twoQuestions, dns::kRcodeFormErr, false},
      {"FORMERR for a cut OPT record", cut, dns::kRcodeFormErr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = serve(c.query, on_);
    ASSERT_TRUE(r.p.ok);
    EXPECT_EQ(r.p.rcode(), c.rcode);
    EXPECT_FALSE(r.p.aa());
    EXPECT_EQ(r.opt.has_value(), c.opt);
  }
}

// UDP replies are cut to the client's limit: its advertised size, below 512 read as 512, at
// most the setting, 512 without an OPT record; TCP replies never are.
TEST_F(EdnsAnswer, ClientLimit) {
  struct Case {
    std::string name;
    std::vector<OptSpec> opt;
    counters_t transport;
    bool tc;
  };
  const std::vector<Case> cases = {
      {"no OPT: 512", {}, counters_t::UDP, true},
      {"no OPT over TCP: whole", {}, counters_t::TCP, false},
      {"advertised 0 read as 512", {{.udpSize = 0}}, counters_t::UDP, true},
      {"advertised 1232", {{.udpSize = 1232}}, counters_t::UDP, true},
      {"advertised 65535 capped at 1232", {{.udpSize = 65535}}, counters_t::UDP, true},
      {"over TCP: whole", {{.udpSize = 512}}, counters_t::TCP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = serve(ednsQuery("huge.qova.", dns::kTypeTXT, c.opt), on_, c.transport);
    ASSERT_TRUE(r.p.ok);
    EXPECT_EQ(r.p.tc(), c.tc);
    EXPECT_EQ(r.served.truncated, c.tc);
    EXPECT_EQ(r.opt.has_value(), !c.opt.empty());
    if (c.tc) {
      EXPECT_TRUE(r.p.answer.empty());
      EXPECT_EQ(r.p.question, "huge.qova. TXT 1");
      EXPECT_LE(r.raw.size(), 512u);
    } else {
      ASSERT_EQ(r.p.answer.size(), 1u);
      EXPECT_GT(r.raw.size(), 6000u);
    }
  }
  // A reply within the limit goes whole: 40 A records are 997 bytes with the OPT record.
  const Reply fits = serve(ednsQuery("big.qova.", dns::kTypeA, {{.udpSize = 1232}}), on_);
  EXPECT_FALSE(fits.p.tc());
  EXPECT_EQ(fits.p.answer.size(), 40u);
  EXPECT_LE(fits.raw.size(), 1232u);
  const Reply over = serve(ednsQuery("big.qova.", dns::kTypeA, {{.udpSize = 900}}), on_);
  EXPECT_TRUE(over.p.tc());
}

// The rate-limit slip keeps the OPT record of a reply when it cuts it down.
TEST_F(EdnsAnswer, TruncateKeepsOPT) {
  const Bytes q =
      ednsQuery("example.qova.", dns::kTypeA, {{.options = {{dns::kOptionCookie, kClientCookie}}}});
  const ozn::Served s = ozn::serveMessage(q, cache_, buf_, on_, {counters_t::UDP, &peer_});
  ASSERT_TRUE(s.reply);
  ASSERT_GT(s.optAt, 0u);
  const Bytes whole(buf_.begin(), buf_.begin() + static_cast<long>(*s.reply));
  const auto cut = ozn::truncateReply(buf_, *s.reply, s.optAt);
  ASSERT_TRUE(cut);
  const Reply r = readReply(Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*cut)));
  ASSERT_TRUE(r.p.ok);
  EXPECT_TRUE(r.p.tc());
  EXPECT_TRUE(r.p.answer.empty());
  ASSERT_TRUE(r.opt);
  EXPECT_EQ(Bytes(whole.begin() + static_cast<long>(s.optAt), whole.end()),
            Bytes(buf_.begin() + static_cast<long>(*cut - (whole.size() - s.optAt)),
                  buf_.begin() + static_cast<long>(*cut)));
  // Cut again (a slip of a reply already cut to the client's limit): the same bytes.
  const size_t optAt = *cut - (whole.size() - s.optAt);
  const Bytes once(buf_.begin(), buf_.begin() + static_cast<long>(*cut));
  EXPECT_EQ(ozn::truncateReply(buf_, *cut, optAt), cut);
  EXPECT_EQ(Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*cut)), once);
}

TEST_F(EdnsAnswer, NSID) {
  const Reply r =
      serve(ednsQuery("example.qova.", dns::kTypeA, {{.options = {{dns::kOptionNSID, {}}}}}), on_);
  ASSERT_TRUE(r.opt);
  const Option* nsid = findOption(*r.opt, dns::kOptionNSID);
  ASSERT_NE(nsid, nullptr);
  EXPECT_EQ(std::string(nsid->data.begin(), nsid->data.end()), "ozn-test");
  // Without the option in the query, none in the reply.
  const Reply plain = serve(ednsQuery("example.qova.", dns::kTypeA, {{}}), on_);
  ASSERT_TRUE(plain.opt);
  EXPECT_TRUE(plain.opt->options.empty());
}

// id.server. and hostname.bind. in class CH give the identifier; version.bind. stays refused;
// without NSID all of them are refused, as before.
TEST_F(EdnsAnswer, ChaosIdentifiers) {
  struct Case {
    std::string name;
    std::string qname;
    uint16_t cls;
    uint16_t type;
    int rcode;
    Lines answer;
  };
  const std::vector<Case> cases = {
      {"id.server.",
       "id.server.",
       dns::kClassCH,
       dns::kTypeTXT,
       0,
       {"id.server. TXT 0 \"ozn-test\""}},
      {"hostname.bind.",
       "hostname.bind.",
       dns::kClassCH,
       dns::kTypeTXT,
       0,
       {"hostname.bind. TXT 0 \"ozn-test\""}},
      {"letter case as asked",
       "ID.Server.",
       dns::kClassCH,
       dns::kTypeTXT,
       0,
       {"ID.Server. TXT 0 \"ozn-test\""}},
      {"version.bind.", "version.bind.", dns::kClassCH, dns::kTypeTXT, dns::kRcodeRefused, {}},
      {"version.server.", "version.server.", dns::kClassCH, dns::kTypeTXT, dns::kRcodeRefused, {}},
      {"id.server. in class IN",
       "id.server.",
       dns::kClassIN,
       dns::kTypeTXT,
       dns::kRcodeRefused,
       {}},
      {"id.server. type A", "id.server.", dns::kClassCH, dns::kTypeA, dns::kRcodeRefused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool withOpt : {false, true}) {
      const Reply r = serve(
          ednsQuery(c.qname, c.type, withOpt ? std::vector<OptSpec>{{}} : std::vector<OptSpec>{},
                    ozntest::kFlagRD, c.cls),
          on_);
      ASSERT_TRUE(r.p.ok);
      EXPECT_EQ(r.p.rcode(), c.rcode);
      EXPECT_TRUE(r.p.aa());
      EXPECT_EQ(ozntest::texts(r.p.answer), c.answer);
      if (!r.p.answer.empty()) {
        EXPECT_EQ(r.p.answer[0].cls, dns::kClassCH);
      }
      EXPECT_EQ(r.opt.has_value(), withOpt);
    }
  }
  ozn::DNSStandards noNSID;
  noNSID.ednsUDPSize = 1232;
  const Reply r =
      serve(ednsQuery("id.server.", dns::kTypeTXT, {{}}, ozntest::kFlagRD, dns::kClassCH),
            makeOptions(noNSID));
  EXPECT_EQ(r.p.rcode(), dns::kRcodeRefused);
}

// A client cookie alone gets a server cookie; the server cookie sent back is valid and gets a
// fresh one; one that is not ours is answered as if absent; none is ever required.
TEST_F(EdnsAnswer, Cookies) {
  const auto cookieOf = [](const Reply& r) -> Bytes {
    if (!r.opt) return {};
    const Option* c = findOption(*r.opt, dns::kOptionCookie);
    return c ? c->data : Bytes{};
  };
  const auto ask = [&](const Bytes& cookie) {
    return serve(
        ednsQuery("example.qova.", dns::kTypeA, {{.options = {{dns::kOptionCookie, cookie}}}}),
        on_);
  };
  const Reply first = ask(kClientCookie);
  EXPECT_EQ(first.p.rcode(), 0);
  EXPECT_EQ(first.p.answer.size(), 2u);
  EXPECT_FALSE(first.served.cookieValid);
  const Bytes full = cookieOf(first);
  ASSERT_EQ(full.size(), 24u);
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 8), kClientCookie);
  EXPECT_EQ(full[8], 1);  // version 1 (RFC 9018)

  // The same secret and client: the cookie is the one the cookie code makes.
  const auto secret = ozn::parseCookieSecret(kSecretHex).secret;
  const std::array<uint8_t, 4> ip = {198, 51, 100, 7};
  const auto want = ozn::makeCookieOption(std::span<const uint8_t, 8>(kClientCookie.data(), 8), ip,
                                          static_cast<uint32_t>(ozntest::kTestClock), secret);
  EXPECT_EQ(full, Bytes(want.begin(), want.end()));

  const Reply second = ask(full);
  EXPECT_TRUE(second.served.cookieValid);
  EXPECT_EQ(cookieOf(second).size(), 24u);
  EXPECT_EQ(second.p.answer.size(), 2u);

  // Another client address: not ours, answered all the same, with a cookie of its own.
  peer_ = v4Peer("203.0.113.1");
  const Reply moved = ask(full);
  EXPECT_FALSE(moved.served.cookieValid);
  EXPECT_EQ(moved.p.rcode(), 0);
  EXPECT_EQ(moved.p.answer.size(), 2u);
  EXPECT_NE(cookieOf(moved), full);

  // An hour and more later: out of its window, still answered.
  peer_ = v4Peer("198.51.100.7");
  zolt::SetClock([] { return ozntest::kTestClock + 3700; });
  const Reply stale = ask(full);
  EXPECT_FALSE(stale.served.cookieValid);
  EXPECT_EQ(stale.p.answer.size(), 2u);

  // Cookies off: the option is passed over, a malformed one too.
  ozn::DNSStandards off;
  off.ednsUDPSize = 1232;
  const auto o = makeOptions(off);
  const Reply ignored = serve(
      ednsQuery("example.qova.", dns::kTypeA, {{.options = {{dns::kOptionCookie, {1, 2, 3}}}}}), o);
  EXPECT_EQ(ignored.p.rcode(), 0);
  ASSERT_TRUE(ignored.opt);
  EXPECT_TRUE(ignored.opt->options.empty());
}

// With no setting, an OPT record changes nothing: the reply is byte for byte the one without the
// options, which has no OPT record, and a large UDP reply goes whole.
TEST_F(EdnsAnswer, OffByDefault) {
  const std::vector<Bytes> queries = {
      ednsQuery("example.qova.", dns::kTypeA, {{}}),
      ednsQuery("qova.", dns::kTypeSOA, {{.version = 1}}),
      ednsQuery("qova.", dns::kTypeSOA, {{}, {}}),
      ednsQuery("qova.", dns::kTypeSOA, {{.options = {{dns::kOptionCookie, {1, 2, 3}}}}}),
      ednsQuery("huge.qova.", dns::kTypeTXT, {{.udpSize = 512}}),
      ednsQuery("id.server.", dns::kTypeTXT, {{}}, ozntest::kFlagRD, dns::kClassCH),
      ednsQuery("qova.", dns::kTypeSOA, {{}}, ozntest::opcodeFlag(15)),
  };
  const ozn::AnswerOptions none;
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> other(dns::kMaxMessage);
    const auto a = ozn::serveMessage(queries[i], cache_, buf_).reply;
    const ozn::Served b =
        ozn::serveMessage(queries[i], cache_, other, none, {counters_t::UDP, &peer_});
    ASSERT_TRUE(a);
    ASSERT_EQ(b.reply, a);
    EXPECT_TRUE(std::equal(buf_.begin(), buf_.begin() + static_cast<long>(*a), other.begin()));
    const Reply r = readReply(Bytes(buf_.begin(), buf_.begin() + static_cast<long>(*a)));
    EXPECT_FALSE(r.opt);
    EXPECT_FALSE(r.p.tc());
    EXPECT_FALSE(b.truncated);
  }
}

// ZONE_NS: the apex answers NS with glue for the in-zone servers, an in-zone server answers its
// addresses, the SOA names the first server; without it, as before.
TEST_F(EdnsAnswer, ZoneNameServers) {
  ozntest::store(cache_, {"ns2", {"192.0.2.99"}, {}, {"cached ns2"}, {}});
  ozn::DNSStandards s;
  std::string problem;
  const auto ns = ozn::parseZoneNS(
      "ns1.qova.=192.0.2.53 2001:db8::53, NS2.qova=192.0.2.54, ns3.example.net", problem);
  ASSERT_TRUE(ns) << problem;
  s.zoneNS = *ns;
  const auto o = makeOptions(s);
  const std::string soa = "qova. SOA 300 ns1.qova. hostmaster.qova. 1700000000 3600 600 86400 300";
  struct Case {
    std::string name;
    std::string qname;
    uint16_t type;
    int rcode;
    Lines answer;
    Lines authority;
    Lines additional;
  };
  const std::vector<Case> cases = {
      {"apex NS with glue",
       "qova.",
       dns::kTypeNS,
       0,
       {"qova. NS 300 ns1.qova.", "qova. NS 300 NS2.qova.", "qova. NS 300 ns3.example.net."},
       {},
       {"ns1.qova. A 300 192.0.2.53", "ns1.qova. AAAA 300 2001:db8::53",
        "NS2.qova. A 300 192.0.2.54"}},
      {"apex NS, owner as asked",
       "QOVA.",
       dns::kTypeNS,
       0,
       {"QOVA. NS 300 ns1.qova.", "QOVA. NS 300 NS2.qova.", "QOVA. NS 300 ns3.example.net."},
       {},
       {"ns1.qova. A 300 192.0.2.53", "ns1.qova. AAAA 300 2001:db8::53",
        "NS2.qova. A 300 192.0.2.54"}},
      {"apex SOA names the first server", "qova.", dns::kTypeSOA, 0, {soa}, {}, {}},
      {"server A", "ns1.qova.", dns::kTypeA, 0, {"ns1.qova. A 300 192.0.2.53"}, {}, {}},
      {"server AAAA", "Ns1.Qova.", dns::kTypeAAAA, 0, {"Ns1.Qova. AAAA 300 2001:db8::53"}, {}, {}},
      {"server TXT, not cached: NODATA", "ns1.qova.", dns::kTypeTXT, 0, {}, {soa}, {}},
      {"server AAAA with none listed: NODATA", "ns2.qova.", dns::kTypeAAAA, 0, {}, {soa}, {}},
      {"server A from the setting over the cache",
       "ns2.qova.",
       dns::kTypeA,
       0,
       {"ns2.qova. A 300 192.0.2.54"},
       {},
       {}},
      {"server TXT from the cache",
       "ns2.qova.",
       dns::kTypeTXT,
       0,
       {"ns2.qova. TXT 300 \"cached ns2\""},
       {},
       {}},
      {"below a server: NXDOMAIN", "a.ns1.qova.", dns::kTypeA, dns::kRcodeNXDomain, {}, {soa}, {}},
      {"other names as before", "example.qova.", dns::kTypeSOA, 0, {}, {soa}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = serve(ednsQuery(c.qname, c.type, {}), o);
    ASSERT_TRUE(r.p.ok);
    EXPECT_EQ(r.p.rcode(), c.rcode);
    EXPECT_TRUE(r.p.aa());
    EXPECT_EQ(ozntest::texts(r.p.answer), c.answer);
    EXPECT_EQ(ozntest::texts(r.p.authority), c.authority);
    EXPECT_EQ(r.additionalOther, c.additional);
    EXPECT_FALSE(r.opt);
  }
  // With EDNS on as well, the OPT record follows the glue.
  s.ednsUDPSize = 1232;
  const Reply r = serve(ednsQuery("qova.", dns::kTypeNS, {{}}), makeOptions(s));
  ASSERT_TRUE(r.opt);
  EXPECT_TRUE(r.opt->last);
  EXPECT_EQ(r.additionalOther.size(), 3u);
  // Without ZONE_NS the apex has no NS records.
  const Reply none = serve(ednsQuery("qova.", dns::kTypeNS, {}), ozn::AnswerOptions{});
  EXPECT_TRUE(none.p.answer.empty());
  EXPECT_EQ(ozntest::texts(none.p.authority), Lines{kSoaLine});
}

}  // namespace
