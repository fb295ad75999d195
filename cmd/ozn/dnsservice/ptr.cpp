#include "cmd/ozn/dnsservice/ptr.h"

#include "cmd/ozn/zone/name.h"

#include <array>

namespace ozn {

namespace {

constexpr size_t kArpaSuffixLen = 14;  // the dot ending the fourth label, then "in-addr.arpa."

// arpaToIP written into out (at least name.size() bytes), without allocating: the text, or an
// empty view when the name is not of the four-label form.
std::string_view reversedAddress(std::string_view name, char* out) {
  if (name.size() <= kArpaSuffixLen) return {};
  const std::string_view rest = name.substr(0, name.size() - kArpaSuffixLen);
  // The segments as splitDot finds them: every dot ends one, a final one counts when not empty.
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

}  // namespace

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
      reply.addNameRecord(dns::Section::Answer, owner, dns::kTypePTR, kRecordTTL,
                          dns::NameText{rec.name(), kZoneSuffixFQ});
    });
  }
  if (reply.count(dns::Section::Answer) == 0) reply.header.rcode = dns::kRcodeNXDomain;
}

std::string arpaToIP(std::string_view name) {
  std::string out(name.size(), '\0');
  out.resize(reversedAddress(name, out.data()).size());
  return out;
}

std::vector<std::string> splitDot(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : text) {
    if (c == '.') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace ozn
