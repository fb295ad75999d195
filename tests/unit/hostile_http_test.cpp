// Hostile input at the HTTP side and hostile text from the peers at every interface: request
// targets that try to escape their path or add headers, and record texts with control bytes,
// quotes, markup, invalid UTF-8 and 64 KiB, which must come out of DNS and JSON correctly
// escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/sync/sync.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/live_http.h"
#include "tests/support/ozn_process.h"
#include "tests/support/served_cache.h"
#include "tools/fakepeer.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using dnstest::Bytes;

const std::string kMode = "light";
const std::string kIndex =
    "OZN light mode \xE2\x80\x94 /resolve?name=belvix&type=A \xE2\x80\x94 /names \xE2\x80\x94 "
    "/health\n";

// The texts the peers send, as JSON string literals (so control bytes travel escaped) and as
// the text the service must hold after reading them.
const std::string kBigText = std::string(65536, 'x') + "<&>";
const std::vector<std::pair<std::string, std::string>>& hostileTexts() {
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {R"("ctl \u0001\u0007\u001f\u007f end")", "ctl \x01\x07\x1f\x7f end"},
      {R"("tabs\tcr\rlf\nnul\u0000x")", std::string("tabs\tcr\rlf\nnul\0x", 16)},
      {R"("quote \" apostrophe ' brace } bracket ]")", "quote \" apostrophe ' brace } bracket ]"},
      {R"("<script>alert(1)</script>&amp;")", "<script>alert(1)</script>&amp;"},
      {R"("line\u2028para\u2029end")",
       "line\xE2\x80\xA8para\xE2\x80\xA9"
       "end"},
      {R"("caf\u00e9 \ud83d\ude00")", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  return texts;
}

// Both peers in memory: one name with the hostile TXT texts from the node, one whose only
// source is an alias comment full of them, one with 64 KiB of text.
class HostilePeers final : public HTTPTransport {
 public:
  HTTPResult post(const HTTPPost& request) override {
    HTTPResult r;
    r.response = HTTPResponse{200, {}};
    std::string& body = r.response->body;
    if (request.url.ends_with("/json_rpc")) {
      body = R"({"result":{"aliases":[{"alias":"node"},{"alias":"big"},)"
             R"({"alias":"comment","comment":"dns=A:x:192.0.2.8;note=<b>\"q\"\u0001\t\u2028"},)"
             R"({"alias":"raw","comment":"dns=A:x:192.0.2.9;note=a)"
             "\xFF\xFE"
             R"(b"},{"alias":"ctl\u0001<x>&\"q\"","comment":"dns=A:x:192.0.2.66"},)"
             R"({"alias":")" +
             std::string(300, 'L') + R"(","comment":"dns=A:x:192.0.2.67"}]}})";
      return r;
    }
    const std::string method = fakepeer::rpcMethod(request.body);
    if (method == "getblockchaininfo") {
      body = R"({"result":{"treeroot":"root<&>\u0001"}})";
      return r;
    }
    const std::string name = fakepeer::rpcFirstParam(request.body);
    if (name == "node") {
      body = R"({"result":{"records":[{"type":"GLUE4","ns":"ns.node.","address":"192.0.2.7"},)"
             R"({"type":"TXT","txt":[)";
      for (size_t i = 0; i < hostileTexts().size(); ++i)
        body += (i ? "," : "") + hostileTexts()[i].first;
      body += "]}]}}";
    } else if (name == "big") {
      body = R"({"result":{"records":[{"type":"GLUE4","ns":"ns.big.","address":"192.0.2.6"},)"
             R"({"type":"TXT","txt":[")" +
             kBigText + R"("]}]}})";
    } else {
      body = R"({"result":null})";
    }
    return r;
  }
};

