#pragma once
// Reading peer JSON: the checks and the prepared copy that the streaming decoders read from, so
// that what they read is bounded in depth and every escape is one they can take.

#include <optional>
#include <string>
#include <string_view>

namespace ozn::jsonread {

// Containers nested deeper than this read as null. No answer the service reads nests nearly as
// deep, so deeper nesting costs nothing that is read, while the parser's recursion stays bounded.
inline constexpr unsigned kMaxDepth = 64;

// Checks, without recursion, that text is exactly one JSON value, to its deepest level. On
// success prepared holds the copy that a parser bounded to kMaxDepth should read instead (a lone
// surrogate escape as \ufffd, a container deeper than kMaxDepth as null, an exponent beyond any
// double as the value it stands for), or stays empty when text itself will do.
bool prepare(std::string_view text, std::string& prepared);

// The bytes of the member of text's top-level object that Reader::member would pick (for a
// repeated name, its last value), exactly as received: a view into text. nullopt when text is
// not one JSON value that is an object, or has no such member.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name);

}  // namespace ozn::jsonread
