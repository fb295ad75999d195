#include "cmd/ozn/dnssec/nsec.h"

#include <algorithm>
#include <array>

#include "cmd/ozn/dnssec/canonical.h"
#include "cmd/ozn/dnssec/wirename.h"
#include "dns/name.h"

namespace ozn::dnssec {

std::vector<uint8_t> typeBitmap(std::span<const uint16_t> types) {
  std::vector<uint16_t> sorted(types.begin(), types.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < sorted.size()) {
    const uint8_t window = static_cast<uint8_t>(sorted[i] >> 8);
    std::array<uint8_t, 32> bits{};
    size_t used = 0;
    for (; i < sorted.size() && (sorted[i] >> 8) == window; ++i) {
      const uint8_t low = static_cast<uint8_t>(sorted[i]);
      bits[low / 8] |= static_cast<uint8_t>(0x80 >> (low % 8));
      used = low / 8 + 1;
    }
    out.push_back(window);
    out.push_back(static_cast<uint8_t>(used));
    out.insert(out.end(), bits.begin(), bits.begin() + static_cast<ptrdiff_t>(used));
  }
  return out;
}

namespace {

// The first label raised to the least greater label no longer than it, with the rest kept; false
// when the label is all 0xff bytes (no such label).
bool raiseFirstLabel(std::vector<uint8_t>& name) {
  size_t len = name[0];
  while (len > 0 && name[len] == 0xff)
    --len;
  if (len == 0) return false;
  uint8_t& last = name[len];
  ++last;
  // Canonical order compares letters lower-cased, so an upper-case code would sort lower.
  if (last >= 'A' && last <= 'Z') last = 'Z' + 1;
  name.erase(name.begin() + static_cast<ptrdiff_t>(len) + 1,
             name.begin() + static_cast<ptrdiff_t>(name[0]) + 1);
  name[0] = static_cast<uint8_t>(len);
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> successorName(std::span<const uint8_t> name) {
  const size_t len = wireNameLength(name);
  if (len == 0 || len != name.size()) return std::nullopt;
  std::vector<uint8_t> out(name.begin(), name.end());
  lowerWireName(out, out.data());
  if (len + 2 <= dns::kMaxNameWire) {
    out.insert(out.begin(), {1, 0});
    return out;
  }
  // Nothing fits below the name: the next one is the name with its first label lengthened, else
  // raised, else the same done to its parent, which then sorts after everything below the name.
  while (out.size() > kZoneWire.size() && dns::isSubDomainWire(kZoneWire, out)) {
    if (out[0] < dns::kMaxLabel && out.size() + 1 <= dns::kMaxNameWire) {
      out.insert(out.begin() + out[0] + 1, 0);
      ++out[0];
      return out;
    }
    if (raiseFirstLabel(out)) return out;
    out.erase(out.begin(), out.begin() + out[0] + 1);
  }
  return std::nullopt;
}

std::vector<uint8_t> nsecRdata(std::span<const uint8_t> next, std::span<const uint16_t> types) {
  std::vector<uint8_t> out(next.begin(), next.end());
  const auto bitmap = typeBitmap(types);
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  return out;
}

std::optional<std::vector<uint8_t>> compactNXNAMERdata(std::span<const uint8_t> owner) {
  const auto next = successorName(owner);
  if (!next) return std::nullopt;
  constexpr std::array<uint16_t, 3> types{kTypeRRSIG, kTypeNSEC, kTypeNXNAME};
  return nsecRdata(*next, types);
}

std::optional<std::vector<uint8_t>> compactNODATARdata(std::span<const uint8_t> owner,
                                                       std::span<const uint16_t> types) {
  const auto next = successorName(owner);
  if (!next) return std::nullopt;
  std::vector<uint16_t> all(types.begin(), types.end());
  all.push_back(kTypeRRSIG);
  all.push_back(kTypeNSEC);
  return nsecRdata(*next, all);
}

}  // namespace ozn::dnssec
