#include "cmd/ozn/dnsservice/answer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cmd/ozn/dnsservice/ptr.h"
#include "dns/name.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {

namespace {

// "in-addr.arpa." on the wire.
constexpr std::array<uint8_t, 14> kArpaWire = {7,   'i', 'n', '-', 'a', 'd', 'd',
                                               'r', 4,   'a', 'r', 'p', 'a', 0};

const AnswerOptions kNoOptions{};

void addSOA(dns::Writer& w, dns::Section s, const AnswerOptions& o) {
  SoaRecord soa = soaRecord();
  if (!o.nameServers.empty()) soa.data.mname = o.nameServers.front().ns.name;
  w.addSOA(s, kZoneApexWire, soa.ttl, soa.data);
}

// The answer records of a cached record for the question type. A name below the apex owns no SOA:
// an SOA question there gets none, and the SOA goes in the authority section as for MX.
void addAnswers(dns::Writer& w, const Record& rec, std::span<const uint8_t> owner, uint16_t type) {
  switch (type) {
    case dns::kTypeA: {
      // The block keeps the A entries that answer as their 4 bytes, in list order.
      const auto v4 = rec.v4();
      for (size_t i = 0; i < v4.size(); i += 4)
        w.addA(dns::Section::Answer, owner, kRecordTTL, std::span<const uint8_t, 4>(&v4[i], 4));
      break;
    }
    case dns::kTypeAAAA:
      for (const std::string_view text : rec.AAAA()) {
        std::array<uint8_t, 16> ip{};
        if (!parseIP(text, ip)) continue;
        w.addAAAA(dns::Section::Answer, owner, kRecordTTL, ip);
      }
      break;
    case dns::kTypeNS:
      for (const std::string_view target : rec.NS()) {
        const dns::NameText t =
            dns::isFqdn(target) ? dns::NameText{target, {}} : dns::NameText{target, "."};
        w.addNameRecord(dns::Section::Answer, owner, dns::kTypeNS, kRecordTTL, t);
      }
      break;
    case dns::kTypeTXT:
      if (!rec.TXT().empty()) {
        w.beginRecord(dns::Section::Answer, owner, dns::kTypeTXT, kRecordTTL);
        for (const std::string_view s : rec.TXT())
          w.rdCharString(s);
        w.endRecord();
      }
      break;
    default:
      break;  // no records of other types (ANY included): the SOA after them tells so
  }
}

}  // namespace

ZoneLabel parseQOVAName(const dns::Name& name) {
  // The last label is found by walking the lengths: its bytes alone may hold "\004qova".
  const auto wire = name.wire();
  size_t last = 0;
  size_t at = 0;
  while (wire[at] != 0) {
    last = at;
    at += 1 + wire[at];
  }
  const auto zone = std::span(kZoneApexWire).first(kZoneApexWire.size() - 1);
  if (at == 0 || at - last != zone.size() ||
      !dns::equalFoldASCII(wire.subspan(last, at - last), zone))
    return {{}, false};
  if (last == 0) return {{}, true};
  const std::string_view text = name.text();
  return {text.substr(0, text.size() - kZoneApex.size() - 1), true};
}

dns::Header replyHeader(const dns::Header& q) {
  dns::Header h;
  h.id = q.id;
  h.qr = true;
  h.opcode = q.opcode;
  h.aa = true;
  h.rd = q.opcode == dns::kOpcodeQuery && q.rd;
  h.cd = q.opcode == dns::kOpcodeQuery && q.cd;
  return h;
}