// Filled through a real sync pass; the DNS threads read it for the rest of the process.
ozntest::ServedCache& served() {
  static ozntest::ServedCache& s = []() -> ozntest::ServedCache& {
    zolt::SetPrintlnSink([](std::string_view) {});
    return ozntest::serveForever([](NameCache& cache) {
      Settings settings;
      settings.daemonURL = "http://chain.invalid";
      settings.hsdURL = "http://node.invalid/";
      Syncer syncer(settings, cache, std::make_shared<HostilePeers>());
      syncer.syncCache();
      // Invalid UTF-8 straight into the cache too, as no reader would let it through.
      dnstest::store(cache, {"badutf8",
                             {"192.0.2.5"},
                             {},
                             {"a\xFF\xFE"
                              "b",
                              "\xE2\x80"
                              "c",
                              "\xC0\xAF"},
                             {}});
    });
  }();
  return s;
}

// A JSON body must be valid UTF-8 JSON whose raw bytes hold no control byte (bar the final line
// feed), none of < > &, and no raw U+2028 or U+2029.
void expectSafeJSON(const std::string& body) {
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    EXPECT_GE(c, 0x20) << "raw control byte at " << i;
    EXPECT_TRUE(c != '<' && c != '>' && c != '&') << "raw markup at " << i;
  }
  EXPECT_FALSE(zolt::Contains(body, "\xE2\x80\xA8"));
  EXPECT_FALSE(zolt::Contains(body, "\xE2\x80\xA9"));
  boost::system::error_code ec;
  (void)boost::json::parse(body, ec);  // strict: rejects invalid UTF-8
  EXPECT_FALSE(ec) << ec.message();
}

std::vector<std::string> jsonStrings(const boost::json::value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : v->as_array())
      out.emplace_back(e.as_string());
  return out;
}

std::vector<std::string> cachedTXT(std::string_view name) {
  auto hold = served().cache.read();
  const Record* r = hold.find(name);
  return r ? r->TXT().strings() : std::vector<std::string>{};
}

TEST(HostileText, PeersTextIsHeldAsSent) {
  std::vector<std::string> want;
  for (const auto& [json, text] : hostileTexts())
    want.push_back(text);
  EXPECT_EQ(cachedTXT("node"), want);
  EXPECT_EQ(cachedTXT("big"), std::vector<std::string>{kBigText});
  EXPECT_EQ(cachedTXT("comment"),
            std::vector<std::string>{"dns=A:x:192.0.2.8;note=<b>\"q\"\x01\t\xE2\x80\xA8"});
  EXPECT_EQ(served().cache.read().lastRoot(), "root<&>\x01");
}

TEST(HostileText, ResolveAndNamesEscapeEveryText) {
  for (const char* name : {"node", "big", "comment", "raw"}) {
    SCOPED_TRACE(name);
    Reply r = route(std::string("/resolve?name=") + name, served().cache, kMode);
    EXPECT_EQ(r.status, 200u);
    const std::string body = takeBody(r);  // the 64 KiB one is streamed
    expectSafeJSON(body);
    const auto doc = boost::json::parse(body);
    // Every text comes back exactly (invalid bytes from a peer were repaired on the way in).
    EXPECT_EQ(jsonStrings(doc.as_object().if_contains("TXT")), cachedTXT(name));
  }
  Reply names = route("/names", served().cache, kMode);
  const std::string namesBody = takeBody(names);
  expectSafeJSON(namesBody);
  const auto doc = boost::json::parse(namesBody);
  EXPECT_EQ(doc.as_object().at("root").as_string(), "root<&>\x01");
  bool sawBad = false;
  for (const auto& e : doc.as_object().at("names").as_array()) {
    const auto& o = e.as_object();
    const std::string n(o.at("name").as_string());
    if (n == "badutf8.qova") {
      sawBad = true;
      EXPECT_EQ(jsonStrings(o.if_contains("TXT")),
                (std::vector<std::string>{"a\xEF\xBF\xBD\xEF\xBF\xBD"
                                          "b",
                                          "\xEF\xBF\xBD\xEF\xBF\xBD"
                                          "c",
                                          "\xEF\xBF\xBD\xEF\xBF\xBD"}));
    } else {
      EXPECT_EQ(jsonStrings(o.if_contains("TXT")), cachedTXT(n.substr(0, n.size() - 5))) << n;
    }
  }
  EXPECT_TRUE(sawBad);
  const Reply bad = route("/resolve?name=badutf8", served().cache, kMode);
  expectSafeJSON(bad.body);
}

