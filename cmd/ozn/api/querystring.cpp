/*
 * Splits form-encoded queries into pairs and decodes them. parseQuery and queryValue both walk the
 * pairs through eachPair, so they skip the same ones; eachPair decodes with percentUnescape into
 * two strings that its caller owns and that are reused for each pair.
 */
#include "cmd/ozn/api/querystring.h"

#include "zolt/string.h"

namespace ozn {

bool percentUnescape(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape needs three bytes from i on: %4 at the end has two and fails. %2F gives 2 << 4 |
      // 15 = 47, the slash.
      if (s.size() - i < 3) return false;
      const int hi = zolt::HexDigitValue(s[i + 1]);
      const int lo = zolt::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

namespace {

// Calls visit(key, value) for each usable pair in order until it returns false.
template <class Visit>
void eachPair(std::string_view raw, std::string& key, std::string& value, Visit visit) {
  // The split is made on the raw text, before decoding, so an escaped & or = stays part of its key
  // or value. a=%41&b gives (a, A) and (b, empty).
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!percentUnescape(k, true, key) || !percentUnescape(v, true, value)) continue;
    if (!visit(key, value)) return;
  }
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  if (!percentUnescape(s, true, out)) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string key, value;
  eachPair(rawQuery, key, value, [&](std::string& k, std::string& v) {
    pairs.emplace_back(k, v);
    return true;
  });
  return pairs;
}

std::string queryValue(std::string_view rawQuery, std::string_view wanted) {
  std::string key, value, found;
  eachPair(rawQuery, key, value, [&](std::string& k, std::string& v) {
    if (k != wanted) return true;
    // The walk's own string can be moved from, since returning false ends the walk and value is
    // not used again.
    found = std::move(v);
    return false;
  });
  return found;
}

}  // namespace ozn
