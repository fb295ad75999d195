/*
 * Walks uncompressed wire names label by label, each length byte giving the step to the next.
 * wireNameLength does the checking; the label count relies on a name that has passed it.
 */
#include "cmd/ozn/dnssec/wirename.h"

#include "dns/name.h"

namespace ozn::dnssec {

size_t wireNameLength(std::span<const uint8_t> b) {
  size_t pos = 0;
  while (pos < b.size()) {
    const uint8_t len = b[pos];
    if (len == 0) return pos + 1 <= dns::kMaxNameWire ? pos + 1 : 0;
    // Compression pointers and the reserved label types are not part of an uncompressed name.
    if (len > dns::kMaxLabel) return 0;
    pos += 1 + len;
    if (pos >= dns::kMaxNameWire) return 0;
  }
  return 0;
}

// Each byte is read before its place is written, so out may be name itself.
void lowerWireName(std::span<const uint8_t> name, uint8_t* out) {
  size_t pos = 0;
  while (pos < name.size()) {
    const uint8_t len = name[pos];
    out[pos] = len;
    for (size_t i = pos + 1; i <= pos + len && i < name.size(); ++i) {
      const uint8_t c = name[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
    }
    if (len == 0) break;
    pos += 1 + len;
  }
}

uint8_t rrsigLabels(std::span<const uint8_t> name) {
  uint8_t labels = 0;
  size_t pos = 0;
  while (pos < name.size() && name[pos] != 0) {
    ++labels;
    pos += 1 + name[pos];
  }
  // For example, *.qova. has two labels but gives 1, whereas a first label such as *a has length 2
  // and still counts.
  if (labels > 0 && name[0] == 1 && name.size() > 1 && name[1] == '*') --labels;
  return labels;
}

bool inZone(std::span<const uint8_t> name) {
  return dns::isSubDomainWire(kZoneWire, name);
}

}  // namespace ozn::dnssec