// The character-strings of the first TXT answer of a reply, as bytes.
std::optional<std::vector<std::string>> txtStrings(const Bytes& m) {
  dnstest::ReplyReader r(m);
  r.off = 4;
  const uint16_t qd = r.u16();
  const uint16_t an = r.u16();
  r.off = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    r.name();
    r.u32();
  }
  if (an == 0 || !r.ok) return std::nullopt;
  r.name();
  const uint16_t type = r.u16();
  r.u16();
  r.u32();
  const uint16_t len = r.u16();
  if (!r.ok || type != 16 || r.off + len > m.size()) return std::nullopt;
  std::vector<std::string> out;
  size_t at = r.off;
  const size_t end = r.off + len;
  while (at < end) {
    const size_t n = m[at++];
    if (at + n > end) return std::nullopt;
    out.emplace_back(reinterpret_cast<const char*>(m.data() + at), n);
    at += n;
  }
  return out;
}

TEST(HostileText, DnsTxtCarriesTheBytesOnTheWire) {
  ASSERT_EQ(served().err, nullptr);
  struct Case {
    std::string name;
    bool answered;
  };
  // The big text does not fit a character-string: its TXT question gets no reply at all.
  for (const Case& c :
       std::vector<Case>{{"node", true}, {"comment", true}, {"badutf8", true}, {"big", false}}) {
    SCOPED_TRACE(c.name);
    dnstest::UdpClient udp;
    ASSERT_TRUE(udp.send(served().port, dnstest::query(c.name + ".qova.", 16)));
    const auto got = udp.receive(c.answered ? 5000 : 1000);
    if (!c.answered) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      const auto strings = txtStrings(*got);
      ASSERT_TRUE(strings);
      EXPECT_EQ(*strings, cachedTXT(c.name));
    }
    // Its address is answered all the same, and the server goes on.
    ASSERT_TRUE(udp.send(served().port, dnstest::query(c.name + ".qova.", 1)));
    const auto a = udp.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(dnstest::parseReply(*a).answer.size(), 1u);
  }
}

// Targets that try to leave their path, smuggle bytes or add headers: never a handler on an
// unclean path, never a Location of their making.
TEST(HostileTarget, RouterNeverServesAnUncleanPath) {
  struct Case {
    std::string target;
    unsigned status;       // 0: any that the invariants allow
    std::string location;  // checked when set
  };
  const std::vector<Case> cases = {
      {"/names/../health", 301, "/health"},
      {"/%2e%2e/health", 0, ""},
      {"/%2E%2e/%2e/names", 0, ""},
      {"/..%2fhealth", 0, ""},
      {"/resolve%2f..%2fhealth", 0, ""},
      {"/resolve%2Fx", 0, ""},
      {"//health", 301, "/health"},
      {"/./health?name=%0d%0aX-Injected:%201", 301, ""},
      {"//x%0d%0aX-Injected:%201", 0, ""},
      {"//x%0aSet-Cookie:%20a=b", 0, ""},
      {"/%00", 0, ""},
      {"/health%00", 0, ""},
      {"/resolve?name=a%00b", 404, ""},
      {"/resolve?name=x%0d%0aSet-Cookie:%20a", 404, ""},
      {"/a\r\nX-Injected: 1", 400, ""},
      {std::string("/a\0b", 4), 400, ""},
      {"/%zz", 0, ""},
      {"/%", 0, ""},
      {"http://evil.example/../health", 0, ""},
      {"http://evil.example//names?x=1", 0, ""},
      {"*", 0, ""},
      {"", 0, ""},
      {"/" + std::string(70000, 'a') + "/../health", 301, "/health"},
      {"/\xFF\xFE/..", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    const Reply r = route(c.target, served().cache, kMode);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
    }
    for (const char ch : r.location) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u > 0x20 && u < 0x7f) << "byte " << static_cast<int>(u) << " in Location";
    }
    const auto parsed = parseTarget(c.target);
    if (r.status == 301) {
      ASSERT_TRUE(parsed);
      EXPECT_FALSE(isCleanPath(parsed->path));
      if (!c.location.empty()) {
        EXPECT_EQ(r.location, c.location);
      }
      // The Location is itself clean and leads to the cleaned path.
      const auto next = parseTarget(r.location);
      ASSERT_TRUE(next) << r.location;
      EXPECT_TRUE(isCleanPath(next->path)) << r.location;
      EXPECT_EQ(next->path, cleanRequestPath(parsed->path));
      EXPECT_EQ(route(r.location, served().cache, kMode).status == 301, false);
    } else if (r.status != 400) {
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(isCleanPath(parsed->path)) << parsed->path;
      EXPECT_TRUE(r.location.empty());
      // Only the exact paths reach their handlers; anything decoded into a slash is the index.
      if (parsed->path != "/resolve" && parsed->path != "/names" && parsed->path != "/health") {
        EXPECT_EQ(r.body, kIndex);
      }
    } else {
      EXPECT_TRUE(r.location.empty());
    }
    if (r.contentType == kApplicationJSON || zolt::HasPrefix(r.body, "{")) expectSafeJSON(r.body);
  }
}

