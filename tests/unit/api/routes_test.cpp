/*
 * Checks the HTTP replies byte for byte without a socket: serve turns a target into a Reply,
 * draining a streamed body into the body text, and expectReply compares the result with a table
 * row. The cases cover lookups, the listing, health, the index that answers other paths, redirects
 * for unclean paths, and targets refused as bad requests. The listing encoder is also driven
 * directly, in pieces of several sizes and while the cache changes under it. Caches are local to
 * each test, so the order in which tests run does not matter.
 */
#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/api/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ozn/json/jsonwrite.h"
#include "tests/support/names_body.h"
#include "tests/support/whole_reply.h"

namespace {

namespace http = boost::beast::http;
using ozn::Reply;

const std::string kJSON(ozn::kApplicationJSON);
const std::string kText(ozn::kTextPlain);

// AAAA and NS are filled in as well, so that the exact bodies below also show these two lists
// staying out of the replies.
ozn::NameRecord record(std::string name, std::vector<std::string> a, std::vector<std::string> txt) {
  ozn::NameRecord rec;
  rec.Name = std::move(name);
  rec.A = std::move(a);
  rec.TXT = std::move(txt);
  rec.AAAA = {"2001:db8::1"};
  rec.NS = {"ns1.example."};
  return rec;
}

// The small fixed cache every case reads from.
void fill(ozn::NameCache& cache, const std::string& root) {
  auto w = cache.write();
  w.store(record("example", {"1.2.3.4", "5.6.7.8"}, {"hello", "a<b"}));
  w.store(record("noaddr", {}, {"only text"}));
  // The label itself ends in .qova, so its full name is twice.qova.qova. It shows that a lookup
  // strips the suffix once, not repeatedly.
  w.store(record("twice.qova", {"9.9.9.9"}, {}));
  w.setLastRoot(root);
}

Reply serve(const ozn::NameCache& cache, const std::string& target,
            http::verb method = http::verb::get, const std::string& mode = "light") {
  // 11 is Beast's number for HTTP/1.1. The request has to outlive the handler call, since t points
  // into its storage.
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  const auto t = req.target();  // what the server reads from a request
  Reply r = ozn::handleRequest(std::string_view(t.data(), t.size()), cache, mode);
  r.body = ozn::takeBody(r);  // a streamed body (/names) as the client would read it
  return r;
}

struct ReplyCase {
  const char* name;
  // Not read by expectReply, so rows whose target is passed to serve directly leave it empty.
  std::string target;
  unsigned status;
  std::string contentType;
  std::string body;
};

void expectReply(const Reply& got, const ReplyCase& c) {
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(std::string(got.contentType), c.contentType);
  EXPECT_EQ(got.body, c.body);
  // An empty location tells an ordinary reply from a redirect.
  EXPECT_TRUE(got.location.empty());
}

const std::string kBoth =
    R"({"A":["1.2.3.4","5.6.7.8"],"TXT":["hello","a\u003cb"],"found":true,"name":"example.qova"})"
    "\n";
// Sent with status 200 and the plain text type, although the body is JSON.
const std::string kNameMissing = "{\"error\":\"?name= required\"}\n";

// A lookup drops a final dot, then one .qova suffix, and puts .qova back on in the reply:
// example.qova.qova looks for the label example.qova, misses, and is reported as
// example.qova.qova. A miss is a 404 with a JSON body typed as plain text. The type filter is
// exact: A and TXT pick one list, empty picks both, and values such as a or AAAA leave just found
// and name, still with 200. A pair the query parser drops, as in name=%zz or name=example;x,
// counts as no name at all.
TEST(HTTPAPI, ResolveReplies) {
  ozn::NameCache cache{ozn::listedSize};
  fill(cache, "root1");
  const std::vector<ReplyCase> cases = {
      {"bare label", "/resolve?name=example", 200, kJSON, kBoth},
      {"with suffix", "/resolve?name=example.qova", 200, kJSON, kBoth},
      {"fully qualified", "/resolve?name=example.qova.", 200, kJSON, kBoth},
      {"escaped name", "/resolve?name=ex%61mple.qova%2E", 200, kJSON, kBoth},
      {"double suffix removes one", "/resolve?name=example.qova.qova", 404, kText,
       "{\"found\":false,\"name\":\"example.qova.qova\"}\n"},
      {"double suffix of a cached label", "/resolve?name=twice.qova.qova", 200, kJSON,
       "{\"A\":[\"9.9.9.9\"],\"TXT\":null,\"found\":true,\"name\":\"twice.qova.qova\"}\n"},
      {"suffix alone is the empty label", "/resolve?name=.qova", 404, kText,
       "{\"found\":false,\"name\":\".qova\"}\n"},
      {"suffix match is case-sensitive", "/resolve?name=EXAMPLE.QOVA", 404, kText,
       "{\"found\":false,\"name\":\"EXAMPLE.QOVA.qova\"}\n"},
      {"spaces are kept", "/resolve?name=example+", 404, kText,
       "{\"found\":false,\"name\":\"example .qova\"}\n"},
      {"miss escapes html characters", "/resolve?name=%3Cx%26y%3E", 404, kText,
       "{\"found\":false,\"name\":\"\\u003cx\\u0026y\\u003e.qova\"}\n"},
      {"type A", "/resolve?name=example&type=A", 200, kJSON,
       "{\"A\":[\"1.2.3.4\",\"5.6.7.8\"],\"found\":true,\"name\":\"example.qova\"}\n"},
      {"type TXT", "/resolve?type=TXT&name=example", 200, kJSON,
       "{\"TXT\":[\"hello\",\"a\\u003cb\"],\"found\":true,\"name\":\"example.qova\"}\n"},
      {"type empty reports both", "/resolve?name=example&type=", 200, kJSON, kBoth},
      {"type lower-case a reports neither", "/resolve?name=example&type=a", 200, kJSON,
       "{\"found\":true,\"name\":\"example.qova\"}\n"},
      {"type lower-case txt reports neither", "/resolve?name=example&type=txt", 200, kJSON,
       "{\"found\":true,\"name\":\"example.qova\"}\n"},
      {"type AAAA reports neither", "/resolve?name=example&type=AAAA", 200, kJSON,
       "{\"found\":true,\"name\":\"example.qova\"}\n"},
      {"first type wins", "/resolve?name=example&type=A&type=TXT", 200, kJSON,
       "{\"A\":[\"1.2.3.4\",\"5.6.7.8\"],\"found\":true,\"name\":\"example.qova\"}\n"},
      {"first name wins", "/resolve?name=example&name=noaddr", 200, kJSON, kBoth},
      {"empty lists are null", "/resolve?name=noaddr", 200, kJSON,
       "{\"A\":null,\"TXT\":[\"only text\"],\"found\":true,\"name\":\"noaddr.qova\"}\n"},
      {"empty list asked alone is null", "/resolve?name=noaddr&type=A", 200, kJSON,
       "{\"A\":null,\"found\":true,\"name\":\"noaddr.qova\"}\n"},
      {"no query string", "/resolve", 200, kText, kNameMissing},
      {"empty query string", "/resolve?", 200, kText, kNameMissing},
      {"empty name", "/resolve?name=", 200, kText, kNameMissing},
      {"only type", "/resolve?type=A", 200, kText, kNameMissing},
      {"name with bad escape is ignored", "/resolve?name=%zz", 200, kText, kNameMissing},
      {"name pair with semicolon is ignored", "/resolve?name=example;x", 200, kText, kNameMissing},
      {"bad first pair leaves the second", "/resolve?name=%&name=example", 200, kJSON, kBoth},
      {"absolute form target", "http://localhost:5553/resolve?name=example", 200, kJSON, kBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectReply(serve(cache, c.target), c);
  }
}

// An empty cache lists its names as [], whereas an empty A or TXT list inside an entry is null.
TEST(HTTPAPI, NamesListing) {
  ozn::NameCache empty{ozn::listedSize};
  expectReply(serve(empty, "/names"),
              {"empty cache", "", 200, kJSON,
               "{\"count\":0,\"mode\":\"light\",\"names\":[],\"root\":\"\"}\n"});
  expectReply(serve(empty, "/names", http::verb::get, "full"),
              {"mode shown", "", 200, kJSON,
               "{\"count\":0,\"mode\":\"full\",\"names\":[],\"root\":\"\"}\n"});

  ozn::NameCache filled{ozn::listedSize};
  // The root carries a < because it has to come out escaped like the names and texts.
  fill(filled, "r<oot");
  expectReply(serve(filled, "/names"),
              {"filled cache", "", 200, kJSON,
               "{\"count\":3,\"mode\":\"light\",\"names\":["
               "{\"A\":[\"1.2.3.4\",\"5.6.7.8\"],\"TXT\":[\"hello\",\"a\\u003cb\"],"
               "\"name\":\"example.qova\"},"
               "{\"A\":null,\"TXT\":[\"only text\"],\"name\":\"noaddr.qova\"},"
               "{\"A\":[\"9.9.9.9\"],\"TXT\":null,\"name\":\"twice.qova.qova\"}],"
               "\"root\":\"r\\u003coot\"}\n"});
}

// Reads a listing through a buffer of piece bytes and returns the whole text. A result of zero
// ends the loop, so the encoder has to deliver at least one byte while any remain, even into a
// buffer of one.
std::string encodeInPieces(const ozn::NameCache& cache, const std::string& mode, size_t piece) {
  // The reader is gone after this statement; the encoder goes on with the view it was given.
  ozn::NamesEncoder enc(cache.read().view(), mode);
  // Taken before the first fill, as a length sent ahead of the body would have to be.
  const uint64_t announced = enc.size();
  std::string out;
  std::vector<char> buf(piece);
  while (const size_t n = enc.fill(buf))
    out.append(buf.data(), n);
  EXPECT_TRUE(enc.done());
  // Once finished, another call has to return zero again and not start over.
  EXPECT_EQ(enc.fill(buf), 0u);
  EXPECT_EQ(out.size(), announced);
  return out;
}

TEST(HTTPAPI, NamesBodyMatchesTheWriterWholeAndInPieces) {
  // The length is given because a plain literal would end at its zero byte: this is four bytes, n,
  // zero, u, l.
  const std::string nul("n\0ul", 4);
  std::vector<ozn::NameRecord> many;
  // 7919 shares no factor with 1000, so i * 7919 % 1000 takes each value from 0 to 999 once: the
  // names are distinct and scattered (999 gives n81, 998 gives n162). Where i is divisible by 3
  // the text list is empty, which the listing writes as null.
  for (int i = 999; i >= 0; --i)  // stored out of order, listed sorted
    many.push_back(
        {"n" + std::to_string(i * 7919 % 1000),
         {"10.0.0." + std::to_string(i % 256)},
         {"::1"},
         i % 3 ? std::vector<std::string>{"t" + std::to_string(i)} : std::vector<std::string>{},
         {}});
  struct Case {
    const char* name;
    std::vector<ozn::NameRecord> recs;
    // The encoder takes mode and root as free text, so the cases put quotes, HTML characters and
    // control bytes in them too.
    std::string mode;
    std::string root;
  };
  // In the byte order case the names sort as B (0x42), a (0x61), b (0x62) and then the one
  // starting with 0xC3, which would come first if bytes were compared as signed.
  const std::vector<Case> cases = {
      {"empty", {}, "light", ""},
      {"one", {{"example", {"1.2.3.4"}, {}, {"hi"}, {}}}, "light", "abc"},
      {"escapes and invalid UTF-8",
       {{"a<b>&\"\\", {"1.2.3.4", "x\x01y", "\xFF\xFE"}, {}, {"\xE2\x80\xA8", "\xC3(", "\t\n"}, {}},
        {"\xE2", {}, {}, {"\xF0\x9F\x98\x80 ok"}, {}},
        {"caf\xC3\xA9", {"\xED\xA0\x80"}, {}, {}, {}},
        {nul, {nul}, {}, {nul}, {}},
        {"", {""}, {}, {""}, {}},
        {"Zed", {}, {}, {}, {}}},
       "m<&>\x7F",
       "root\"\x02"},
      {"bytes order, capitals first",
       {{"b", {}, {}, {}, {}},
        {"B", {}, {}, {}, {}},
        {"\xC3\xA9", {}, {}, {}, {}},
        {"a", {}, {}, {}, {}}},
       "full",
       "r"},
      {"long texts", {{"l", {std::string(300, 'a')}, {}, {std::string(20000, 't')}, {}}}, "x", ""},
      {"a thousand names", many, "light", std::string(64, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ozn::NameCache cache{ozn::listedSize};
    {
      auto w = cache.write();
      for (const auto& r : c.recs)
        w.store(r);
      w.setLastRoot(c.root);
    }
    // The expected text is made from the records, not from the cache, so a mistake in storing or
    // sorting shows up as well as one in encoding.
    const std::string want = ozntest::namesBodyFromRecords(c.recs, c.mode, c.root);
    const Reply got = ozntest::namesReplyWhole(cache, c.mode);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(std::string(got.contentType), kJSON);
    EXPECT_EQ(got.body, want);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20})
      EXPECT_EQ(encodeInPieces(cache, c.mode, piece), want) << piece;
  }
}

// A view taken before stores stays the state it was taken in: its body is the body of that
// state, however much is replaced, added or rerooted while it is being read.
TEST(HTTPAPI, NamesViewKeepsItsStateWhileStoresGoOn) {
  ozn::NameCache cache{ozn::listedSize};
  std::vector<ozn::NameRecord> before;
  for (int i = 0; i < 2000; ++i)
    before.push_back(
        {"n" + std::to_string(i), {"192.0.2." + std::to_string(i % 200)}, {}, {"gen0"}, {}});
  {
    auto w = cache.write();
    for (const auto& r : before)
      w.store(r);
    w.setLastRoot("root-0");
  }
  // Built from the same records and root that the view below captures.
  const std::string want = ozntest::namesBodyFromRecords(before, "light", "root-0");
  ozn::NamesEncoder enc(cache.read().view(), "light");
  // The size is announced now and has to stay right for bytes that are read after the later
  // stores.
  EXPECT_EQ(enc.size(), want.size());
  std::string got;
  std::array<char, 1000> buf{};
  // fill writes into buf and returns the count. The buffer's address does not change, so it does
  // not matter which argument is evaluated first; append copies after both.
  got.append(buf.data(), enc.fill(buf));  // in flight
  // Round gen replaces every gen-th of the 2000 names and adds as many new ones, numbered from
  // 10000, 20000 and 30000 so that rounds do not collide. One piece is read after each round; four
  // pieces of at most 1000 bytes leave most of the body to be read after the last store.
  for (int gen = 1; gen <= 3; ++gen) {
    for (int i = 0; i < 2000; i += gen) {
      auto w = cache.write();
      w.store(ozn::NameRecord{"n" + std::to_string(i), {"198.51.100.1"}, {}, {"gen"}, {}});
      w.store(ozn::NameRecord{"new" + std::to_string(gen * 10000 + i), {}, {}, {}, {}});
    }
    cache.write().setLastRoot("root-" + std::to_string(gen));
    got.append(buf.data(), enc.fill(buf));
  }
  while (const size_t n = enc.fill(buf))
    got.append(buf.data(), n);
  EXPECT_EQ(got, want);
  // The cache itself moved on.
  EXPECT_NE(ozntest::namesReplyWhole(cache, "light").body, want);
  // 2000 names at first, then 2000, 1000 and 667 new ones, from steps of 1, 2 and 3 through 0 to
  // 1999. Replacing a name does not add to the count, so there are 5667 in all.
  EXPECT_EQ(cache.read().size(), 2000u + 2000u + 1000u + 667u);
}

// Health is ok only with at least one name and a root that is not empty. If either is lacking the
// reply is a 503, still JSON and still showing the actual count and root.
TEST(HTTPAPI, Health) {
  struct Case {
    const char* name;
    bool withNames;
    std::string root;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty cache, no root", false, "", 503,
       "{\"mode\":\"light\",\"names\":0,\"status\":\"degraded\",\"tree_root\":\"\"}\n"},
      {"root but empty cache", false, "abc", 503,
       "{\"mode\":\"light\",\"names\":0,\"status\":\"degraded\",\"tree_root\":\"abc\"}\n"},
      {"names but no root", true, "", 503,
       "{\"mode\":\"light\",\"names\":3,\"status\":\"degraded\",\"tree_root\":\"\"}\n"},
      {"names and root", true, "abc", 200,
       "{\"mode\":\"light\",\"names\":3,\"status\":\"ok\",\"tree_root\":\"abc\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ozn::NameCache cache{ozn::listedSize};
    if (c.withNames) {
      // fill stores three records, hence the 3 in the expected bodies.
      fill(cache, c.root);
    } else {
      cache.write().setLastRoot(c.root);
    }
    expectReply(serve(cache, "/health"), {c.name, "", c.status, kJSON, c.body});
  }
}

// \xE2\x80\x94 is an em dash in UTF-8.
const std::string kIndex =
    "OZN light mode \xE2\x80\x94 /resolve?name=belvix&type=A \xE2\x80\x94 /names \xE2\x80\x94 "
    "/health\n";

TEST(HTTPAPI, IndexTextBytes) {
  ozn::NameCache cache{ozn::listedSize};
  const Reply r = serve(cache, "/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(std::string(r.contentType), kText);
  EXPECT_EQ(r.body, kIndex);
  // 61 single-byte characters and three dashes of three bytes each: 61 + 9 = 70.
  EXPECT_EQ(r.body.size(), 70u);
  EXPECT_EQ(serve(cache, "/", http::verb::get, "full").body,
            "OZN full mode \xE2\x80\x94 /resolve?name=belvix&type=A \xE2\x80\x94 /names "
            "\xE2\x80\x94 /health\n");
}

// Routes match the whole path, case included, and a path that matches none gets the index with
// status 200, not a 404. /resolve#x shows that # does not end the path: if it did, the reply would
// be the one for a missing name. The cache is filled so that a target wrongly taken for a lookup
// would find its record and give a different body.
TEST(HTTPAPI, OtherPathsGetTheIndex) {
  ozn::NameCache cache{ozn::listedSize};
  fill(cache, "abc");
  const std::vector<std::string> targets = {
      "/",
      "/favicon.ico",
      "/resolve/",
      "/resolve/?name=example",
      "/names/x",
      "/names/",
      "/health/",
      "/Resolve?name=example",
      "/healthz",
      "/resolve.",
      "/resolve%2F",
      "/a/b/c",
      "/%3Cscript",
      "/r+s",
      "/resolve#x?name=example",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    expectReply(serve(cache, t), {"", "", 200, kText, kIndex});
  }
}

// handleRequest is not told the verb, so a HEAD gets the same full body here as a GET.
TEST(HTTPAPI, EveryMethodReachesTheSameHandler) {
  ozn::NameCache cache{ozn::listedSize};
  fill(cache, "abc");
  const std::vector<http::verb> methods = {
      http::verb::get,   http::verb::post,    http::verb::put,  http::verb::delete_,
      http::verb::patch, http::verb::options, http::verb::head, http::verb::propfind};
  for (const auto m : methods) {
    SCOPED_TRACE(std::string(http::to_string(m)));
    expectReply(serve(cache, "/resolve?name=example", m), {"", "", 200, kJSON, kBoth});
    expectReply(serve(cache, "/", m), {"", "", 200, kText, kIndex});
    expectReply(serve(cache, "/anything", m), {"", "", 200, kText, kIndex});
    // 200 and not 503, because fill left both names and a root.
    EXPECT_EQ(serve(cache, "/health", m).status, 200u);
  }
}

// The path is decoded first, then cleaned, then escaped again for the Location:
// /names%2F..%2Fhealth becomes /names/../health and so /health, while a decoded CR LF goes back to
// %0D%0A. The query is not decoded: its escapes stay as sent, bytes a URL cannot hold are escaped,
// and a bare ? is dropped. Leading slashes have to shrink to one, because a client reads a
// Location such as //x/ as a host name.
TEST(HTTPAPI, UncleanPathsRedirect) {
  ozn::NameCache cache{ozn::listedSize};
  fill(cache, "abc");
  struct Case {
    const char* name;
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"double slash", "//health", "/health"},
      {"dot-dot segment", "/names/../health", "/health"},
      {"dot segment keeps query", "/./resolve?name=example&type=A", "/resolve?name=example&type=A"},
      {"trailing dot", "/resolve/.", "/resolve"},
      {"trailing slash kept", "/a/b/../", "/a/"},
      {"repeated trailing slash", "/health//", "/health/"},
      {"above root", "/../../health", "/health"},
      {"root dot-dot", "/..", "/"},
      {"only slashes", "///", "/"},
      {"escaped dots", "/%2e%2E/health", "/health"},
      {"escaped slash", "/names%2F..%2Fhealth", "/health"},
      {"empty query dropped", "//health?", "/health"},
      {"absolute form without path", "http://localhost", "/"},
      {"absolute form", "http://localhost//names", "/names"},
      {"escaped CR LF stay escaped", "/x/..%2F%0D%0ASet-Cookie:%20a", "/%0D%0ASet-Cookie:%20a"},
      {"escaped NUL stays escaped", "//%00", "/%00"},
      {"backslash escaped", "/./%5Cevil.example", "/%5Cevil.example"},
      {"no protocol-relative result", "//evil.example/..", "/"},
      {"non-ASCII escaped", "//caf%C3%A9", "/caf%C3%A9"},
      {"query bytes a URL cannot hold", "//x?a=\xC3\xA9\"<", "/x?a=%C3%A9%22%3C"},
      {"query escapes kept as sent", "//x?a=%0d%0a&b=+", "/x?a=%0d%0a&b=+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto m : {http::verb::get, http::verb::post, http::verb::head}) {
      const Reply r = serve(cache, c.target, m);
      EXPECT_EQ(r.status, 301u);
      EXPECT_EQ(r.location, c.location);
      EXPECT_EQ(std::string(r.contentType), std::string(ozn::kTextHTML));
      // The set is CR, LF, NUL and space, with its length given because the literal contains a
      // zero byte. A raw CR or LF here would end the header line early.
      EXPECT_EQ(r.location.find_first_of(std::string("\r\n\0 ", 4)), std::string::npos);
    }
  }
  // The body is HTML, so the & between the query pairs is written as &amp; there, although the
  // Location keeps it plain.
  EXPECT_EQ(serve(cache, "/./?a=1&b=2").body, "<a href=\"/?a=1&amp;b=2\">Moved Permanently</a>.\n");
}

// Refused are targets with neither a leading slash nor a valid scheme, escapes that are cut short
// or not hex, and raw control bytes, 0x7F included. They get a 400 and not the index, which is
// kept for paths that can be read.
TEST(HTTPAPI, UnreadableTargetsAreBadRequests) {
  ozn::NameCache cache{ozn::listedSize};
  const std::vector<std::string> targets = {
      "*",      "resolve",    "",      "/%zz",       "/a%2", "/a%", std::string("/x\x01", 3),
      "/a\x7f", "/a\r\nX: y", "://x/", "1http://x/",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    const Reply r = serve(cache, t);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "400 Bad Request");
    // The reply also asks for the connection to be closed, so no further request is read from it.
    EXPECT_TRUE(r.closeConnection);
  }
}

// isCleanPath has to agree with cleanRequestPath on each path, whether or not it needs cleaning:
// /a// cleans to /a/, so the check must refuse /a// and accept /a/.
TEST(HTTPAPI, CleanPathMatchesItsCheck) {
  const std::vector<std::string> paths = {
      "",      "/",    "//",     "/.",  "/..",  "/a",      "/a/",      "/a//",   "/a/.",
      "/a/..", "/a/b", "/a/./b", ".",   "a",    "a/",      "/a/b/../", "/...",   "/.a",
      "/a.",   "/..a", "/a/.b/", "/./", "/../", "/a/b//c", "/a/b/c/",  "///a///"};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const std::string clean = ozn::cleanRequestPath(p);
    EXPECT_EQ(ozn::isCleanPath(p), clean == p);
    EXPECT_TRUE(ozn::isCleanPath(clean));
    // Cleaning twice changes nothing more. Otherwise the target of a redirect could need a
    // redirect of its own.
    EXPECT_EQ(ozn::cleanRequestPath(clean), clean);
  }
  EXPECT_EQ(ozn::cleanRequestPath(""), "/");
  // A missing leading slash is added, and a trailing one is kept.
  EXPECT_EQ(ozn::cleanRequestPath("a/b/"), "/a/b/");
  // Three dots are an ordinary name; just . and .. are special.
  EXPECT_EQ(ozn::cleanRequestPath("/..."), "/...");
}

}  // namespace
