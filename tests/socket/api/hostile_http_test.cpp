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

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/sync/sync.h"
#include "tests/support/canned_transport.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/live_http.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/served_cache.h"
#include "tools/fakepeer.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using ozntest::Bytes;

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

// Both peers, for a canned transport: one name with the hostile TXT texts from the node, one
// whose only source is an alias comment full of them, one with 64 KiB of text.
HTTPResult hostilePeers(const HTTPPost& request) {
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

// Filled through a real sync pass; the DNS threads read it for the rest of the process.
ozntest::ServedCache& served() {
  static ozntest::ServedCache& s = []() -> ozntest::ServedCache& {
    zolt::SetPrintlnSink([](std::string_view) {});
    return ozntest::serveForever([](NameCache& cache) {
      const Settings settings = ozntest::cannedPeerSettings();  // the syncer keeps a reference
      Syncer syncer(settings, cache, std::make_shared<ozntest::CannedTransport>(hostilePeers));
      syncer.syncCache();
      // Invalid UTF-8 straight into the cache too, as no reader would let it through.
      ozntest::store(cache, {"badutf8",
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
  ozntest::ReplyReader r(m);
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

TEST(HostileText, DNSTXTCarriesTheBytesOnTheWire) {
  ASSERT_EQ(served().err, nullptr);
  struct Case {
    std::string name;
    bool answered;
  };
  // The big text does not fit a character-string: its TXT question gets no reply at all.
  for (const Case& c :
       std::vector<Case>{{"node", true}, {"comment", true}, {"badutf8", true}, {"big", false}}) {
    SCOPED_TRACE(c.name);
    ozntest::UDPClient udp;
    ASSERT_TRUE(udp.send(served().port, ozntest::query(c.name + ".qova.", 16)));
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
    ASSERT_TRUE(udp.send(served().port, ozntest::query(c.name + ".qova.", 1)));
    const auto a = udp.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(ozntest::parseReply(*a).answer.size(), 1u);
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
  std::vector<ozntest::Fd> slow;
  for (int i = 0; i < 6; ++i) {
    ozntest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in a = ozntest::loopback(server.port());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd.get(), many.data(), many.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(many.size()));
    slow.push_back(std::move(fd));
  }
  for (int i = 0; i < 5; ++i) {
    ozntest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = ozntest::loopback(server.port());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(ozntest::readable(fd.get(), 5000)) << "no reply beside clients that never read";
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

  ozntest::UDPClient udp;
  ASSERT_TRUE(udp.send(served().port, ozntest::query("66.2.0.192.in-addr.arpa.", 12)));
  const auto got = udp.receive();
  ASSERT_TRUE(got);
  const auto p = ozntest::parseReply(*got);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(ozntest::texts(p.answer),
            std::vector<std::string>{"66.2.0.192.in-addr.arpa. PTR 300 ctl\\001<x>&\"q\".qova."});
  // A 300-byte label cannot be written: it is left out, so its lone address has no name.
  ASSERT_TRUE(udp.send(served().port, ozntest::query("67.2.0.192.in-addr.arpa.", 12)));
  const auto none = udp.receive();
  ASSERT_TRUE(none);
  EXPECT_TRUE(ozntest::parseReply(*none).answer.empty());
  ASSERT_TRUE(udp.send(served().port, ozntest::query("66.2.0.192.in-addr.arpa.", 12)));
  EXPECT_TRUE(udp.receive());
}

// ---- Clients that hold connections without finishing them.

using namespace std::chrono_literals;

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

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
  std::vector<std::unique_ptr<ozntest::RawHTTPClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<ozntest::RawHTTPClient>(server.port()));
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
    ozntest::RawHTTPClient c(server.port());
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(c.send(kHealth));
      EXPECT_TRUE(zolt::HasPrefix(c.reply(5000), "HTTP/1.1 200")) << i;
      std::this_thread::sleep_for(500ms);
    }
  }
  {
    SCOPED_TRACE("a 1 MiB header block");
    ozntest::RawHTTPClient c(server.port());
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
    ozntest::RawHTTPClient c(writer.port(), 4096);
    ASSERT_TRUE(c.send(ozntest::kEchoRequest));
    const std::string got = c.reply(60000, 1000ms);
    EXPECT_TRUE(zolt::HasPrefix(got, "HTTP/1.1 404"));
    EXPECT_GT(got.size(), ozntest::kEchoReply);
    ASSERT_TRUE(c.send(kHealth));
    EXPECT_TRUE(zolt::HasPrefix(c.reply(5000), "HTTP/1.1 200"));
  }
}

// A reply the client stops taking ends its connection after the write limit; what the kernel had
// already taken is all the client gets.
TEST(HostileClients, RepliesThatMakeNoProgressAreClosed) {
  const ozntest::LiveHTTPServer server(served().cache, kMode, 2, shortLimits(60s, 75s, 1s));
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<std::unique_ptr<ozntest::RawHTTPClient>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<ozntest::RawHTTPClient>(server.port(), 4096));
    ASSERT_TRUE(readers.back()->send(ozntest::kEchoRequest));
  }
  expectOthersServed(server.port());
  // Once each reply has begun (its first bytes wait to be read), it stalls past the limit.
  for (auto& r : readers)
    ASSERT_TRUE(r->readable(60000));
  std::this_thread::sleep_for(3s);
  for (auto& r : readers) {
    size_t received = 0;
    EXPECT_TRUE(r->closesWithin(10000, &received));
    EXPECT_LT(received, ozntest::kEchoReply);
  }
  expectOthersServed(server.port());
}

}  // namespace
}  // namespace ozn
