#pragma once
// The one JSON writer behind every body the service writes: compact, with our escapes.

#include <string>
#include <string_view>

namespace ozn::json {

// Appends s as a JSON string literal: \" \\ \b \f \n \r \t, other controls as \u00xx,
// < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, and \ufffd for each byte that is not
// part of a valid UTF-8 sequence.
void appendString(std::string& out, std::string_view s);

}  // namespace ozn::json
