#pragma once
// Form-encoded query strings ("a=1&b=x+y"), decoded the way HTTP form values are.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozn {

// Percent-decodes s into out ("+" becomes a space when plusIsSpace, as in a query, and stays
// itself in a path); false on a malformed escape, out then unspecified.
bool percentUnescape(std::string_view s, bool plusIsSpace, std::string& out);

// Decodes one form-encoded component: "+" becomes a space and "%XX" (either letter case) the
// byte XX. Returns nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s);

// Every usable key/value pair of rawQuery (the text after "?", without it), in order. Pairs are
// separated by "&"; an empty pair, a pair containing ";" and a pair with a malformed escape in
// its key or value are skipped. A pair without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The first value of key in rawQuery under the rules of parseQuery, or the empty text when no
// usable pair has that key. Allocates only for decoded texts too long for a short string.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace ozn
