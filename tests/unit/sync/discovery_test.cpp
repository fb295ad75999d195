#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/peerdecode.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/canned_transport.h"
#include "tests/support/line_capture.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using Fields = std::map<std::string, std::string>;
using List = std::vector<std::string>;

TEST(ParseAliasComment, Table) {
  struct Case {
    std::string name;
    std::string comment;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"hns and dns",
       "hns=example;dns=A:www:192.0.2.1",
       {{"hns", "example"}, {"dns", "A:www:192.0.2.1"}}},
      {"empty comment", "", {}},
      {"only separators", ";;;", {}},
      {"leading equals and bare segment ignored", "=x;;k;hns=y", {{"hns", "y"}}},
      {"empty value kept", "hns=", {{"hns", ""}}},
      {"value keeps further equals", "dns=TXT:x:v=spf1 -all", {{"dns", "TXT:x:v=spf1 -all"}}},
      {"spaces belong to key and value", "hns=a; dns = b", {{"hns", "a"}, {" dns ", " b"}}},
      {"last occurrence wins", "k=1;k=2;k=3", {{"k", "3"}}},
      {"keys are case-sensitive", "DNS=x;dns=y", {{"DNS", "x"}, {"dns", "y"}}},
      {"separator at ends", ";a=b;", {{"a", "b"}}},
      {"invalid byte replaced",
       "hns=a\xFF"
       "b",
       {{"hns",
         "a\xEF\xBF\xBD"
         "b"}}},
      {"valid utf-8 unchanged", "hns=\xC3\xA9t\xC3\xA9", {{"hns", "\xC3\xA9t\xC3\xA9"}}},
      {"invalid byte in key", "\xFE=v", {{"\xEF\xBF\xBD", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAliasComment(c.comment), c.want);
  }
}

struct Lists {
  List A, AAAA, TXT, NS;
};

TEST(ParseDNSFromComment, Table) {
  struct Case {
    std::string name;
    std::string comment;
    std::optional<Lists> want;  // nullopt: no record
  };
  const std::vector<Case> cases = {
      {"one A", "hns=example;dns=A:www:192.0.2.1", Lists{{"192.0.2.1"}, {}, {}, {}}},
      {"pipe keeps commas", "dns=A:x:192.0.2.1|TXT:x:hello, world",
       Lists{{"192.0.2.1"}, {}, {"hello, world"}, {}}},
      {"comma splits", "dns=A:x:192.0.2.1,TXT:x:hello, world",
       Lists{{"192.0.2.1"}, {}, {"hello"}, {}}},
      {"ipv6 keeps colons", "dns=AAAA:x:2001:db8::1", Lists{{}, {"2001:db8::1"}, {}, {}}},
      {"one colon only", "dns=A:192.0.2.1", std::nullopt},
      {"empty host", "dns=A::192.0.2.1", Lists{{"192.0.2.1"}, {}, {}, {}}},
      {"empty value", "dns=A:x:", Lists{{""}, {}, {}, {}}},
      {"cname goes to A", "dns=CNAME:x:target.example", Lists{{"target.example"}, {}, {}, {}}},
      {"lower-case type", "dns=a:x:192.0.2.1", std::nullopt},
      {"unknown type", "dns=MX:x:mail.example", std::nullopt},
      {"txt with equals", "dns=TXT:x:v=spf1 -all", Lists{{}, {}, {"v=spf1 -all"}, {}}},
      {"empty dns", "dns=", std::nullopt},
      {"no dns key", "hns=foo", std::nullopt},
      {"empty comment", "", std::nullopt},
      {"space before key", "hns=a; dns=A:x:192.0.2.1", std::nullopt},
      {"upper-case key", "DNS=A:x:192.0.2.1", std::nullopt},
      {"last dns wins", "dns=A:x:192.0.2.1;dns=A:x:192.0.2.2", Lists{{"192.0.2.2"}, {}, {}, {}}},
      {"empty pipe entry dropped", "dns=A:x:192.0.2.1||A:x:192.0.2.2",
       Lists{{"192.0.2.1", "192.0.2.2"}, {}, {}, {}}},
      {"ns entry", "dns=NS:x:ns1.example.", Lists{{}, {}, {}, {"ns1.example."}}},
      {"all types in order", "dns=TXT:h:t1|A:h:1.1.1.1|NS:h:n|AAAA:h:::1|TXT:h:t2|CNAME:h:c",
       Lists{{"1.1.1.1", "c"}, {"::1"}, {"t1", "t2"}, {"n"}}},
      {"duplicates kept", "dns=A:x:1.2.3.4,A:x:1.2.3.4", Lists{{"1.2.3.4", "1.2.3.4"}, {}, {}, {}}},
      {"invalid byte in value", "dns=TXT:x:a\xFF", Lists{{}, {}, {"a\xEF\xBF\xBD"}, {}}},
      {"only separators", "dns=,,,", std::nullopt},
      {"xdns is not dns", "xdns=A:x:192.0.2.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseDNSFromComment(c.comment);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Name, "");
    EXPECT_EQ(got->A, c.want->A);
    EXPECT_EQ(got->AAAA, c.want->AAAA);
    EXPECT_EQ(got->TXT, c.want->TXT);
    EXPECT_EQ(got->NS, c.want->NS);
  }
}

TEST(SplitSeparators, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> (*split)(std::string_view);
    std::string input;
    List want;
  };
  const std::vector<Case> cases = {
      {"semicolon basic", splitSemicolon, "a;b;c", {"a", "b", "c"}},
      {"semicolon empty", splitSemicolon, "", {}},
      {"semicolon only separators", splitSemicolon, ";;", {}},
      {"semicolon no separator", splitSemicolon, "abc", {"abc"}},
      {"semicolon drops empties", splitSemicolon, ";a;;b;", {"a", "b"}},
      {"pipe basic", splitPipe, "a|b", {"a", "b"}},
      {"pipe keeps commas", splitPipe, "a,b|c", {"a,b", "c"}},
      {"pipe only separators", splitPipe, "||", {}},
      {"comma basic", splitComma, "a,b", {"a", "b"}},
      {"comma keeps spaces", splitComma, " a , b ", {" a ", " b "}},
      {"comma invalid byte", splitComma, "\x80,b", {"\xEF\xBF\xBD", "b"}},
      {"comma truncated sequence", splitComma, "\xE2\x82", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"comma surrogate bytes",
       splitComma,
       "\xED\xA0\x80",
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"comma overlong", splitComma, "\xC0\xAF", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"comma four-byte char", splitComma, "\xF0\x9F\x98\x80,x", {"\xF0\x9F\x98\x80", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.split(c.input), c.want);
  }
}

TEST(SplitColon, Table) {
  struct Case {
    std::string name;
    std::string input;
    int maxParts;
    List want;
  };
  const std::vector<Case> cases = {
      {"three parts", "A:x:1", 3, {"A", "x", "1"}},
      {"rest keeps colons", "AAAA:x:2001:db8::1", 3, {"AAAA", "x", "2001:db8::1"}},
      {"fewer parts", "A:1", 3, {"A", "1"}},
      {"no colon", "abc", 3, {"abc"}},
      {"empty input", "", 3, {""}},
      {"empty segments kept", "::", 3, {"", "", ""}},
      {"trailing colon", "A:x:", 3, {"A", "x", ""}},
      {"max one", "a:b:c", 1, {"a:b:c"}},
      {"max two", "a:b:c", 2, {"a", "b:c"}},
      {"invalid byte", "a\xFF:b", 3, {"a\xEF\xBF\xBD", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitColon(c.input, c.maxParts), c.want);
  }
}

TEST(IndexOf, Table) {
  struct Case {
    std::string name;
    std::string input;
    char32_t target;
    long want;
  };
  const std::vector<Case> cases = {
      {"found", "ab=c", U'=', 2},
      {"first of several", "a=b=c", U'=', 1},
      {"at start", "=x", U'=', 0},
      {"absent", "abc", U'=', -1},
      {"empty", "", U'=', -1},
      {"after multibyte", "\xC3\xA9=", U'=', 2},
      {"non-ascii target", "a\xC3\xA9", U'\u00e9', 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indexOf(c.input, c.target), c.want);
  }
}

TEST(DecodeChainAliases, Table) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::vector<std::vector<std::string>>> want;  // {Name, Address, Comment}
  };
  const std::vector<Case> cases = {
      {"two aliases, first without comment",
       R"({"id":"0","jsonrpc":"2.0","result":{"aliases":[{"alias":"foo","address":"addr1"},)"
       R"({"alias":"bar","address":"addr2","comment":"hns=x"}],"status":"OK"}})",
       std::vector<std::vector<std::string>>{{"foo", "addr1", ""}, {"bar", "addr2", "hns=x"}}},
      {"extra members ignored",
       R"({"result":{"aliases":[{"alias":"a","extra":{"deep":[1,2]},"tracking_key":5}]}})",
       std::vector<std::vector<std::string>>{{"a", "", ""}}},
      {"case-insensitive names", R"({"Result":{"ALIASES":[{"Alias":"a","COMMENT":"c"}]}})",
       std::vector<std::vector<std::string>>{{"a", "", "c"}}},
      {"exact name preferred", R"({"result":{"aliases":[{"Alias":"folded","alias":"exact"}]}})",
       std::vector<std::vector<std::string>>{{"exact", "", ""}}},
      {"null members", R"({"result":{"aliases":[{"alias":null,"comment":null}]}})",
       std::vector<std::vector<std::string>>{{"", "", ""}}},
      {"rpc error answer", R"({"error":{"code":-1,"message":"x"},"id":"0"})",
       std::vector<std::vector<std::string>>{}},
      {"aliases null", R"({"result":{"aliases":null}})", std::vector<std::vector<std::string>>{}},
      {"aliases absent", R"({"result":{}})", std::vector<std::vector<std::string>>{}},
      {"result null", R"({"result":null})", std::vector<std::vector<std::string>>{}},
      {"document null", "null", std::vector<std::vector<std::string>>{}},
      {"comment a number",
       R"({"result":{"aliases":[{"alias":"ok","comment":"x"},{"alias":"b","comment":5}]}})",
       std::nullopt},
      {"aliases not an array", R"({"result":{"aliases":{}}})", std::nullopt},
      {"alias not an object", R"({"result":{"aliases":["a"]}})", std::nullopt},
      {"result a string", R"({"result":"x"})", std::nullopt},
      {"document an array", "[]", std::nullopt},
      {"not json", "Unauthorized", std::nullopt},
      {"empty body", "", std::nullopt},
      {"cut short", R"({"result":{"aliases":[{"alias":"a")", std::nullopt},
      {"too deep", std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ozn::peerdecode::chainAliases(c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].Name, (*c.want)[i][0]);
      EXPECT_EQ((*got)[i].Address, (*c.want)[i][1]);
      EXPECT_EQ((*got)[i].Comment, (*c.want)[i][2]);
    }
  }
}

