#pragma once
// The zone check on a name's presentation text: the rule the DNS service's check on the wire
// form is held against in tests and fuzzers.

#include <string_view>

#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/zone/name.h"
#include "dns/name.h"
#include "zolt/string.h"

namespace ozntest {

// The bare label (a prefix of name, letter case kept) and whether name lies in the zone; the
// apex gives an empty label and ok.
inline ozn::ZoneLabel parseQOVAName(std::string_view name) {
  const bool fq = dns::isFqdn(name);
  if (!dns::isSubDomain(ozn::kZoneApex, name)) return {{}, false};
  const size_t n = name.size() + (fq ? 0 : 1);  // length of the fully qualified text
  if (n == ozn::kZoneApex.size() &&
      zolt::EqualFoldASCII(name.substr(0, 4), ozn::kZoneApex.substr(0, 4)))
    return {{}, true};
  if (n < ozn::kZoneApex.size()) return {{}, false};
  size_t len = n - ozn::kZoneApex.size();
  if (len > 0 && name[len - 1] == '.') --len;
  const std::string_view label = name.substr(0, len);
  return {label, !label.empty()};
}

}  // namespace ozntest
