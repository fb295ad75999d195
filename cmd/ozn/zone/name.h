#pragma once
// The one zone this server is authoritative for, in every form the code needs it: the apex as
// text and on the wire, and the suffix that turns a bare label into a name of the zone.

#include <array>
#include <cstdint>
#include <string_view>

namespace ozn {

inline constexpr std::string_view kZoneApex = "qova.";
// A bare label plus this is the name as the HTTP API shows it ("example.qova").
inline constexpr std::string_view kZoneSuffix = ".qova";
// A bare label plus this is the name fully qualified ("example.qova.").
inline constexpr std::string_view kZoneSuffixFQ = ".qova.";
// The apex on the wire: its one label and the root.
inline constexpr std::array<uint8_t, 6> kZoneApexWire = {4, 'q', 'o', 'v', 'a', 0};

static_assert(kZoneSuffixFQ.substr(1) == kZoneApex && kZoneSuffix == kZoneSuffixFQ.substr(0, 5));

}  // namespace ozn
