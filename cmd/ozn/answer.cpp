/*
 * Turns one received DNS message into at most one reply for the zone, written into the caller's
 * buffer. serveMessage calls serveUnguarded, which judges the header before it decodes the rest
 * and hands a decoded query to handleDNS. There reverse lookups go to handlePTR, names outside the
 * zone are refused, the apex is answered by its SOA alone, and other names are looked up in the
 * cache. The address parsers give addAnswers the bytes it writes. Nothing is kept between calls;
 * the cache is read under a hold.
 */
#include "cmd/ozn/answer.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "cmd/ozn/ptr.h"
#include "dns/name.h"

namespace ozn {

namespace {

// "qova." and "in-addr.arpa." on the wire.
constexpr std::array<uint8_t, 6> kZoneWire = {4, 'q', 'o', 'v', 'a', 0};
constexpr std::array<uint8_t, 14> kArpaWire = {7,   'i', 'n', '-', 'a', 'd', 'd',
                                               'r', 4,   'a', 'r', 'p', 'a', 0};

void addSOA(dns::Writer& w, dns::Section s) {
  const SoaRecord soa = soaRecord();
  w.addSOA(s, kZoneWire, soa.ttl, soa.data);
}

bool equalFold(std::string_view a, std::string_view b) {
  return dns::equalFoldASCII(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// The answer records of step 8 for a cached record (the SOA of an SOA question included).
void addAnswers(dns::Writer& w, const NameRecord& rec, std::span<const uint8_t> owner,
                uint16_t type) {
  switch (type) {
    case dns::kTypeA:
      for (const auto& text : rec.A) {
        std::array<uint8_t, 16> ip{};
        // A text that does not parse, or that is plain IPv6, is left out; the other addresses
        // still go out.
        if (!parseIP(text, ip) || !isIPv4Mapped(ip)) continue;
        w.addA(dns::Section::Answer, owner, kRecordTTL,
               std::span<const uint8_t, 4>(ip.data() + 12, 4));
      }
      break;
    case dns::kTypeAAAA:
      for (const auto& text : rec.AAAA) {
        std::array<uint8_t, 16> ip{};
        if (!parseIP(text, ip)) continue;
        w.addAAAA(dns::Section::Answer, owner, kRecordTTL, ip);
      }
      break;
    case dns::kTypeNS:
      for (const auto& target : rec.NS) {
        // A target stored without its final dot gets it as a second piece, so no joined string is
        // built for it.
        const dns::NameText t =
            dns::isFqdn(target) ? dns::NameText{target, {}} : dns::NameText{target, "."};
        w.addNameRecord(dns::Section::Answer, owner, dns::kTypeNS, kRecordTTL, t);
      }
      break;
    case dns::kTypeTXT:
      // All texts go into one TXT record, one character string each. The format wants at least one
      // string in the data, so an empty list makes no record.
      if (!rec.TXT.empty()) {
        w.beginRecord(dns::Section::Answer, owner, dns::kTypeTXT, kRecordTTL);
        for (const auto& s : rec.TXT)
          w.rdCharString(s);
        w.endRecord();
      }
      break;
    case dns::kTypeSOA:
      addSOA(w, dns::Section::Answer);
      break;
    default:
      break;  // no records of other types (ANY included): the SOA after them tells so
  }
}

}  // namespace

// Works on lengths, so the label is a view into name and lives no longer than it. For belvix.qova,
// 11 characters, n is 12; taking off the 5 of the apex leaves 7, and dropping the dot before the
// zone leaves the 6 of belvix.
ZoneLabel parseQOVAName(std::string_view name) {
  const bool fq = dns::isFqdn(name);
  if (!dns::isSubDomain(kZoneApex, name)) return {{}, false};
  const size_t n = name.size() + (fq ? 0 : 1);  // length of the fully qualified text
  if (n == kZoneApex.size() && equalFold(name.substr(0, 4), kZoneApex.substr(0, 4)))
    return {{}, true};
  if (n < kZoneApex.size()) return {{}, false};
  size_t len = n - kZoneApex.size();
  if (len > 0 && name[len - 1] == '.') --len;
  const std::string_view label = name.substr(0, len);
  return {label, !label.empty()};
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

  const ZoneLabel zl = parseQOVAName(q.name.text());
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
    // rec may be read just while hold lives, which is why only found leaves the block.
    if (const NameRecord* rec = hold.find(zl.label)) {
      found = true;
      addAnswers(w, *rec, owner, q.type);
    }
  }
  if (!found) {
    w.header.rcode = dns::kRcodeNXDomain;
    addSOA(w, dns::Section::Authority);
    return w.finish();
  }
  // The name exists but gave no record of this type, so the reply keeps its rcode and carries the
  // SOA. The count is tested rather than the record's list, since addAnswers may have skipped
  // every text in it.
  if (w.count(dns::Section::Answer) == 0 && q.type != dns::kTypeSOA)
    addSOA(w, dns::Section::Authority);
  return w.finish();
}

namespace {

WireReply serveUnguarded(std::span<const uint8_t> msg, const NameCache& cache,
                         std::span<uint8_t> out) {
  dns::Header h;
  if (!dns::parseHeader(msg, h)) return std::nullopt;
  const dns::HeaderCheck check = dns::checkHeader(h);
  if (check == dns::HeaderCheck::Drop) return std::nullopt;

  // Writes a rejection from the received header, not through replyHeader: the flags are echoed as
  // they came, and the opcode is kept for NOTIMP only, any other rejection saying QUERY.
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
  if (check == dns::HeaderCheck::NotImp) return reject(dns::kRcodeNotImp, nullptr);
  if (check == dns::HeaderCheck::FormErr) return reject(dns::kRcodeFormErr, nullptr);

  dns::Message m;
  // A message that fails to decode may have its question read already; reject then repeats it,
  // going by hasQuestion.
  if (dns::decodeMessage(msg, m) != dns::DecodeError::None) return reject(dns::kRcodeFormErr, &m);
  return handleDNS(m, cache, out);
}

}  // namespace

WireReply serveMessage(std::span<const uint8_t> msg, const NameCache& cache,
                       std::span<uint8_t> out) {
  try {
    return serveUnguarded(msg, cache, out);
  } catch (...) {
    return std::nullopt;
  }
}

// Reads four fields of one to three digits with dots between. 256 fails the range test and 01 the
// leading-zero test, while 0 alone passes; a fourth digit is left unread and fails the next dot
// test or the final length test. On failure out may hold the fields read so far.
bool parseIPv4(std::string_view text, std::span<uint8_t, 4> out) {
  size_t i = 0;
  for (size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return false;
    out[field] = static_cast<uint8_t>(v);
  }
  return i == text.size();
}

bool parseIP(std::string_view text, std::span<uint8_t, 16> out) {
  std::array<uint8_t, 4> v4{};
  if (parseIPv4(text, v4)) {
    std::memset(out.data(), 0, 10);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, v4.data(), 4);
    return true;
  }
  // The longest IPv6 text is 45 characters; inet_pton wants it NUL-terminated.
  std::array<char, 64> buf{};
  // A NUL inside the text would end it early for inet_pton, which could then accept just its
  // front. The size limit leaves a zero byte of buf as the terminator.
  if (text.size() >= buf.size() || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf.data(), text.data(), text.size());
  return inet_pton(AF_INET6, buf.data(), out.data()) == 1;
}

bool isIPv4Mapped(std::span<const uint8_t, 16> ip) {
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

}  // namespace ozn