namespace {

// "id.server." and "hostname.bind." (RFC 4892) on the wire, letter case as written.
constexpr std::array<uint8_t, 11> kIdServerWire = {2, 'i', 'd', 6, 's', 'e', 'r', 'v', 'e', 'r', 0};
constexpr std::array<uint8_t, 15> kHostnameBindWire = {8,   'h', 'o', 's', 't', 'n', 'a', 'm',
                                                       'e', 4,   'b', 'i', 'n', 'd', 0};

void addAddresses(dns::Writer& w, dns::Section s, std::span<const uint8_t> owner,
                  const ZoneNameServer& ns, uint16_t type) {
  if (type == dns::kTypeA || type == dns::kTypeANY)
    for (const auto& ip : ns.ipv4)
      w.addA(s, owner, kRecordTTL, ip);
  if (type == dns::kTypeAAAA || type == dns::kTypeANY)
    for (const auto& ip : ns.ipv6)
      w.addAAAA(s, owner, kRecordTTL, ip);
}

// The apex's NS records with the addresses of those inside the zone as glue.
void addApexNS(dns::Writer& w, std::span<const uint8_t> owner, const AnswerOptions& o) {
  for (const auto& n : o.nameServers)
    w.addNameRecord(dns::Section::Answer, owner, dns::kTypeNS, kRecordTTL,
                    dns::NameText{n.ns.name, {}});
  for (const auto& n : o.nameServers)
    if (n.ns.inZone) addAddresses(w, dns::Section::Additional, n.wire, n.ns, dns::kTypeANY);
}

// The in-zone name server whose label is label (letter case ignored), or null.
const AnswerOptions::NameServer* zoneServer(std::string_view label, const AnswerOptions& o) {
  for (const auto& n : o.nameServers)
    if (n.ns.inZone && zolt::EqualFoldASCII(label, n.label)) return &n;
  return nullptr;
}

// Everything of the reply to a decoded query but its OPT record, into w; finish() is the caller's.
void answerQuery(dns::Writer& w, const dns::Message& query, const NameCache& cache,
                 const AnswerOptions& o) {
  w.header = replyHeader(query.header);
  if (!query.hasQuestion) {
    w.header.rcode = dns::kRcodeFormErr;
    return;
  }
  const dns::Question& q = query.question;
  const auto owner = q.name.wire();  // owner names repeat the question as asked
  w.question(owner, q.type, q.qclass);

  // The server's identifier, asked the way operators ask it (RFC 4892).
  if (q.qclass == dns::kClassCH && q.type == dns::kTypeTXT && !o.nsid.empty() &&
      (dns::equalFoldASCII(owner, kIdServerWire) ||
       dns::equalFoldASCII(owner, kHostnameBindWire))) {
    const auto len = static_cast<uint8_t>(o.nsid.size());
    w.beginRecord(dns::Section::Answer, owner, dns::kTypeTXT, 0, dns::kClassCH);
    w.rdBytes(std::span(&len, 1));
    w.rdBytes(std::span(reinterpret_cast<const uint8_t*>(o.nsid.data()), o.nsid.size()));
    w.endRecord();
    return;
  }

  // The class is not examined: every question is answered as IN.
  if (q.type == dns::kTypePTR && dns::isSubDomainWire(kArpaWire, owner)) {
    writePTR(w, q, cache);
    return;
  }

  const ZoneLabel zl = parseQOVAName(q.name);
  if (!zl.ok) {
    w.header.rcode = dns::kRcodeRefused;
    return;
  }
  if (zl.label.empty()) {
    if (q.type == dns::kTypeNS && !o.nameServers.empty()) {
      addApexNS(w, owner, o);
      return;
    }
    const bool inAnswer = q.type == dns::kTypeSOA || q.type == dns::kTypeANY;
    addSOA(w, inAnswer ? dns::Section::Answer : dns::Section::Authority, o);
    return;
  }

  // An in-zone name server answers its addresses from the setting, whatever the cache holds.
  const AnswerOptions::NameServer* ns = o.nameServers.empty() ? nullptr : zoneServer(zl.label, o);
  if (ns && (q.type == dns::kTypeA || q.type == dns::kTypeAAAA)) {
    addAddresses(w, dns::Section::Answer, owner, ns->ns, q.type);
    if (w.count(dns::Section::Answer) == 0) addSOA(w, dns::Section::Authority, o);
    return;
  }

  // The hold covers the lookup and the building of the answer records into the caller's buffer,
  // and ends before the reply is finished and sent. Reading the record through the hold, rather
  // than taking a shared reference, keeps its reference count off the cores that answer.
  bool found = false;
  {
    const auto hold = cache.read();
    if (const Record* rec = hold.findAnyCase(zl.label)) {
      found = true;
      addAnswers(w, *rec, owner, q.type);
    }
  }
  if (!found && !ns) {
    w.header.rcode = dns::kRcodeNXDomain;
    addSOA(w, dns::Section::Authority, o);
    return;
  }
  if (w.count(dns::Section::Answer) == 0) addSOA(w, dns::Section::Authority, o);
}

}  // namespace

WireReply handleDNS(const dns::Message& query, const NameCache& cache, std::span<uint8_t> out,
                    const AnswerOptions& options) {
  dns::Writer w(out);
  answerQuery(w, query, cache, options);
  return w.finish();
}