// The same over the live server: a response head is the server's own, whatever the target.
TEST(HostileTarget, LiveServerHeadersAreItsOwn) {
  const ozntest::LiveHTTPServer server(served().cache, kMode);
  ASSERT_TRUE(server.ok()) << server.error();

  // Nothing more follows each request: the server answers and closes.
  const auto exchange = [&](const std::string& raw) {
    return ozntest::httpExchange(server.port(), raw);
  };
  const std::vector<std::string> requests = {
      "GET /a\rX-Injected: 1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a\nX-Injected: 1\n HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("GET /a\0X HTTP/1.1\r\nHost: x\r\n\r\n", 30),
      "GET //x%0d%0aX-Injected:%201 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /./health?a=%0d%0aX-Injected:%201 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /resolve?name=x%0d%0aX-Injected:%201 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /names/../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /\xFF\xFE HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://evil.example/../names HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req.substr(0, req.find("HTTP/1.1")));
    const std::string got = exchange(req);
    ASSERT_TRUE(zolt::HasPrefix(got, "HTTP/1.1 ")) << got.substr(0, 200);
    const std::string head = got.substr(0, got.find("\r\n\r\n"));
    for (const auto& line : zolt::Split(head, "\r\n")) {
      std::string lower = line;
      for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(zolt::HasPrefix(lower, "x-injected")) << line;
      EXPECT_FALSE(zolt::HasPrefix(lower, "set-cookie")) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_EQ(line.find('\0'), std::string::npos);
    }
    EXPECT_FALSE(zolt::Contains(got, "root:")) << "a file was served";
    // And the server goes on serving.
    const std::string health = exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(zolt::HasPrefix(health, "HTTP/1.1 200")) << health.substr(0, 100);
  }
}

// Clients that pipeline requests for the whole listing and never read the replies: the server's
// writes to them wait, and other clients are served meanwhile.
TEST(HostileTarget, ClientsThatNeverReadDoNotStallOthers) {
  const ozntest::LiveHTTPServer server(served().cache, kMode);
  ASSERT_TRUE(server.ok()) << server.error();

  std::string many;
  for (int i = 0; i < 200; ++i)
    many += "GET /names HTTP/1.1\r\nHost: x\r\n\r\n";  // each reply is over 64 KiB
  std::vector<dnstest::Fd> slow;
  for (int i = 0; i < 6; ++i) {
    dnstest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in a = dnstest::loopback(server.port());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd.get(), many.data(), many.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(many.size()));
    slow.push_back(std::move(fd));
  }
  for (int i = 0; i < 5; ++i) {
    dnstest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = dnstest::loopback(server.port());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(dnstest::readable(fd.get(), 5000)) << "no reply beside clients that never read";
    char buf[64] = {};
    ASSERT_GT(::recv(fd.get(), buf, sizeof buf - 1, 0), 0);
    EXPECT_TRUE(zolt::HasPrefix(buf, "HTTP/1.1 200")) << buf;
  }
}

