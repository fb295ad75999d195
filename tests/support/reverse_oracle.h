#pragma once
// The reverse-name rule as plain text functions: what the allocation-free reader of the DNS
// service is held against in tests and fuzzers.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/dnsservice/ptr.h"

namespace ozntest {

// Segments between dots: each dot ends a segment (empty ones too); a final segment is kept only
// when it is not empty. Backslash escapes are not honoured.
inline std::vector<std::string> splitDot(std::string_view text) {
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

// The dotted address text of a fully qualified four-label reverse name, or empty text.
inline std::string arpaToIP(std::string_view name) {
  std::string out(name.size(), '\0');
  out.resize(ozn::reversedAddress(name, out.data()).size());
  return out;
}

}  // namespace ozntest
