// A /resolve hit too large to make at once is streamed: its bytes, whatever the pieces they are
// asked in, are the JSON writer's, and its announced size is exact; a small one is made whole.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/json/jsonwrite.h"

namespace ozn {
namespace {

using jsonwrite::Member;
using jsonwrite::Value;

// The reply the writer makes whole for rec under type.
std::string wholeReply(const NameRecord& rec, const std::string& type) {
  const std::string full = rec.Name + ".qova";  // the values borrow what they show
  std::vector<Member> members = {{"found", Value::boolean(true)}, {"name", Value::text(full)}};
  if (type.empty() || type == "A") members.push_back({"A", Value::list(rec.A)});
  if (type.empty() || type == "TXT") members.push_back({"TXT", Value::list(rec.TXT)});
  return jsonwrite::encodeLine(Value::object(members));
}

// name percent-escaped for a query string.
std::string escaped(const std::string& name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out.push_back(ch);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string drain(BodySource& s, size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  while (const size_t n = s.fill(buf))
    out.append(buf.data(), n);
  return out;
}

TEST(ResolveStream, StreamedRepliesAreTheWritersBytes) {
  const std::vector<NameRecord> recs = {
      {"big<&>", {"192.0.2.1", "\xFF"}, {}, {std::string(70000, '<'), "\xE2\x80\xA8 \x01"}, {}},
      {"many", std::vector<std::string>(20000, "203.0.113.7"), {}, {}, {}},
      {"caf\xC3\xA9", {}, {}, {std::string(100000, 'a') + "\xF0\x9F\x98\x80", ""}, {}},
      {"small", {"192.0.2.2"}, {}, {"t"}, {}},
  };
  NameCache cache;
  {
    auto w = cache.write();
    for (const auto& r : recs)
      w.store(r);
  }
  for (const auto& rec : recs) {
    for (const std::string type : {"", "A", "TXT", "a"}) {
      SCOPED_TRACE(rec.Name + " type=" + type);
      const std::string want = wholeReply(rec, type);
      const std::string query = "name=" + escaped(rec.Name) + (type.empty() ? "" : "&type=" + type);
      // Each piece size in its own reply.
      for (const size_t piece : {size_t{1}, size_t{5}, size_t{6}, size_t{4096}, size_t{1} << 20}) {
        Reply r = dnsHandler(query, cache);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.stream != nullptr, want.size() > 64 * 1024);
        if (!r.stream) {
          EXPECT_TRUE(r.body == want) << r.body.substr(0, 80);
          EXPECT_EQ(r.body.capacity(), want.size()) << "made in a string of its exact size";
          break;
        }
        EXPECT_EQ(r.stream->size(), want.size());
        const std::string got = drain(*r.stream, piece);
        EXPECT_TRUE(got == want) << piece << ": " << got.size() << " bytes, " << want.size()
                                 << " wanted";
      }
    }
  }
}

}  // namespace
}  // namespace ozn
