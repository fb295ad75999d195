#include "cmd/ozn/dnsservice/answer.h"

#include <array>

#include "cmd/ozn/dnsservice/ptr.h"
#include "dns/name.h"
#include "zolt/string.h"

namespace ozn {

namespace {

// "in-addr.arpa." on the wire.
constexpr std::array<uint8_t, 14> kArpaWire = {7,   'i', 'n', '-', 'a', 'd', 'd',
                                               'r', 4,   'a', 'r', 'p', 'a', 0};

void addSOA(dns::Writer& w, dns::Section s) {
  const SoaRecord soa = soaRecord();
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

ZoneLabel parseQOVAName(std::string_view name) {
  const bool fq = dns::isFqdn(name);
  if (!dns::isSubDomain(kZoneApex, name)) return {{}, false};
  const size_t n = name.size() + (fq ? 0 : 1);  // length of the fully qualified text
  if (n == kZoneApex.size() && zolt::EqualFoldASCII(name.substr(0, 4), kZoneApex.substr(0, 4)))
    return {{}, true};
  if (n < kZoneApex.size()) return {{}, false};
  size_t len = n - kZoneApex.size();
  if (len > 0 && name[len - 1] == '.') --len;
  const std::string_view label = name.substr(0, len);
  return {label, !label.empty()};
}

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

WireReply handleDNS(const dns::Message& query, const NameCache& cache, std::span<uint8_t> out) {
  dns::Writer w(out);
  w.header = replyHeader(query.header);
  if (!query.hasQuestion) {
    w.header.rcode = dns::kRcodeFormErr;
    return w.finish();
  }
  const dns::Question& q = query.question;
  const auto owner = q.name.wire();  // owner names repeat the question as asked
  w.question(owner, q.type, q.qclass);

  // The class is not examined: every question is answered as IN.
  if (q.type == dns::kTypePTR && dns::isSubDomainWire(kArpaWire, owner))
    return handlePTR(w, q, cache);

  const ZoneLabel zl = parseQOVAName(q.name);
  if (!zl.ok) {
    w.header.rcode = dns::kRcodeRefused;
    return w.finish();
  }
  if (zl.label.empty()) {
    const bool inAnswer = q.type == dns::kTypeSOA || q.type == dns::kTypeANY;
    addSOA(w, inAnswer ? dns::Section::Answer : dns::Section::Authority);
    return w.finish();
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
  if (!found) {
    w.header.rcode = dns::kRcodeNXDomain;
    addSOA(w, dns::Section::Authority);
    return w.finish();
  }
  if (w.count(dns::Section::Answer) == 0) addSOA(w, dns::Section::Authority);
  return w.finish();
}

namespace {

Served serveUnguarded(std::span<const uint8_t> msg, const NameCache& cache,
                      std::span<uint8_t> out) {
  dns::Header h;
  if (!dns::parseHeader(msg, h)) return {std::nullopt, counters::DropReason::TooShort};
  const dns::HeaderCheck check = dns::checkHeader(h);
  if (check == dns::HeaderCheck::Drop) return {std::nullopt, counters::DropReason::Response};

  auto reject = [&](uint8_t rcode, const dns::Message* partial) -> WireReply {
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
    if (partial && partial->hasQuestion) {
      const auto& q = partial->question;
      w.question(q.name.wire(), q.type, q.qclass);
    }
    return w.finish();
  };
  if (check == dns::HeaderCheck::NotImp) return {reject(dns::kRcodeNotImp, nullptr)};
  if (check == dns::HeaderCheck::FormErr) return {reject(dns::kRcodeFormErr, nullptr)};

  dns::Message m;
  if (dns::decodeMessage(msg, m) != dns::DecodeError::None) return {reject(dns::kRcodeFormErr, &m)};
  return {handleDNS(m, cache, out)};
}

}  // namespace

Served serveMessage(std::span<const uint8_t> msg, const NameCache& cache, std::span<uint8_t> out) {
  try {
    return serveUnguarded(msg, cache, out);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ozn
