/*
 * Checks JSON reading by giving the same texts to two readers: the test tree, through parse and
 * Reader, and the streaming functions of peerdecode. Both must agree on which texts are valid, on
 * how bad UTF-8, half surrogate pairs and deep nesting read, and on how a member is found by name.
 * A broken text yields no result at all, while a member of the wrong type yields an empty value
 * and a failed mark. PeerBodies then takes whole answers through the decoders for names and
 * aliases.
 */
#include "cmd/ozn/json/jsonread.h"
#include "tests/support/json_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/hsd.h"
#include "cmd/ozn/sync/peerdecode.h"

namespace ozn::jsonread {
namespace {

using ozntest::jsontree::parse;
using ozntest::jsontree::Reader;
using ozntest::jsontree::validUTF8;
namespace jsontree = ozntest::jsontree;

// n objects, each the only member of the one around it: {"a":{"a":...{}...}}.
std::string deepObjects(size_t n) {
  // Built in a loop, so 100000 levels cost no stack here. deepObjects(2) gives {"a":{"a":{}}}: two
  // openings, the innermost {} and two closing braces.
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += R"({"a":)";
  out += "{}";
  out += std::string(n, '}');
  return out;
}

// Covers syntax alone: ok says whether the text is one complete JSON value, whatever its type.
// Nesting past kMaxDepth does not make a text invalid, but a mistake down there does, so the part
// that reads as null must still be checked to its last bracket.
TEST(JSONReadParse, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The 100000-level texts are there for the stack: a reader that called itself once per level
  // could run out of it. The 100-level ones place a single mistake deep inside otherwise balanced
  // brackets.
  const std::vector<Case> cases = {
      {"object", R"({"a":1})", true},
      {"null", "null", true},
      {"string", R"("x")", true},
      {"empty", "", false},
      {"garbage", "Unauthorized", false},
      {"trailing data", R"({} {})", false},
      {"cut short", R"({"a":)", false},
      {"depth at limit", std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), true},
      // Deeper containers are checked, then read as null.
      {"depth over limit", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), true},
      {"very deep", std::string(100000, '['), false},
      {"very deep and closed", std::string(100000, '[') + std::string(100000, ']'), true},
      {"very deep objects", deepObjects(100000), true},
      {"deep and wrongly closed", std::string(100, '[') + std::string(99, ']') + "}", false},
      {"deep and broken inside", std::string(100, '[') + "1,,2" + std::string(100, ']'), false},
      {"deep, a bad literal inside", std::string(100, '[') + "nul" + std::string(100, ']'), false},
      {"deep, a bad number inside", std::string(100, '[') + "01" + std::string(100, ']'), false},
      {"deep, a bad escape inside", std::string(100, '[') + "\"\\x\"" + std::string(100, ']'),
       false},
      {"deep, a raw control character inside",
       std::string(100, '[') + "\"a\tb\"" + std::string(100, ']'), false},
      {"deep, a key that is no string", std::string(100, '[') + "{1:2}" + std::string(100, ']'),
       false},
      {"deep, a trailing comma inside", std::string(100, '[') + "[1,]" + std::string(100, ']'),
       false},
      {"invalid utf-8 in string", "\"a\xFF\"", true},
      {"lone high surrogate", R"("\ud800")", true},
      {"lone low surrogate", R"("\udc00")", true},
      {"short unicode escape", R"("\ud80")", false},
      {"unicode escape not hex", R"("\ud80g")", false},
      {"numbers of every form", "[0,-0,1.5,-2e10,3E+2,4e-2,1e400,-1e400]", true},
      {"leading zero", "[01]", false},
      {"bare minus", "[-]", false},
      {"dot without digits", "[1.]", false},
      {"exponent without digits", "[1e]", false},
      {"literals", "[true,false,null]", true},
      {"surrounding white space", " \t\r\n{ \"a\" : [ ] }\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text).has_value(), c.ok);
    // The streaming decoders take and refuse the same texts.
    EXPECT_EQ(peerdecode::memberText(c.text, "a").has_value(), c.ok);
  }
}

TEST(JSONReadParse, InvalidUTF8BecomesReplacement) {
  // The literal is split after \xFF because a C++ hex escape takes all hex digits that follow, and
  // b is one.
  const auto v = parse(
      "{\"k\xFE\":\"a\xFF"
      "b\"}");
  ASSERT_TRUE(v);
  Reader r;
  // The key is repaired like the value, so the member is found under k followed by U+FFFD and no
  // longer under its raw bytes. Repair is not a failure, hence failed stays false.
  EXPECT_EQ(r.text(&v->as_object(), "k\xEF\xBF\xBD"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(r.failed());
  const auto streamed = peerdecode::memberText(
      "{\"k\xFE\":\"a\xFF"
      "b\"}",
      "k\xEF\xBF\xBD");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->value,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(streamed->failed);
}

// A UTF-16 escape that is half of a pair without its other half reads as U+FFFD, as invalid
// UTF-8 does; pairs and the characters around a lone half are kept.
TEST(JSONReadParse, LoneSurrogateEscapes) {
  struct Case {
    std::string name, text, want;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"lone high", R"("\ud800")", R},
      {"lone low", R"("\udfff")", R},
      {"between letters", R"("a\uD800b")", "a" + R + "b"},
      {"high at the end", R"("ab\udbff")", "ab" + R},
      {"two highs", R"("\ud800\ud800")", R + R},
      {"high then a pair", R"("\ud800\ud83d\ude00")", R + smile},
      {"pair", R"("\ud83d\ude00")", smile},
      {"low then high", R"("\ude00\ud83d")", R + R},
      {"high then a plain escape", R"("\ud800\u0041\n")", R + "A\n"},
      {"high then an escaped backslash", R"("\ud800\\ud800")", R + "\\ud800"},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = parse(c.text);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string(v->get_string()), c.want);
    // memberText looks inside an object, so the bare string is wrapped as member t; the tree reads
    // it as a whole document.
    const auto streamed = peerdecode::memberText(R"({"t":)" + c.text + "}", "t");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->value, c.want);
  }
  const auto keyed = parse(R"({"k\udc00":"v"})");
  ASSERT_TRUE(keyed);
  Reader r;
  EXPECT_EQ(r.text(&keyed->as_object(), "k" + R), "v");
  const auto streamed = peerdecode::memberText(R"({"k\udc00":"v"})", "k" + R);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->value, "v");
}

