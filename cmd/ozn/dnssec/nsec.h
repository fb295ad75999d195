#pragma once
// NSEC RDATA (RFC 4034 section 4) for answers made on the fly: type bitmaps, and the compact
// denial of RFC 9824, where the NSEC is owned by the question name itself and its next name is
// the name's immediate successor.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ozn::dnssec {

// The meta-type of RFC 9824 that marks a name as nonexistent in a compact answer's bitmap.
inline constexpr uint16_t kTypeNXNAME = 128;

// The type bitmap of RFC 4034 section 4.1.2 for types (any order, repeats ignored): one window
// block per 256 types in use, in increasing order, each as window number, length and the bitmap
// bytes with trailing zero bytes left out. No types give an empty bitmap.
std::vector<uint8_t> typeBitmap(std::span<const uint16_t> types);

// The immediate successor of a well-formed wire name in canonical order, lower-cased (the absolute
// method of RFC 4471 section 3.1.2): "\000." prefixed when that fits in 255 bytes; else the first
// label with a zero byte appended when that fits; else the first label raised to the least greater
// label no longer than it (trailing 0xff bytes dropped, the last byte left increased, upper-case
// letters' codes skipped); where the label is all 0xff bytes, the same steps on the name without
// it. nullopt when name is malformed, or when that walk reaches the zone apex qova. (the apex
// itself, or a name outside the zone that needs the walk).
std::optional<std::vector<uint8_t>> successorName(std::span<const uint8_t> name);

// NSEC RDATA: next (a well-formed wire name, written as given) then typeBitmap(types).
std::vector<uint8_t> nsecRdata(std::span<const uint8_t> next, std::span<const uint16_t> types);

// The NSEC RDATA of a compact answer for a nonexistent owner (RFC 9824): next name
// successorName(owner) and the bitmap RRSIG, NSEC, NXNAME. nullopt as successorName gives it.
std::optional<std::vector<uint8_t>> compactNXNAMERdata(std::span<const uint8_t> owner);

// The NSEC RDATA of a compact NODATA answer for an owner that exists with the given types: next
// name successorName(owner) and the bitmap of types plus RRSIG and NSEC. The caller leaves out the
// type asked for. nullopt as successorName gives it.
std::optional<std::vector<uint8_t>> compactNODATARdata(std::span<const uint8_t> owner,
                                                       std::span<const uint16_t> types);

}  // namespace ozn::dnssec
