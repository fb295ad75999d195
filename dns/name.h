#pragma once
// Domain names in presentation form (text with backslash escapes) and in wire form (length-
// prefixed labels). Pure functions over caller storage: nothing here allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dns {

inline constexpr size_t kMaxNameWire = 255;  // whole name on the wire, final zero byte included
inline constexpr size_t kMaxLabel = 63;
// Presentation text of a wire name: every byte may become a four-character "\DDD".
inline constexpr size_t kMaxNameText = 4 * kMaxNameWire + 4;

// Why a name or a record could not be written.
enum class EncodeError : uint8_t {
  None,
  EmptyLabel,    // ".." inside a name, or a leading dot
  LabelTooLong,  // a label over 63 bytes once escapes are applied
  NameTooLong,   // over 255 bytes on the wire
  NotFqdn,       // the text does not end in an unescaped dot
  TxtTooLong,    // a TXT character-string over 255 bytes once escapes are applied
  Overflow,      // the message would not fit the buffer (or 65535 bytes)
  Sequence,      // records written out of section order, or too many of them
};

// True when text ends in a dot that is not escaped by a backslash.
bool isFqdn(std::string_view text);

// A name written as up to two pieces of text read as one (a label and a suffix, say), so a
// target can be encoded without building the joined text first.
struct NameText {
  std::string_view head;
  std::string_view tail;
};

// Encodes the fully qualified text name into out (at most 255 bytes). "\DDD" stands for the byte
// DDD modulo 256 and "\X" for X; an unescaped dot ends a label. "." is the root name. Returns the
// number of bytes written through len; on failure len is unspecified and out may be touched.
EncodeError encodeName(NameText name, std::span<uint8_t> out, size_t& len);
inline EncodeError encodeName(std::string_view name, std::span<uint8_t> out, size_t& len) {
  return encodeName(NameText{name, {}}, out, len);
}

// Appends the presentation form of one label's bytes to out at pos; returns the new position.
// The caller provides room for 4 bytes per label byte. Letter case is kept; '.', ' ', '\'', '@',
// ';', '(', ')', '"' and '\\' get a backslash; bytes outside 0x21..0x7e become "\DDD".
size_t appendLabelText(std::span<const uint8_t> label, char* out, size_t pos);

// Whether child lies at or below parent, both well-formed wire names: labels compared from the
// right, ASCII letters without regard to case. The root never lies inside a non-root parent.
bool isSubDomainWire(std::span<const uint8_t> parent, std::span<const uint8_t> child);

// The same test on presentation texts (made fully qualified first). A text that cannot be written
// as a wire name lies inside nothing.
bool isSubDomain(std::string_view parent, std::string_view child);

// ASCII-only case-insensitive equality of two byte ranges.
bool equalFoldASCII(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace dns