// An exponent of ten digits or more reads as the value it stands for, as 1e400 reads as infinity.
TEST(JSONReadParse, HugeExponents) {
  // The digit count of an exponent does not decide the result: 1e0000000000001 has thirteen digits
  // and is 10, while 12.5e999999999 has nine and is infinite. A zero mantissa stays 0 however
  // large the exponent.
  const auto v = parse(
      "[1e9999999999,-2E+00000000012345678901,1e-9999999999,-3.5e-99999999999,0e99999999999,"
      "1e0000000000001,12.5e999999999]");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  ASSERT_EQ(a.size(), 7u);
  const double inf = std::numeric_limits<double>::infinity();
  // to_number converts from whichever number kind the parser stored, so the checks do not depend
  // on a[0] being held as a double.
  EXPECT_EQ(a[0].to_number<double>(), inf);
  EXPECT_EQ(a[1].to_number<double>(), -inf);
  EXPECT_EQ(a[2].to_number<double>(), 0.0);
  EXPECT_EQ(a[3].to_number<double>(), 0.0);
  // -0.0 equals 0.0, so the comparison above cannot show whether the minus sign survived the
  // underflow; signbit can.
  EXPECT_TRUE(std::signbit(a[3].to_number<double>()));
  EXPECT_EQ(a[4].to_number<double>(), 0.0);
  EXPECT_EQ(a[5].to_number<double>(), 10.0);
  EXPECT_EQ(a[6].to_number<double>(), inf);
}