// Alias names are labels of their own making: control bytes and markup in the JSON listing and
// in reverse answers, and a label too long for DNS, which no reverse answer can carry.
TEST(HostileText, HostileAliasNames) {
  ASSERT_EQ(served().err, nullptr);
  const std::string ctl = "ctl\x01<x>&\"q\"";
  const std::string longName(300, 'L');
  {
    auto hold = served().cache.read();
    ASSERT_TRUE(hold.find(ctl));
    ASSERT_TRUE(hold.find(longName));
  }
  Reply names = route("/names", served().cache, kMode);
  const std::string namesBody = takeBody(names);
  expectSafeJSON(namesBody);
  std::vector<std::string> listed;
  const auto listing = boost::json::parse(namesBody);
  for (const auto& e : listing.as_object().at("names").as_array())
    listed.emplace_back(e.as_object().at("name").as_string());
  EXPECT_NE(std::find(listed.begin(), listed.end(), ctl + ".qova"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), longName + ".qova"), listed.end());
  const Reply one = route("/resolve?name=" + longName, served().cache, kMode);
  EXPECT_EQ(one.status, 200u);

  dnstest::UdpClient udp;
  ASSERT_TRUE(udp.send(served().port, dnstest::query("66.2.0.192.in-addr.arpa.", 12)));
  const auto got = udp.receive();
  ASSERT_TRUE(got);
  const auto p = dnstest::parseReply(*got);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(dnstest::texts(p.answer),
            std::vector<std::string>{"66.2.0.192.in-addr.arpa. PTR 300 ctl\\001<x>&\"q\".qova."});
  // A 300-byte label cannot be written: it is left out, so its lone address has no name.
  ASSERT_TRUE(udp.send(served().port, dnstest::query("67.2.0.192.in-addr.arpa.", 12)));
  const auto none = udp.receive();
  ASSERT_TRUE(none);
  EXPECT_TRUE(dnstest::parseReply(*none).answer.empty());
  ASSERT_TRUE(udp.send(served().port, dnstest::query("66.2.0.192.in-addr.arpa.", 12)));
  EXPECT_TRUE(udp.receive());
}

// ---- Clients that hold connections without finishing them.

using namespace std::chrono_literals;

// A raw loopback client of a server under test.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0)
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in a = dnstest::loopback(port);
    ok_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return ok_; }

  // All of data; false when the server refused or closed on the way.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether something from the server waits to be read (or it closed) within ms; reads nothing.
  bool readable(int ms) { return dnstest::readable(fd_.get(), ms); }

  // Reads and drops what comes until the server closes (end of stream or reset): true when it
  // did within ms. received counts the bytes read on the way.
  bool closesWithin(int ms, size_t* received = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !dnstest::readable(fd_.get(), static_cast<int>(left.count())))
        return false;
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (received) *received += static_cast<size_t>(n);
    }
  }

  // One whole reply, head and Content-Length body; "" when none is complete within ms. pause
  // is waited after each megabyte, as a slow reader would.
  std::string reply(int ms, std::chrono::milliseconds pause = 0ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t want = std::string::npos;
    size_t sinceBreak = 0;
    while (want == std::string::npos || pending_.size() < want) {
      if (want == std::string::npos) {
        if (const size_t head = pending_.find("\r\n\r\n"); head != std::string::npos) {
          const size_t at = pending_.find("Content-Length: ");
          if (at == std::string::npos || at > head) return {};
          want = head + 4 + std::strtoull(pending_.c_str() + at + 16, nullptr, 10);
          continue;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !dnstest::readable(fd_.get(), static_cast<int>(left.count())))
        return {};
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
      sinceBreak += static_cast<size_t>(n);
      if (pause.count() > 0 && sinceBreak >= (size_t{1} << 20)) {
        sinceBreak = 0;
        std::this_thread::sleep_for(pause);
      }
    }
    std::string out = pending_.substr(0, want);
    pending_.erase(0, want);
    return out;
  }

 private:
  dnstest::Fd fd_;
  bool ok_ = false;
  std::string pending_;
};

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
// The largest name a request line within the header limit carries: its 404 echoes it as
// \u003c, 6.2 MB.
const std::string kEchoRequest =
    "GET /resolve?name=" + std::string(1'040'040, '<') + " HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr size_t kEchoReply = 6'240'240;  // the body alone, at least