TEST(GetChainAliases, RequestAndFailureLine) {
  struct Case {
    std::string name;
    std::string daemonURL;
    HTTPResult answer;
    size_t wantAliases;
    std::vector<std::string> wantLines;
  };
  HTTPResult bad;
  bad.failure = HTTPFailure::BadRequest;
  bad.err = zolt::TextError("bad url");
  const std::vector<Case> cases = {
      {"answer decoded",
       "http://127.0.0.1:46941",
       ozntest::ok(R"({"result":{"aliases":[{"alias":"a"}]}})"),
       1,
       {}},
      {"http error status decoded as usual",
       "http://127.0.0.1:46941",
       ozntest::ok("Unauthorized", 401),
       0,
       {}},
      {"no response prints once",
       "http://127.0.0.1:46941",
       ozntest::noResponse("http://127.0.0.1:46941/json_rpc", "connection refused"),
       0,
       {"[discover] Chain RPC failed: Post \"http://127.0.0.1:46941/json_rpc\": connection "
        "refused\n"}},
      {"unbuildable request prints nothing", "http://[::1", bad, 0, {}},
      {"trailing slash kept", "http://127.0.0.1:1/", ozntest::ok("{}"), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ozntest::LineCapture capture;
    ozntest::CannedTransport http([&](const HTTPPost&) { return c.answer; });
    const auto aliases = getChainAliases(http, c.daemonURL);
    EXPECT_EQ(aliases.size(), c.wantAliases);
    EXPECT_EQ(capture.lines(), c.wantLines);
    ASSERT_EQ(http.seen().size(), 1u);
    EXPECT_EQ(http.seen()[0].url, c.daemonURL + "/json_rpc");
    EXPECT_EQ(http.seen()[0].body,
              R"({"jsonrpc":"2.0","id":"0","method":"get_all_alias_details","params":{}})");
    EXPECT_EQ(http.seen()[0].body.size(), 71u);
    EXPECT_FALSE(http.seen()[0].basicPassword.has_value());
  }
}

}  // namespace
}  // namespace ozn