// Nesting beyond the bound inside a member that is not read leaves the rest of the document
// usable; the deepest containers read as null.
TEST(JSONReadParse, DeepNestingReadsAsNull) {
  // The deep members stand on both sides of treeroot: the one before it shows that the reader
  // finds its place again after skipped levels, the one after it that the rest is still accepted.
  const std::string deep = std::string(500, '[') + "1" + std::string(500, ']');
  const auto v = parse(R"({"x":)" + deep + R"(,"treeroot":"abc","y":)" + deepObjects(500) + "}");
  ASSERT_TRUE(v);
  Reader r;
  EXPECT_EQ(r.text(&v->as_object(), "treeroot"), "abc");
  EXPECT_FALSE(r.failed());
  const auto streamed = peerdecode::memberText(
      R"({"x":)" + deep + R"(,"treeroot":"abc","y":)" + deepObjects(500) + "}", "treeroot");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->value, "abc");
  EXPECT_FALSE(streamed->failed);

  // One container more than the bound, to pin down exactly where null begins. Were kMaxDepth 3,
  // [[[[]]]] would read as [[[null]]].
  const auto edge = parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'));
  ASSERT_TRUE(edge);
  const boost::json::value* at = &*edge;
  // Starts at the outermost array, which is depth 1, and takes kMaxDepth - 1 steps inwards, so at
  // ends on the deepest array that is kept.
  for (unsigned depth = 1; depth < kMaxDepth; ++depth) {
    ASSERT_TRUE(at->is_array());
    ASSERT_EQ(at->get_array().size(), 1u);
    at = &at->get_array()[0];
  }
  ASSERT_TRUE(at->is_array());
  ASSERT_EQ(at->get_array().size(), 1u);
  EXPECT_TRUE(at->get_array()[0].is_null());
}

// Whole peer answers through the decoders that read them: what one ignored member holds never
// costs the members that are read.
TEST(PeerBodies, IgnoredMembersCostNothing) {
  // The extra text is inserted as it stands, so it must be a complete "name":value pair without
  // commas around it. wantComment is not looked at when decodes is false.
  struct Case {
    std::string name;
    std::string extra;    // one more member of "result", or of an alias, as sent
    std::string comment;  // the alias comment as sent
    bool decodes;
    std::string wantComment;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // 1e-2147483649 lies one below the smallest 32-bit int, so an exponent kept in such an int would
  // overflow. The last case has one closing bracket too many: being ignored does not excuse a
  // member from being valid JSON.
  const std::vector<Case> cases = {
      {"plain", R"("n":1)", "c", true, "c"},
      {"number beyond double range", R"("n":1e400)", "c", true, "c"},
      {"negative number beyond double range", R"("n":[-1e400,1e-400])", "c", true, "c"},
      {"exponents too long for the parser",
       R"("n":[1e9999999999,-2E+12345678901,1e-2147483649,0e99999999999])", "c", true, "c"},
      {"lone surrogate in an ignored member", R"("n":"\ud800")", "c", true, "c"},
      {"lone surrogate in the comment", R"("n":1)", R"(hns=x\udc00;dns=A:x:1.2.3.4)", true,
       "hns=x" + R + ";dns=A:x:1.2.3.4"},
      {"deep nesting in an ignored member", R"("n":)" + deep, "c", true, "c"},
      {"broken deep inside an ignored member", R"("n":)" + deep + "]", "c", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same extra member goes in three places: into result, into the NS record and into the
    // alias. One body thus serves the tree root, name and alias decoders.
    const std::string body = R"({"id":0,"result":{)" + c.extra +
                             R"(,"treeroot":"abc","records":[{"type":"NS","ns":"n.",)" + c.extra +
                             R"(}],"aliases":[{"alias":"a",)" + c.extra + R"(,"comment":")" +
                             c.comment + R"("}]}})";
    // nameResource and treeRoot work on the result that rpcResult takes out, while chainAliases
    // gets the whole body. A refused body becomes empty text here, from which nameResource must
    // give nothing as well.
    const std::string raw = ozn::peerdecode::rpcResult(body).value_or("");
    const auto rec = ozn::peerdecode::nameResource("a", raw);
    const auto aliases = ozn::peerdecode::chainAliases(body);
    if (!c.decodes) {
      EXPECT_EQ(raw, "");
      EXPECT_FALSE(rec);
      EXPECT_FALSE(aliases);
      continue;
    }
    EXPECT_EQ(ozn::peerdecode::treeRoot(raw), "abc");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->NS, std::vector<std::string>{"n."});
    ASSERT_TRUE(aliases);
    ASSERT_EQ(aliases->size(), 1u);
    EXPECT_EQ((*aliases)[0].Name, "a");
    EXPECT_EQ((*aliases)[0].Comment, c.wantComment);
  }
}

