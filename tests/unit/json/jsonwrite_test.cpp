/*
 * Compares the JSON writer's output byte for byte with expected texts, first for strings alone and
 * then for whole values. Two helpers write into an empty string, so the cases see just what one
 * call adds. Strings come out with HTML characters, controls and invalid UTF-8 escaped, and
 * objects with their keys in byte order whatever order they were given in. The last test covers
 * the form that ends in a line feed.
 */
#include "cmd/ozn/json/jsonwrite.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using ozn::jsonwrite::Member;
using ozn::jsonwrite::Value;

std::string str(std::string_view s) {
  std::string out;
  ozn::jsonwrite::appendString(out, s);
  return out;
}

std::string val(const Value& v) {
  std::string out;
  ozn::jsonwrite::appendValue(out, v);
  return out;
}

struct StringCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(JSONWrite, StringEscapes) {
  const std::vector<StringCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "belvix", R"("belvix")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is kept", "\x7f", "\"\x7f\""},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"other three-byte kept", "\xE2\x80\x94", "\"\xE2\x80\x94\""},
      {"two-byte kept", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"four-byte kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"one replacement per bad byte", "\xFF\xFE", R"("\ufffd\ufffd")"},
      {"truncated sequence", "\xE2\x80", R"("\ufffd\ufffd")"},
      {"overlong two-byte", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"bad byte then valid", "\xC3(\xC3\xA9", "\"\\ufffd(\xC3\xA9\""},
      {"slash kept", "a/b", R"("a/b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(str(c.input), c.expected);
  }
}

// Plain runs around any byte: every byte is written as it is written alone, whatever comes
// before or after it.
TEST(JSONWrite, EveryByteBetweenPlainRunsAsAlone) {
  // An int counter, since an unsigned char would wrap at 255 and the loop would never end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string one(1, static_cast<char>(b));
    const std::string alone = str(one);
    const std::string inner = alone.substr(1, alone.size() - 2);
    EXPECT_EQ(str("plain " + one + " run"), "\"plain " + inner + " run\"");
    // Doubling is a fair check for bytes from 0x80 up as well: no byte is both a lead and a
    // continuation, so two equal ones never form a valid character and are replaced one by one.
    EXPECT_EQ(str(one + one + "x"), "\"" + inner + inner + "x\"");
  }
}

TEST(JSONWrite, AppendStringAppends) {
  // Starts from text that is already there; str begins with an empty string and could not tell
  // appending from overwriting.
  std::string out = "x:";
  ozn::jsonwrite::appendString(out, "y");
  EXPECT_EQ(out, R"(x:"y")");
}

struct ValueCase {
  const char* name;
  Value value;
  std::string expected;
};

TEST(JSONWrite, Scalars) {
  const std::vector<std::string> empty;
  const std::vector<std::string> two = {"1.2.3.4", "a<b"};
  const std::array<Value, 2> items{Value::integer(1), Value::text("x")};
  // The limits need care: INT64_MIN has no positive counterpart in int64, so it cannot be negated
  // before printing, and 18446744073709551615 is 2^64 - 1, which fits count but not integer. An
  // empty list is written as null, while an empty array stays [].
  const std::vector<ValueCase> cases = {
      {"null", Value::null(), "null"},
      {"default is null", Value(), "null"},
      {"true", Value::boolean(true), "true"},
      {"false", Value::boolean(false), "false"},
      {"zero", Value::integer(0), "0"},
      {"negative", Value::integer(-42), "-42"},
      {"int64 min", Value::integer(INT64_MIN), "-9223372036854775808"},
      {"count", Value::count(18446744073709551615ull), "18446744073709551615"},
      {"text", Value::text("a\nb"), R"("a\nb")"},
      {"empty list is null", Value::list(empty), "null"},
      {"list in order", Value::list(two), R"(["1.2.3.4","a\u003cb"])"},
      {"empty array", Value::array({}), "[]"},
      {"array", Value::array(items), R"([1,"x"])"},
      {"empty object", Value::object({}), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(val(c.value), c.expected);
  }
}

TEST(JSONWrite, ObjectKeysInByteOrderAtEveryLevel) {
  const std::array<Member, 3> inner{
      {{"name", Value::text("x.qova")}, {"TXT", Value::null()}, {"A", Value::boolean(true)}}};
  const std::array<Value, 1> list{Value::object(inner)};
  // Byte order puts capitals before _ and _ before small letters: Z is 0x5A, _ is 0x5F and c is
  // 0x63. The object inside the array is sorted too, although the array keeps its own order.
  const std::array<Member, 6> outer{{{"root", Value::text("")},
                                     {"names", Value::array(list)},
                                     {"mode", Value::text("light")},
                                     {"count", Value::count(1)},
                                     {"Z", Value::integer(0)},
                                     {"_", Value::integer(1)}}};
  EXPECT_EQ(val(Value::object(outer)),
            R"({"Z":0,"_":1,"count":1,"mode":"light","names":[{"A":true,"TXT":null,)"
            R"("name":"x.qova"}],"root":""})");
}

TEST(JSONWrite, KeysCompareAsUnsignedBytes) {
  // \xC3 is 195 as an unsigned byte but -61 as a signed char, which would put it before a. A key
  // that begins another comes first, so a precedes ab.
  const std::array<Member, 4> members{{{"\xC3\xA9", Value::integer(3)},
                                       {"b", Value::integer(2)},
                                       {"ab", Value::integer(1)},
                                       {"a", Value::integer(0)}}};
  EXPECT_EQ(val(Value::object(members)), "{\"a\":0,\"ab\":1,\"b\":2,\"\xC3\xA9\":3}");
}

TEST(JSONWrite, LargeObjectIsSortedToo) {
  std::vector<std::string> keys;
  // Gives 30 distinct keys out of order, from D29 and C28 down to A0. They consist of letters and
  // digits, so the expected text can quote them without escaping.
  for (int i = 29; i >= 0; --i)
    keys.push_back(std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i));
  std::vector<Member> members;
  for (const auto& k : keys)
    members.push_back({k, Value::null()});
  const std::string out = val(Value::object(members));
  // Sorts a copy, leaving the strings that members was built from untouched. std::string also
  // compares chars as unsigned bytes, the order wanted of the writer.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::string expected = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) expected += ",";
    expected += "\"" + sorted[i] + "\":null";
  }
  expected += "}";
  EXPECT_EQ(out, expected);
}

TEST(JSONWrite, KeysAreEscaped) {
  // Keys take the same escapes as text values, including the one for HTML characters.
  const std::array<Member, 1> members{{{"a\"<", Value::integer(1)}}};
  EXPECT_EQ(val(Value::object(members)), R"({"a\"\u003c":1})");
}

TEST(JSONWrite, EncodeLineEndsWithOneLineFeed) {
  const std::array<Member, 1> members{{{"error", Value::text("?name= required")}}};
  // The closing line feed is the only raw one, since those inside texts are written as \n; one
  // value therefore fills exactly one line.
  EXPECT_EQ(ozn::jsonwrite::encodeLine(Value::object(members)),
            "{\"error\":\"?name= required\"}\n");
}

}  // namespace