WireReply handleDNS(const dns::Message& query, const NameCache& cache, std::span<uint8_t> out) {
  return handleDNS(query, cache, out, kNoOptions);
}

std::optional<AnswerOptions> makeAnswerOptions(const DNSStandards& s, std::string& problem,
                                               const RandomSource& draw) {
  AnswerOptions o;
  o.ednsUDPSize = s.ednsUDPSize;
  o.nsid = s.nsid;
  if (!s.cookieSecret.empty()) {
    ParsedCookieSecret parsed = parseCookieSecret(s.cookieSecret, draw);
    if (parsed.err) {
      problem = "ozn: " + parsed.err->Error();
      return std::nullopt;
    }
    o.cookieSecret = parsed.secret;
  }
  for (const ZoneNameServer& ns : s.zoneNS) {
    AnswerOptions::NameServer n{ns, std::vector<uint8_t>(dns::kMaxNameWire), {}};
    size_t len = 0;
    if (dns::encodeName(ns.name, n.wire, len) != dns::EncodeError::None) {
      problem = "ozn: ZONE_NS: \"" + ns.name + "\" is no host name";
      return std::nullopt;
    }
    n.wire.resize(len);
    if (ns.inZone) {
      // A name of the zone, fully qualified: its label is what comes before ".qova.".
      const std::string_view name(ns.name);
      n.label = zolt::LowerASCII(
          name.substr(0, name.size() - std::min(name.size(), kZoneSuffixFQ.size())));
    }
    o.nameServers.push_back(std::move(n));
  }
  return o;
}

