#include "cmd/ozn/ptr.h"

namespace ozn {

namespace {
constexpr size_t kArpaSuffixLen = 14;  // the dot ending the fourth label, then "in-addr.arpa."
}

Reply handlePTR(dns::Writer& reply, const dns::Question& question, const NameCache& cache) {
  // Decoded names are always fully qualified.
  const std::string ip = arpaToIP(question.name.text());
  if (ip.empty()) {
    reply.header.rcode = dns::kRcodeNXDomain;
    return reply.finish();
  }
  const auto owner = question.name.wire();
  {
    // One shared hold for the whole scan: it sees the cache wholly before or after any store.
    // Records are written into the caller's buffer here; nothing is sent until it is released.
    const auto hold = cache.read();
    for (const auto& [label, rec] : hold.entries()) {
      for (const auto& a : rec->A) {
        if (a != ip) continue;
        reply.addNameRecord(dns::Section::Answer, owner, dns::kTypePTR, kRecordTTL,
                            dns::NameText{rec->Name, ".qova."});
      }
      if (reply.error() != dns::EncodeError::None) break;  // nothing will be sent anyway
    }
  }
  if (reply.count(dns::Section::Answer) == 0) reply.header.rcode = dns::kRcodeNXDomain;
  return reply.finish();
}

std::string arpaToIP(std::string_view name) {
  if (name.size() <= kArpaSuffixLen) return {};
  const auto parts = splitDot(name.substr(0, name.size() - kArpaSuffixLen));
  if (parts.size() != 4) return {};
  std::string out;
  out.reserve(name.size());
  for (size_t i = 4; i-- > 0;) {
    out += parts[i];
    if (i > 0) out += '.';
  }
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
