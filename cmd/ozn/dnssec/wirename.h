#pragma once
// Uncompressed wire names as DNSSEC needs them: checked, lower-cased, their labels counted, and the
// zone every key of this server signs for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ozn::dnssec {

// The zone apex "qova." in wire form: the only zone a key may belong to, and the signer name of
// every RRSIG.
inline constexpr std::array<uint8_t, 6> kZoneWire{4, 'q', 'o', 'v', 'a', 0};

// Length of the well-formed uncompressed wire name at the start of b (labels of 1 to 63 bytes, a
// final zero byte, at most 255 bytes in all), or 0 when b does not start with one.
size_t wireNameLength(std::span<const uint8_t> b);

// Copies the wire name with ASCII letters lower-cased to out, which holds name.size() bytes and may
// be name itself. Only label bytes change; length bytes are copied as they are.
void lowerWireName(std::span<const uint8_t> name, uint8_t* out);

// The RRSIG Labels field of a well-formed name: its labels, the root not counted and a leading "*"
// label not counted (RFC 4034 section 3.1.3).
uint8_t rrsigLabels(std::span<const uint8_t> name);

// Whether a well-formed name lies at or below kZoneWire, letters compared without case.
bool inZone(std::span<const uint8_t> name);

}  // namespace ozn::dnssec