namespace {

// The OPT record of a reply to a query whose OPT record is e: no options unless added.
dns::OptData replyOPT(const AnswerOptions& o, const dns::Edns& e, uint16_t rcode = 0) {
  dns::OptData opt;
  opt.udpSize = o.ednsUDPSize;
  opt.extendedRcode = dns::splitRcode(rcode).extended;
  opt.flags = e.flags & dns::kEdnsFlagDO;
  return opt;
}

// Appends opt to the finished reply of s, the last record, and notes where it starts.
void addOPT(Served& s, std::span<uint8_t> out, const dns::OptData& opt) {
  const size_t at = *s.reply;
  s.reply = dns::appendOPT(out, at, opt);
  if (s.reply) s.optAt = static_cast<uint16_t>(at);
}

// The largest UDP reply the client takes (RFC 6891 §6.2.5, §7).
size_t clientLimit(const AnswerOptions& o, const dns::Edns& e) {
  if (!e.present()) return 512;
  return std::min<size_t>(std::max<size_t>(e.udpSize, 512), o.ednsUDPSize);
}

// A rejection of the message with header h: its flags kept, AA 0, the question echoed when asked
// for and decoded; with EDNS on and the message's OPT record decoded, an OPT record of the
// reply's own.
Served rejectMessage(const dns::Header& h, uint8_t rcode, const dns::Message* partial,
                     bool echoQuestion, const AnswerOptions& o, std::span<uint8_t> out) {
  dns::Writer w(out);
  w.header.id = h.id;
  w.header.qr = true;
  w.header.opcode = rcode == dns::kRcodeNotImp ? h.opcode : dns::kOpcodeQuery;
  w.header.tc = h.tc;
  w.header.rd = h.rd;
  w.header.ra = h.ra;
  w.header.ad = h.ad;
  w.header.cd = h.cd;
  w.header.rcode = rcode;
  if (echoQuestion && partial && partial->hasQuestion) {
    const auto& q = partial->question;
    w.question(q.name.wire(), q.type, q.qclass);
  }
  Served s;
  s.reply = w.finish();
  if (s.reply && o.edns() && partial && partial->edns.present())
    addOPT(s, out, replyOPT(o, partial->edns));
  return s;
}

// The reply to a decoded query with EDNS on. One Served throughout, built in the caller's.
Served serveEDNS(const dns::Header& h, const dns::Message& m, const NameCache& cache,
                 std::span<uint8_t> out, const AnswerOptions& o, const QueryOrigin& origin) {
  const dns::Edns& e = m.edns;
  Served s;
  dns::OptData opt;
  CookieOptionData cookie{};
  if (e.present()) {
    const bool malformed = e.count > 1 || e.section != dns::Section::Additional || !e.rootOwner ||
                           !e.optionsWellFormed ||
                           (o.cookieSecret && e.cookie.shape == dns::CookieShape::Malformed);
    if (malformed) {
      s = rejectMessage(h, dns::kRcodeFormErr, &m, true, o, out);
      return s;
    }
    if (e.version > 0) {
      dns::Writer w(out);
      w.header = replyHeader(m.header);
      w.header.rcode = dns::splitRcode(dns::kRcodeBadVers).header;
      if (m.hasQuestion) w.question(m.question.name.wire(), m.question.type, m.question.qclass);
      opt = replyOPT(o, e, dns::kRcodeBadVers);
      s.reply = w.finish();
      s.extendedRcode = opt.extendedRcode;
      if (s.reply) addOPT(s, out, opt);
      return s;
    }
    opt = replyOPT(o, e);
    if (e.nsid && !o.nsid.empty()) opt.nsid = o.nsid;
    if (o.cookieSecret && e.cookie.shape != dns::CookieShape::Absent) {
      const CookieAddress addr = origin.peer ? cookieAddress(*origin.peer) : CookieAddress{};
      const auto now = static_cast<uint32_t>(static_cast<uint64_t>(zolt::UnixSeconds()));
      const auto client = e.cookie.client.first<dns::kClientCookieSize>();
      if (e.cookie.shape == dns::CookieShape::WithServer)
        s.cookieValid = cookieValid(
            checkServerCookie(client, e.cookie.server, addr.ip(), now, *o.cookieSecret));
      // Every reply gets a fresh server cookie, valid or not: none is ever required.
      cookie = makeCookieOption(client, addr.ip(), now, *o.cookieSecret);
      opt.cookie = cookie;
    }
  }

  dns::Writer w(out);
  answerQuery(w, m, cache, o);
  s.reply = w.finish();
  if (s.reply && e.present()) addOPT(s, out, opt);
  if (!s.reply) return s;
  if (origin.transport == counters::Transport::UDP && *s.reply > clientLimit(o, e)) {
    const size_t len = *s.reply;
    s.reply = truncateReply(out, len, s.optAt);
    s.truncated = true;
    if (s.reply && s.optAt) s.optAt = static_cast<uint16_t>(*s.reply - (len - s.optAt));
  }
  return s;
}

Served serveUnguarded(std::span<const uint8_t> msg, const NameCache& cache, std::span<uint8_t> out,
                      const AnswerOptions& o, const QueryOrigin& origin) {
  dns::Header h;
  if (!dns::parseHeader(msg, h)) return {std::nullopt, counters::DropReason::TooShort};
  const dns::HeaderCheck check = dns::checkHeader(h);
  if (check == dns::HeaderCheck::Drop) return {std::nullopt, counters::DropReason::Response};
  dns::Message m;
  if (check != dns::HeaderCheck::Accept) {
    const uint8_t rcode =
        check == dns::HeaderCheck::NotImp ? dns::kRcodeNotImp : dns::kRcodeFormErr;
    if (!o.edns()) return rejectMessage(h, rcode, nullptr, false, o, out);
    (void)dns::decodeMessage(msg, m);  // only its OPT record is looked at
    return rejectMessage(h, rcode, &m, false, o, out);
  }
  if (dns::decodeMessage(msg, m) != dns::DecodeError::None)
    return rejectMessage(h, dns::kRcodeFormErr, &m, true, o, out);
  if (!o.edns()) {
    dns::Writer w(out);
    answerQuery(w, m, cache, o);
    return {w.finish()};
  }
  return serveEDNS(h, m, cache, out, o, origin);
}

}  // namespace

WireReply truncateReply(std::span<uint8_t> reply, size_t len, size_t optAt) {
  const auto cut = dns::truncateToQuestion(reply.first(len));
  if (!cut || optAt == 0 || optAt < *cut || optAt >= len) return cut;
  std::memmove(reply.data() + *cut, reply.data() + optAt, len - optAt);
  reply[10] = 0;
  reply[11] = 1;  // ARCOUNT: the OPT record alone
  return *cut + (len - optAt);
}

Served serveMessage(std::span<const uint8_t> msg, const NameCache& cache, std::span<uint8_t> out,
                    const AnswerOptions& options, const QueryOrigin& origin) {
  try {
    return serveUnguarded(msg, cache, out, options, origin);
  } catch (const std::exception&) {
    return {};
  }
}

Served serveMessage(std::span<const uint8_t> msg, const NameCache& cache, std::span<uint8_t> out) {
  try {
    return serveUnguarded(msg, cache, out, kNoOptions, QueryOrigin{});
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ozn
