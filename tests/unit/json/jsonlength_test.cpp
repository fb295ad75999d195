// The JSON writer's lengths and its piecewise escaper against the writer itself: a text's and a
// list's length counted without writing them, a text written a few bytes at a time, and a
// record's /names entry length, for every kind of character the escapes treat.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/cache/record.h"
#include "cmd/ozn/json/jsonwrite.h"

namespace ozn {
namespace {

const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> out = {
        "",
        "plain",
        "<script>&amp;</script>",
        "quote \" backslash \\ slash /",
        std::string("ctl \x01\x07\x1f\x7f nul \0 end", 19),
        "\b\f\n\r\t",
        "line\xE2\x80\xA8para\xE2\x80\xA9",
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
        "bad \xFF\xFE \xC0\xAF \xE2\x80 \xED\xA0\x80 cut \xF0\x9F\x98",
        std::string(100000, '<'),
    };
    // Random bytes, weighted towards the ones that are escaped.
    std::mt19937 rng(23);
    const std::string pool =
        "<>&\"\\\x01\n\xE2\x80\xA8\xC3\xA9\xFF\xF0\x9F\x98\x80"
        "ab";
    for (int i = 0; i < 200; ++i) {
      std::string s;
      const size_t n = rng() % 64;
      for (size_t k = 0; k < n; ++k)
        s.push_back(pool[rng() % pool.size()]);
      out.push_back(s);
    }
    return out;
  }();
  return t;
}

TEST(JSONLength, StringLengthIsWhatAppendStringWrites) {
  for (const auto& s : texts()) {
    SCOPED_TRACE(s.substr(0, 40));
    std::string out;
    jsonwrite::appendString(out, s);
    EXPECT_EQ(jsonwrite::stringLength(s), out.size());
  }
}

TEST(JSONLength, EscapeIntoWritesTheSameBytesAPieceAtATime) {
  // Any room of six bytes or more takes at least one character (an escape is at most six).
  for (const size_t piece : {size_t{6}, size_t{7}, size_t{13}, size_t{4096}}) {
    for (const auto& s : texts()) {
      SCOPED_TRACE(std::to_string(piece) + ": " + s.substr(0, 40));
      std::string want;
      jsonwrite::appendString(want, s);
      std::string got = "\"";
      std::vector<char> buf(piece);
      size_t at = 0;
      while (at < s.size()) {
        const size_t n = jsonwrite::escapeInto(s, at, buf);
        ASSERT_GT(n, 0u);
        got.append(buf.data(), n);
      }
      got += '"';
      EXPECT_EQ(got, want);
    }
  }
  // A character whose escape does not fit is left whole for the next room.
  std::array<char, 5> small{};
  size_t at = 1;
  EXPECT_EQ(jsonwrite::escapeInto("a<b", at, small), 0u);
  EXPECT_EQ(at, 1u);
}

TEST(JSONLength, ListAndListedLengthsAreWhatTheWriterWrites) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"a", "b"}, {"<", "\xFF", "\xE2\x80\xA8", std::string(70000, '&')}};
  for (const auto& l : lists) {
    for (const auto& name : {std::string("n"), std::string("<x\xFF"), std::string(300, 'L')}) {
      SCOPED_TRACE(name.substr(0, 20) + " / " + std::to_string(l.size()));
      const RecordPtr rec = makeRecord(NameRecord{name, l, {"::1"}, l, {"ns."}}, listedSize);
      std::string out;
      jsonwrite::appendList(out, rec->TXT());
      EXPECT_EQ(jsonwrite::listLength(rec->TXT()), out.size());
      out.clear();
      appendListed(out, *rec);
      EXPECT_EQ(listedSize(*rec), out.size());
      EXPECT_EQ(rec->listedSize(), out.size());
    }
  }
}

}  // namespace
}  // namespace ozn