ozn::HTTPLimits shortLimits(std::chrono::seconds header, std::chrono::seconds idle,
                            std::chrono::seconds write) {
  ozn::HTTPLimits limits;
  limits.headerTimeout = header;
  limits.idleTimeout = idle;
  limits.writeTimeout = write;
  return limits;
}

// Someone else is answered at once.
void expectOthersServed(uint16_t port) {
  const std::string got = ozntest::httpExchange(port, kHealth);
  EXPECT_TRUE(zolt::HasPrefix(got, "HTTP/1.1 200")) << got.substr(0, 80);
}

// Each stalled client is closed by the limit of the phase it stalls in, while others are served.
TEST(HostileClients, StalledRequestsAreClosedByTheirLimits) {
  const ozntest::LiveHTTPServer server(served().cache, kMode, 2, shortLimits(1s, 4s, 60s));
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::string name;
    std::string sent;
    bool answered;  // a reply comes first
    int openForMs;  // still open this long after the reply
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false, 0},
      {"half a request line", "GET /hea", false, 0},
      {"header block without its end",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'a'), false, 0},
      {"kept alive and left idle: the idle limit, not the header limit", kHealth, true, 2000},
      {"the next request stalled after a reply", kHealth + "GET /hea", true, 0},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_TRUE(clients.back()->send(c.sent));
  }
  expectOthersServed(server.port());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].answered) {
      EXPECT_TRUE(zolt::HasPrefix(clients[i]->reply(5000), "HTTP/1.1 200"));
    }
    if (cases[i].openForMs > 0) {
      EXPECT_FALSE(clients[i]->closesWithin(cases[i].openForMs));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(clients[i]->closesWithin(10000));
  }
  expectOthersServed(server.port());
}

// Clients that take their time within the limits never meet them.
TEST(HostileClients, OrdinaryClientsNeverMeetTheLimits) {
  const ozntest::LiveHTTPServer server(served().cache, kMode, 2, shortLimits(2s, 2s, 2s));
  ASSERT_TRUE(server.ok()) << server.error();
  {
    SCOPED_TRACE("keep-alive past the idle limit in all, within it between requests");
    RawClient c(server.port());
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(c.send(kHealth));
      EXPECT_TRUE(zolt::HasPrefix(c.reply(5000), "HTTP/1.1 200")) << i;
      std::this_thread::sleep_for(500ms);
    }
  }
  {
    SCOPED_TRACE("a 1 MiB header block");
    RawClient c(server.port());
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: ";
    ASSERT_TRUE(c.send(head + std::string(1048576 - head.size() - 4, 'b') + "\r\n\r\n"));
    EXPECT_TRUE(zolt::HasPrefix(c.reply(10000), "HTTP/1.1 200"));
  }
  {
    SCOPED_TRACE("a large reply read in pauses shorter than the write limit");
    // The idle limit counts once the kernel holds the whole reply: it is long here, as the
    // client reads what the kernel holds in pauses too.
    const ozntest::LiveHTTPServer writer(served().cache, kMode, 2, shortLimits(2s, 60s, 2s));
    ASSERT_TRUE(writer.ok()) << writer.error();
    RawClient c(writer.port(), 4096);
    ASSERT_TRUE(c.send(kEchoRequest));
    const std::string got = c.reply(60000, 1000ms);
    EXPECT_TRUE(zolt::HasPrefix(got, "HTTP/1.1 404"));
    EXPECT_GT(got.size(), kEchoReply);
    ASSERT_TRUE(c.send(kHealth));
    EXPECT_TRUE(zolt::HasPrefix(c.reply(5000), "HTTP/1.1 200"));
  }
}