TEST(ValidUTF8, Table) {
  struct Case {
    std::string name, in, want;
  };
  const std::string R = "\xEF\xBF\xBD";
  // Bad input costs one U+FFFD per byte, not per sequence: the surrogate \xED\xA0\x80 gives three,
  // and the cut \xE2\x82 after a gives two.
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

TEST(JSONReader, MemberMatching) {
  struct Case {
    std::string name;
    std::string doc;
    std::string member;
    std::string want;
    bool failed;
  };
  // An exact name wins over one that differs in case even if it comes later, so a reader cannot
  // stop at the first folded match: TEREEROOT aside, treeroot must give y. An absent or null
  // member reads as empty without failing; another type also reads as empty but fails.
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
    // A new Reader for each case, so that a failure in one cannot show up in the next.
    Reader r;
    EXPECT_EQ(r.text(&v->as_object(), c.member), c.want);
    EXPECT_EQ(r.failed(), c.failed);
    const auto streamed = peerdecode::memberText(c.doc, c.member);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->value, c.want);
    EXPECT_EQ(streamed->failed, c.failed);
  }
}

TEST(JSONReader, TextListKeepsGoodElements) {
  const auto v = parse(R"({"txt":["a",5,null,"b"]})");
  ASSERT_TRUE(v);
  Reader r;
  // Elements that are not text leave an empty string in their place, so b keeps index 3 and the
  // list its four entries. The failure is reported beside the values, not instead of them.
  EXPECT_EQ(r.textList(&v->as_object(), "txt"), (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_TRUE(r.failed());
  const auto streamed = peerdecode::memberTextList(R"({"txt":["a",5,null,"b"]})", "txt");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->values, (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_TRUE(streamed->failed);
}

TEST(JSONReader, WrongContainerTypes) {
  const auto v = parse(R"({"o":[1],"a":{"x":1}})");
  ASSERT_TRUE(v);
  Reader r;
  EXPECT_EQ(r.object(&v->as_object(), "o"), nullptr);
  EXPECT_TRUE(r.failed());
  Reader r2;
  EXPECT_EQ(r2.array(&v->as_object(), "a"), nullptr);
  EXPECT_TRUE(r2.failed());
  Reader r3;
  // A null object reads as one without members and is no failure, so the nullptr from one lookup
  // can be handed to the next without a check between them.
  EXPECT_EQ(r3.object(nullptr, "o"), nullptr);
  EXPECT_EQ(r3.text(nullptr, "o"), "");
  EXPECT_FALSE(r3.failed());
  // The streaming readers: a list where text is wanted, text where a list is, and a document
  // that is null.
  EXPECT_TRUE(peerdecode::memberText(R"({"o":[1],"a":{"x":1}})", "o")->failed);
  EXPECT_TRUE(peerdecode::memberTextList(R"({"o":[1],"a":{"x":1}})", "a")->failed);
  // null is a valid document, so there is a result, and like an absent member it is empty and not
  // failed.
  const auto none = peerdecode::memberText("null", "o");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->value, "");
  EXPECT_FALSE(none->failed);
}

TEST(JSONSerialize, Compact) {
  const auto v = parse(" { \"a\" : [ 1 , null , \"x\" ] } ");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsontree::serialize(*v), R"({"a":[1,null,"x"]})");
  EXPECT_EQ(jsontree::serialize(boost::json::value(nullptr)), "null");
}

}  // namespace
}  // namespace ozn::jsonread
