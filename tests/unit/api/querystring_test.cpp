/*
 * Pins down how a query string is read in three layers: undoing the escapes of one text, splitting
 * a query into decoded pairs, and finding the value of one key. A broken escape is an error in the
 * first layer, costs only its own pair in the second, and so is passed over by the third.
 */
#include "cmd/ozn/api/querystring.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct UnescapeCase {
  const char* name;
  std::string input;
  // nullopt means the text cannot be decoded, which is not the same as decoding to an empty
  // string.
  std::optional<std::string> expected;
};

// One broken escape fails the whole text: "ab%4" gives nullopt, not "ab".
TEST(QueryString, Unescape) {
  const std::vector<UnescapeCase> cases = {
      {"empty", "", ""},
      {"plain", "belvix", "belvix"},
      {"plus is space", "a+b", "a b"},
      {"escaped plus", "a%2Bb", "a+b"},
      {"lower-case hex", "%3c%3E", "<>"},
      {"escaped percent", "100%25", "100%"},
      {"escaped NUL", "a%00b", std::string("a\0b", 3)},
      {"high byte", "%C3%A9", "\xC3\xA9"},
      {"lone percent", "%", std::nullopt},
      {"one digit", "%4", std::nullopt},
      {"one digit then end", "ab%4", std::nullopt},
      {"not hex", "%zz", std::nullopt},
      {"half hex", "%4g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ozn::queryUnescape(c.input), c.expected);
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  const char* name;
  std::string input;
  Pairs expected;
};

// Splitting comes before decoding: a=%26b has no raw ampersand, so it stays one pair with the
// value &b. The semicolon is looked for in the raw pair too, so a=1;b=2 is dropped whole while
// a=%3B passes.
TEST(QueryString, ParseQuery) {
  const std::vector<ParseCase> cases = {
      {"empty", "", {}},
      {"one pair", "name=belvix", {{"name", "belvix"}}},
      {"two pairs", "name=x&type=A", {{"name", "x"}, {"type", "A"}}},
      {"no equals", "name", {{"name", ""}}},
      {"empty value", "name=", {{"name", ""}}},
      {"empty key", "=x", {{"", "x"}}},
      {"value keeps later equals", "a=b=c", {{"a", "b=c"}}},
      {"empty pairs skipped", "&&a=1&&", {{"a", "1"}}},
      {"semicolon pair skipped", "a=1;b=2&c=3", {{"c", "3"}}},
      {"semicolon in key skipped", "a;=1&c=3", {{"c", "3"}}},
      {"bad escape in value skipped", "name=%zz&name=ok", {{"name", "ok"}}},
      {"bad escape in key skipped", "n%ame=x&name=y", {{"name", "y"}}},
      {"escaped key", "n%61me=x", {{"name", "x"}}},
      {"escaped ampersand stays inside", "a=%26b", {{"a", "&b"}}},
      {"escaped semicolon is fine", "a=%3B", {{"a", ";"}}},
      {"plus in key and value", "a+b=c+d", {{"a b", "c d"}}},
      {"repeated keys kept in order", "a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ozn::parseQuery(c.input), c.expected);
  }
}

struct ValueCase {
  const char* name;
  std::string query;
  std::string key;
  // Empty both for an absent key and for one whose first usable value is empty.
  std::string expected;
};

// A pair that fails to decode does not count as the first: name=%&name=b gives b, while
// name=&name=b gives the empty text.
TEST(QueryString, FirstValueWins) {
  const std::vector<ValueCase> cases = {
      {"absent", "type=A", "name", ""},
      {"empty query", "", "name", ""},
      {"first of two", "name=a&name=b", "name", "a"},
      {"first usable of two", "name=%&name=b", "name", "b"},
      {"empty first value wins", "name=&name=b", "name", ""},
      {"decoded", "name=a+b%21", "name", "a b!"},
      {"key match is exact", "Name=x", "name", ""},
      {"key decoded before match", "%6Eame=x", "name", "x"},
      {"long value", "name=" + std::string(100, 'z'), "name", std::string(100, 'z')},
      {"semicolon separated is one bad pair", "name=x;type=A", "name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ozn::queryValue(c.query, c.key), c.expected);
  }
}

}  // namespace
