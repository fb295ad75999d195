/*
 * Checks the path of a JSON document through parse, Reader and serialize, along with the UTF-8
 * clean-up used for bad bytes. The Reader tests parse a text, stop if no value came back, and then
 * pass a pointer to the parsed object to a Reader. Lookups return an empty string or a null
 * pointer when they find nothing usable, so failed() is what tells a wrong type from an absent or
 * null member. A new Reader for each document keeps a failure in one check out of the next.
 */
#include "cmd/ozn/jsonread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ozn::jsonread {
namespace {

TEST(JsonReadParse, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Exactly kMaxDepth nested arrays are accepted and one more is refused. The 100000 open brackets
  // would be refused as incomplete anyway; what that case adds is that deep input ends in a plain
  // refusal and not in an exhausted stack.
  const std::vector<Case> cases = {
      {"object", R"({"a":1})", true},
      {"null", "null", true},
      {"string", R"("x")", true},
      {"empty", "", false},
      {"garbage", "Unauthorized", false},
      {"trailing data", R"({} {})", false},
      {"cut short", R"({"a":)", false},
      {"depth at limit", std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), true},
      {"depth over limit", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       false},
      {"very deep", std::string(100000, '['), false},
      {"invalid utf-8 in string", "\"a\xFF\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text).has_value(), c.ok);
  }
}

TEST(JsonReadParse, InvalidUTF8BecomesReplacement) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // "b" is one.
  const auto v = parse(
      "{\"k\xFE\":\"a\xFF"
      "b\"}");
  ASSERT_TRUE(v);
  Reader r;
  // Keys are repaired as well as values, so the member must be looked up by its repaired name:
  // k\xFE has become k followed by the three bytes of U+FFFD.
  EXPECT_EQ(r.text(&v->as_object(), "k\xEF\xBF\xBD"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(r.failed());
}

TEST(ValidUTF8, Table) {
  struct Case {
    std::string name, in, want;
  };
  const std::string R = "\xEF\xBF\xBD";
  // Each byte that is not part of a valid sequence gets its own replacement, not each broken
  // sequence. The surrogate ED A0 80 gives three, and the cut-off E2 82 gives two after the "a".
  const std::vector<Case> cases = {
      {"ascii", "abc", "abc"},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80", R},
      {"overlong", "\xC0\x80", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated at end", "a\xE2\x82", "a" + R + R},
      {"ff byte", "\xFF", R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUTF8(c.in), c.want);
  }
}

TEST(JsonReader, MemberMatching) {
  struct Case {
    std::string name;
    std::string doc;
    std::string member;
    std::string want;
    bool failed;
  };
  // An exact name wins over one that differs in case, even when the other comes first in the
  // document. Absent and null both read as "" without a failure, while any other non-string type
  // reads as "" and sets it.
  const std::vector<Case> cases = {
      {"exact", R"({"treeroot":"abc"})", "treeroot", "abc", false},
      {"case-insensitive", R"({"TreeRoot":"abc"})", "treeroot", "abc", false},
      {"exact before folded", R"({"TREEROOT":"x","treeroot":"y"})", "treeroot", "y", false},
      {"absent", R"({"other":"x"})", "treeroot", "", false},
      {"null", R"({"treeroot":null})", "treeroot", "", false},
      {"number", R"({"treeroot":5})", "treeroot", "", true},
      {"bool", R"({"treeroot":true})", "treeroot", "", true},
      {"object", R"({"treeroot":{}})", "treeroot", "", true},
      {"array", R"({"treeroot":["x"]})", "treeroot", "", true},
      {"similar name does not match", R"({"tree_root":"x"})", "treeroot", "", false},
      {"escapes undone", R"({"t":"a\"b\\c\u00e9"})", "t", "a\"b\\c\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = parse(c.doc);
    ASSERT_TRUE(v);
    Reader r;
    EXPECT_EQ(r.text(&v->as_object(), c.member), c.want);
    EXPECT_EQ(r.failed(), c.failed);
  }
}

TEST(JsonReader, TextListKeepsGoodElements) {
  const auto v = parse(R"({"txt":["a",5,null,"b"]})");
  ASSERT_TRUE(v);
  Reader r;
  // Bad elements leave an empty string in their place, so "b" keeps index 3, and the list is
  // returned although the failure is recorded.
  EXPECT_EQ(r.textList(&v->as_object(), "txt"), (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_TRUE(r.failed());
}

TEST(JsonReader, WrongContainerTypes) {
  const auto v = parse(R"({"o":[1],"a":{"x":1}})");
  ASSERT_TRUE(v);
  Reader r;
  EXPECT_EQ(r.object(&v->as_object(), "o"), nullptr);
  EXPECT_TRUE(r.failed());
  Reader r2;
  EXPECT_EQ(r2.array(&v->as_object(), "a"), nullptr);
  EXPECT_TRUE(r2.failed());
  Reader r3;
  // A null object reads as one without members and is no failure, so the null result of one lookup
  // can be passed to the next without a check.
  EXPECT_EQ(r3.object(nullptr, "o"), nullptr);
  EXPECT_EQ(r3.text(nullptr, "o"), "");
  EXPECT_FALSE(r3.failed());
}

TEST(JsonSerialize, Compact) {
  const auto v = parse(" { \"a\" : [ 1 , null , \"x\" ] } ");
  ASSERT_TRUE(v);
  EXPECT_EQ(serialize(*v), R"({"a":[1,null,"x"]})");
  EXPECT_EQ(serialize(boost::json::value(nullptr)), "null");
}

}  // namespace
}  // namespace ozn::jsonread
