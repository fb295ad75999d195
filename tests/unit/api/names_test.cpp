#include "cmd/ozn/api/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ozn/cache/cache.h"

namespace {

using ozn::NameRecord;

// The size worked out without writing is the length of the entry written, whatever escapes the
// texts need (quotes, controls, HTML bytes, invalid UTF-8, line separators, NUL), and the cache
// keeps it for every record it makes.
TEST(NamesEntry, SizeIsTheLengthWritten) {
  const std::string nul("a\0b", 3);
  const std::vector<NameRecord> cases = {
      {"", {}, {}, {}, {}},
      {"example", {"192.0.2.1"}, {"2001:db8::1"}, {"hello"}, {"ns1.example."}},
      {"dup", {"192.0.2.1", "192.0.2.1", "", "d.c.b.a"}, {"", ""}, {"", "x"}, {""}},
      {"bytes\xFF\x01", {nul, "\xC3\x28"}, {nul}, {"\\065\\\\", "\"<&>\""}, {"a..b"}},
      {"sep\xE2\x80\xA8",
       {"\xE2\x80\xA9", "\x7F\t\b\f\n\r"},
       {},
       {"\xF0\x9F\x98\x80", "\xE2\x82"},
       {}},
      {std::string(127, 'n'), {std::string(128, 'a')}, {}, {std::string(20000, 't')}, {}},
      {"big", std::vector<std::string>(300, "10.0.0.1"), {}, {}, {std::string(70000, 'x')}},
  };
  const ozn::NameCache cache(ozn::listedSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name.substr(0, 20));
    const ozn::RecordPtr r = cache.makeRecord(c);
    std::string listed;
    ozn::appendListed(listed, *r);
    EXPECT_EQ(ozn::listedSize(*r), listed.size());
    EXPECT_EQ(r->listedSize(), listed.size());
  }
}

// The entry's golden bytes: keys in byte order, empty lists as null, the label with the zone.
TEST(NamesEntry, GoldenBytes) {
  const ozn::RecordPtr r = ozn::makeRecord({"a<b", {"192.0.2.1", "x"}, {"::1"}, {}, {"ns."}});
  std::string listed;
  ozn::appendListed(listed, *r);
  EXPECT_EQ(listed, R"({"A":["192.0.2.1","x"],"TXT":null,"name":"a\u003cb.qova"})");
}

}  // namespace