// A reply the client stops taking ends its connection after the write limit; what the kernel had
// already taken is all the client gets.
TEST(HostileClients, RepliesThatMakeNoProgressAreClosed) {
  const ozntest::LiveHTTPServer server(served().cache, kMode, 2, shortLimits(60s, 75s, 1s));
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<RawClient>(server.port(), 4096));
    ASSERT_TRUE(readers.back()->send(kEchoRequest));
  }
  expectOthersServed(server.port());
  // Once each reply has begun (its first bytes wait to be read), it stalls past the limit.
  for (auto& r : readers)
    ASSERT_TRUE(r->readable(60000));
  std::this_thread::sleep_for(3s);
  for (auto& r : readers) {
    size_t received = 0;
    EXPECT_TRUE(r->closesWithin(10000, &received));
    EXPECT_LT(received, kEchoReply);
  }
  expectOthersServed(server.port());
}

// How many of clients the server has closed by the deadline (ms from now), draining what they
// are sent meanwhile.
size_t closedWithin(std::vector<std::unique_ptr<RawClient>>& clients, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t closed = 0;
  for (auto& c : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (c->closesWithin(static_cast<int>(std::max<long>(left.count(), 0)))) ++closed;
  }
  return closed;
}

// The built service with its limits set short and a budget of 32 MiB, under many hostile holders
// at once: its peak resident memory stays near the budget, a new client is answered meanwhile,
// and the limits close every holder.
TEST(HostileClients, BuiltServiceBoundsHostileHolders) {
  constexpr size_t kBudgetMiB = 32;
  struct Case {
    std::string name;
    std::string request;
    int receiveBuffer;
    int count;
  };
  const std::vector<Case> cases = {
      {"unfinished 1,000,000-byte header blocks",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1'000'000, 'h'), 0, 200},
      {"clients that never read the 6.2 MB echo of /resolve", kEchoRequest, 4096, 100},
      {"a stalled half request line", "GET /hea", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t httpPort = ozntest::servicePort();
    const std::string nobody = "http://127.0.0.1:" + std::to_string(dnstest::freePort());
    ozntest::OznProcess ozn(ozntest::oznBinary(),
                            {"HOME=/tmp", "DAEMON_URL=" + nobody, "HSD_URL=" + nobody,
                             "DNS_PORT=" + std::to_string(ozntest::servicePort()),
                             "HTTP_PORT=" + std::to_string(httpPort), "CHECK_INTERVAL=3600",
                             "HTTP_HEADER_TIMEOUT=3", "HTTP_IDLE_TIMEOUT=3", "HTTP_WRITE_TIMEOUT=3",
                             "HTTP_MEMORY_BUDGET=" + std::to_string(kBudgetMiB)});
    ASSERT_TRUE(ozn.ok());
    ASSERT_TRUE(ozn.waitFor("HTTP API listening", 30000));
    const auto index = [&] { return ozntest::httpExchange(httpPort, "GET / HTTP/1.0\r\n\r\n"); };
    for (int i = 0; i < 100 && !zolt::HasPrefix(index(), "HTTP/1.0 200"); ++i)
      std::this_thread::sleep_for(50ms);
    const size_t base = ozn.statusBytes("VmHWM");

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < c.count; ++i) {
      holders.push_back(std::make_unique<RawClient>(httpPort, c.receiveBuffer));
      (void)holders.back()->send(c.request);  // a holder closed on the way is what we want
    }
    // A new client meanwhile (the wait is generous for sanitizer builds, which are slow here).
    RawClient newcomer(httpPort);
    const std::string during =
        newcomer.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") ? newcomer.reply(30000) : "";
    const double peak = static_cast<double>(ozn.statusBytes("VmHWM") - base) / (1 << 20);
    // Past every limit, from the first holder on.
    std::this_thread::sleep_until(start + 4s);
    const size_t closed = closedWithin(holders, 10000);
    std::printf("%d %s: peak +%.1f MiB, %zu closed\n", c.count, c.name.c_str(), peak, closed);
    EXPECT_TRUE(zolt::HasPrefix(during, "HTTP/1.1 200")) << during.substr(0, 80);
    EXPECT_EQ(closed, holders.size());
#if !defined(OZN_TEST_SANITIZED)
    // The budget, and room for the buffers of the connections being closed at that moment.
    EXPECT_LE(peak, 2.0 * kBudgetMiB);
#endif
  }
}

}  // namespace
}  // namespace ozn
