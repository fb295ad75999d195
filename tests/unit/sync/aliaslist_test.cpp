// The packed alias list and the comment grammar read in place: what the list gives back is what
// it was given, a field read alone is the one the whole table gives, and the dns= field is held
// to the bounds of one resource answer of the node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/peerdecode.h"
#include "tests/support/json_items.h"

namespace ozn {
namespace {

TEST(ChainAliasList, GivesBackWhatItWasGiven) {
  const std::vector<ChainAlias> given = {
      {"", "", ""},
      {"a", "Zx", "hns=b;dns=A:x:192.0.2.1"},
      {std::string(200, 'n'), std::string(97, 'z'), std::string(70000, 'c')},
      {"caf\xC3\xA9", "", "note=\xE2\x80\xA8"},
  };
  ChainAliasList list;
  for (const ChainAlias& a : given)
    list.push_back(ChainAliasView{a.Name, a.Address, a.Comment});
  ASSERT_EQ(list.size(), given.size());
  size_t i = 0;
  for (const ChainAlias& a : list) {  // each a copy of its own
    SCOPED_TRACE(i);
    EXPECT_EQ(a.Name, given[i].Name);
    EXPECT_EQ(a.Address, given[i].Address);
    EXPECT_EQ(a.Comment, given[i].Comment);
    EXPECT_EQ(list[i].Comment, given[i].Comment);
    ++i;
  }
  // Each alias costs its texts and seven bytes (more for texts of 128 bytes and longer).
  EXPECT_EQ(ChainAliasList::cost(1, 2, 3), 6u + 7u);
  EXPECT_EQ(ChainAliasList::cost(200, 0, 0), 200u + 8u);
}

TEST(CommentField, IsTheFieldTheWholeTableGives) {
  const std::vector<std::string> comments = {
      "",
      "hns=bar",
      "hns=a;hns=b",
      "=x;hns=;dns=A:x:1",
      "h\xFFns=x;hns=\xFF",
      ";;hns=a=b;;",
      "xhns=1;hns",
  };
  for (const auto& c : comments) {
    SCOPED_TRACE(c);
    const auto fields = parseAliasComment(c);
    for (const std::string key : {"hns", "dns", "h\xEF\xBF\xBDns", "x"}) {
      const auto it = fields.find(key);
      const auto got = commentField(c, key);
      ASSERT_EQ(got.has_value(), it != fields.end()) << key;
      if (got) {
        EXPECT_EQ(*got, it->second) << key;
      }
    }
  }
}

TEST(ParseDNSFromComment, HeldToTheNodesPerNameBounds) {
  using ozntest::repeated;
  constexpr size_t kTexts = peerdecode::kMaxRecordTexts;
  struct Case {
    std::string name;
    std::string comment;
    size_t texts;  // 0: no record
  };
  const std::vector<Case> cases = {
      {"as many texts as a resource may give", "dns=" + repeated("TXT:x:t", kTexts), kTexts},
      {"one text more", "dns=" + repeated("TXT:x:t", kTexts + 1), 0},
      {"the texts of four types together",
       "dns=" + repeated("A:x:1,AAAA:x:2,TXT:x:3,NS:x:4", kTexts / 4 + 1), 0},
      {"entries that give no text count as entries",
       "dns=" + repeated("MX:x:1", peerdecode::kMaxRecordEntries) + ",TXT:x:t", 0},
      {"a few entries among empty ones", "dns=,,A:x:192.0.2.1,,TXT:x:a:b,,", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rec = ParseDNSFromComment(c.comment);
    ASSERT_EQ(rec.has_value(), c.texts > 0);
    if (rec) {
      EXPECT_EQ(rec->A.size() + rec->AAAA.size() + rec->TXT.size() + rec->NS.size(), c.texts);
    }
  }
  const auto rec = ParseDNSFromComment("dns=,,A:x:192.0.2.1,,TXT:x:a:b,,");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->A, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(rec->TXT, std::vector<std::string>{"a:b"});
}

}  // namespace
}  // namespace ozn
