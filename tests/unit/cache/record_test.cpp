#include "cmd/ozn/cache/record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cmd/ozn/cache/ipaddr.h"
#include "tests/support/record_lists.h"

namespace {

using ozn::NameRecord;

// A block gives back exactly the texts it was made from, in order, whatever their bytes and
// lengths (lengths of one, two and three prefix bytes).
TEST(Record, KeepsEveryTextAsGiven) {
  const std::string nul("a\0b", 3);
  const std::vector<NameRecord> cases = {
      {"", {}, {}, {}, {}},
      {"example", {"192.0.2.1"}, {"2001:db8::1"}, {"hello"}, {"ns1.example."}},
      {"dup", {"192.0.2.1", "192.0.2.1", "", "d.c.b.a"}, {"", ""}, {"", "x"}, {""}},
      {"bytes\xFF\x01", {nul, "\xC3\x28"}, {nul}, {"\\065\\\\", "\"<&>\""}, {"a..b"}},
      {std::string(127, 'n'), {std::string(128, 'a')}, {}, {std::string(20000, 't')}, {}},
      {"big", std::vector<std::string>(300, "10.0.0.1"), {}, {}, {std::string(70000, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name.substr(0, 20));
    const ozn::RecordPtr r = ozn::makeRecord(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name(), c.Name);
    EXPECT_EQ(r->A().size(), c.A.size());
    EXPECT_EQ(r->A().strings(), c.A);
    EXPECT_EQ(r->AAAA().strings(), c.AAAA);
    EXPECT_EQ(r->TXT().strings(), c.TXT);
    EXPECT_EQ(r->NS().strings(), c.NS);
    EXPECT_EQ(r->TXT().empty(), c.TXT.empty());
    const NameRecord back = ozntest::unpackRecord(*r);
    EXPECT_EQ(back.Name, c.Name);
    EXPECT_EQ(back.A, c.A);
    EXPECT_EQ(r->listedSize(), 0u);  // no listed size given
  }
}

// The A answers kept in the block are those the answering rule reads from the A texts: IPv4
// dotted decimal and IPv4-mapped IPv6, in list order, everything else skipped.
TEST(Record, KeepsTheAAnswersOfItsAList) {
  const std::vector<std::string> a = {"192.0.2.1",  "not-an-address",   "2001:db8::1",
                                      "192.0.2.1",  "::ffff:192.0.2.7", "01.2.3.4",
                                      "1.2.3.4 ",   "1.2.3.256",        "",
                                      "10.0.0.255", "::ffff:0.0.0.0"};
  std::vector<uint8_t> want;
  for (const auto& t : a) {
    std::array<uint8_t, 16> ip{};
    if (!ozn::parseIP(t, ip) || !ozn::isIPv4Mapped(ip)) continue;
    want.insert(want.end(), ip.begin() + 12, ip.end());
  }
  ASSERT_EQ(want.size(), 5u * 4u);
  const ozn::RecordPtr r = ozn::makeRecord({"x", a, {}, {}, {}});
  const auto v4 = r->v4();
  EXPECT_EQ(std::vector<uint8_t>(v4.begin(), v4.end()), want);
}

// Shared ownership: copies and moves count, and a copy outlives the one it was made from.
TEST(Record, CopiesKeepTheBlock) {
  ozn::RecordPtr kept;
  {
    ozn::RecordPtr first = ozn::makeRecord({"n", {"192.0.2.1"}, {}, {"t"}, {}});
    kept = first;
    ozn::RecordPtr moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT: a moved-from pointer is null
    EXPECT_EQ(moved, kept);
  }
  EXPECT_EQ(kept->name(), "n");
  EXPECT_EQ(kept->TXT().strings(), std::vector<std::string>{"t"});
  const ozn::RecordPtr shared = ozn::RecordPtr::share(kept.get());
  EXPECT_EQ(shared, kept);
  EXPECT_TRUE(ozn::RecordPtr() == nullptr);
}

}  // namespace
