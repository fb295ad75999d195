#include "cmd/ozn/dnsservice/ptr.h"

#include <array>
#include <span>

#include "cmd/ozn/zone/name.h"

namespace ozn {

namespace {

constexpr size_t kArpaSuffixLen = 14;  // the dot ending the fourth label, then "in-addr.arpa."

}  // namespace

std::string_view reversedAddress(std::string_view name, char* out) {
  if (name.size() <= kArpaSuffixLen) return {};
  const std::string_view rest = name.substr(0, name.size() - kArpaSuffixLen);
  // The segments: every dot ends one, a final one counts when not empty.
  std::array<std::string_view, 4> seg;
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '.') continue;
    if (n == seg.size()) return {};
    seg[n++] = rest.substr(start, i - start);
    start = i + 1;
  }
  if (start < rest.size()) {
    if (n == seg.size()) return {};
    seg[n++] = rest.substr(start);
  }
  if (n != seg.size()) return {};
  size_t len = 0;
  for (size_t i = seg.size(); i-- > 0;) {
    seg[i].copy(out + len, seg[i].size());
    len += seg[i].size();
    if (i > 0) out[len++] = '.';
  }
  return std::string_view(out, len);
}

WireReply handlePTR(dns::Writer& reply, const dns::Question& question, const NameCache& cache) {
  writePTR(reply, question, cache);
  return reply.finish();
}

void writePTR(dns::Writer& reply, const dns::Question& question, const NameCache& cache) {
  // Decoded names are always fully qualified.
  std::array<char, dns::kMaxNameText> buf;
  const std::string_view ip = reversedAddress(question.name.text(), buf.data());
  if (ip.empty()) {
    reply.header.rcode = dns::kRcodeNXDomain;
    return;
  }
  const auto owner = question.name.wire();
  {
    // One shared hold for the whole lookup: it sees the cache wholly before or after any store.
    // Records are written into the caller's buffer here; nothing is sent until it is released.
    const auto hold = cache.read();
    hold.forEachAHolder(ip, [&](const Record& rec) {
      if (reply.error() != dns::EncodeError::None) return;  // nothing will be sent anyway
      // A name that is no domain name (a label over 63 bytes or empty, over 255 bytes in all) is
      // left out: one such name must not leave every other holder of the address unanswered.
      std::array<uint8_t, dns::kMaxNameWire> target;
      size_t len = 0;
      if (dns::encodeName(dns::NameText{rec.name(), kZoneSuffixFQ}, target, len) !=
          dns::EncodeError::None)
        return;
      reply.beginRecord(dns::Section::Answer, owner, dns::kTypePTR, kRecordTTL);
      reply.rdBytes(std::span<const uint8_t>(target.data(), len));
      reply.endRecord();
    });
  }
  if (reply.count(dns::Section::Answer) == 0) reply.header.rcode = dns::kRcodeNXDomain;
}

}  // namespace ozn
