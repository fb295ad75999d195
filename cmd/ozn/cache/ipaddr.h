#pragma once
// Address texts as the answering rule reads them.

#include <cstdint>
#include <span>
#include <string_view>

namespace ozn {

// Address texts: IPv4 dotted decimal without leading zeros, or IPv6 text (optionally with a
// dotted IPv4 tail); anything else (zones, spaces) is not an address.
bool parseIPv4(std::string_view text, std::span<uint8_t, 4> out);
// The 16-byte form of an address text (IPv4 as IPv4-mapped); false when it does not parse.
bool parseIP(std::string_view text, std::span<uint8_t, 16> out);
// True when the 16-byte form is an IPv4 address (IPv4-mapped).
bool isIPv4Mapped(std::span<const uint8_t, 16> ip);

}  // namespace ozn
