// The peer clients and the sync pass over real HTTP, against scripted local peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/hsd.h"
#include "cmd/ozn/sync/httpclient.h"
#include "cmd/ozn/sync/sync.h"
#include "tests/support/line_capture.h"
#include "tests/support/no_proxy.h"
#include "tests/support/two_peers.h"
#include "tools/fakepeer.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using fakepeer::FakePeer;
using fakepeer::Reply;
using ozntest::LineCapture;

// No proxy variable may send loopback traffic elsewhere; they are cleared for every test.
class Peer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.ok()); }
  const ozntest::NoProxy noProxy_;
  FakePeer peer_;
  std::unique_ptr<HTTPTransport> http_ = newCurlTransport();
};

TEST_F(Peer, HsdRequestBytesAndAuth) {
  struct Case {
    std::string name;
    std::string key;
    std::string wantAuth;
  };
  const std::vector<Case> cases = {
      {"key", "hsd-fixture-key", "Basic eDpoc2QtZml4dHVyZS1rZXk="},
      {"empty key", "", "Basic eDo="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer node;
    ASSERT_TRUE(node.ok());
    node.setRpc("getblockchaininfo", R"({"result":{"treeroot":"abc"},"error":null,"id":null})");
    node.setNameResource("vorlane", R"({"result":{"records":[{"type":"NS","ns":"n."}]}})");
    const HsdPeer hsd{node.url(), c.key};
    EXPECT_EQ(getTreeRoot(*http_, hsd), "abc");
    const auto rec = getNameRecords(*http_, hsd, "vorlane");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->NS, std::vector<std::string>{"n."});
    const auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"method":"getblockchaininfo","params":null})");
    EXPECT_EQ(reqs[1].body, R"({"method":"getnameresource","params":["vorlane"]})");
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/");
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.header("authorization"), c.wantAuth);
      EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.header("accept-encoding"), "gzip");  // gzip is all the client offers
    }
  }
}

TEST_F(Peer, ChainRequestBytes) {
  struct Case {
    std::string name;
    std::string suffix;
    std::string wantTarget;
  };
  const std::vector<Case> cases = {
      {"plain", "", "/json_rpc"},
      {"trailing slash doubles", "/", "//json_rpc"},
      {"path kept", "/base", "/base/json_rpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer chain;
    ASSERT_TRUE(chain.ok());
    chain.setAliases(R"([{"alias":"a","address":"x","comment":"hns=b"}])");
    const auto aliases = getChainAliases(*http_, chain.url() + c.suffix);
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].Comment, "hns=b");
    const auto reqs = chain.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.wantTarget);
    EXPECT_EQ(reqs[0].body,
              R"({"jsonrpc":"2.0","id":"0","method":"get_all_alias_details","params":{}})");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_FALSE(reqs[0].hasHeader("authorization"));
    EXPECT_EQ(reqs[0].header("accept-encoding"), "gzip");
  }
}

// URL settings through the real client: paths go out exactly as written; text that parses as a
// URL is a call, a failed one unless its scheme is http or https; only text that does not parse
// builds no request. Each URL serves as HSD_URL and as DAEMON_URL.
TEST_F(Peer, URLFormsThroughTheClient) {
  enum class Outcome { Sent, Failed, Unbuildable };
  struct Case {
    std::string name;
    std::string url;  // PORT stands for the peer's port
    Outcome outcome;
    std::string wantHsdTarget = "", wantChainTarget = "";  // when sent
    std::string wantCause = "";                            // when failed, if this system words it
  };
  const std::vector<Case> cases = {
      {"no path", "http://127.0.0.1:PORT", Outcome::Sent, "/", "/json_rpc"},
      {"trailing slash", "http://127.0.0.1:PORT/", Outcome::Sent, "/", "//json_rpc"},
      {"dot segments", "http://127.0.0.1:PORT/a/./b/../c", Outcome::Sent, "/a/./b/../c",
       "/a/./b/../c/json_rpc"},
      {"ends in a dot segment", "http://127.0.0.1:PORT/a/..", Outcome::Sent, "/a/..",
       "/a/../json_rpc"},
      {"doubled slashes", "http://127.0.0.1:PORT//x//y", Outcome::Sent, "//x//y",
       "//x//y/json_rpc"},
      {"query", "http://127.0.0.1:PORT/rpc?a=1", Outcome::Sent, "/rpc?a=1", "/rpc?a=1/json_rpc"},
      {"upper-case scheme", "HTTP://127.0.0.1:PORT/x", Outcome::Sent, "/x", "/x/json_rpc"},
      {"host:port reads as scheme localhost", "localhost:PORT", Outcome::Failed, "", "",
       "unsupported protocol scheme \"localhost\""},
      {"ftp", "ftp://127.0.0.1:PORT", Outcome::Failed, "", "",
       "unsupported protocol scheme \"ftp\""},
      {"no scheme at all", "/rpc", Outcome::Failed, "", "", "unsupported protocol scheme \"\""},
      {"port out of range", "http://127.0.0.1:99999", Outcome::Failed},
      {"colon in a first segment that is no scheme", "127.0.0.1:PORT", Outcome::Unbuildable},
      {"empty scheme", "://127.0.0.1:PORT", Outcome::Unbuildable},
      {"unclosed IPv6 bracket", "http://[::1", Outcome::Unbuildable},
      {"port not a number", "http://127.0.0.1:PORTx", Outcome::Unbuildable},
      {"bad percent escape", "http://127.0.0.1:PORT/%zz", Outcome::Unbuildable},
      {"control character", "http://127.0.0.1:PORT/a\x01", Outcome::Unbuildable},
      {"space in the host", "http://127.0 .0.1:PORT/", Outcome::Unbuildable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    ASSERT_TRUE(peer.ok());
    peer.setRpc("getblockchaininfo", R"({"result":{"treeroot":"abc"}})");
    peer.setAliases(R"([{"alias":"a"}])");
    std::string url = c.url;
    if (const size_t at = url.find("PORT"); at != std::string::npos)
      url.replace(at, 4, std::to_string(peer.port()));
    LineCapture capture;
    const RpcResult hsd = hsdRPC(*http_, HsdPeer{url, ""}, "getblockchaininfo", std::nullopt);
    const auto aliases = getChainAliases(*http_, url);
    const HTTPResult direct = http_->post({url, "{}", std::nullopt});
    const auto lines = capture.lines();
    if (c.outcome == Outcome::Sent) {
      EXPECT_FALSE(hsd.err);
      EXPECT_EQ(hsd.result, R"({"treeroot":"abc"})");
      EXPECT_EQ(aliases.size(), 1u);
      EXPECT_TRUE(lines.empty());
      const auto reqs = peer.requests();
      EXPECT_EQ(reqs.size(), 3u);
      if (reqs.size() < 2) continue;  // every row is checked, whatever an earlier one did
      EXPECT_EQ(reqs[0].target, c.wantHsdTarget);
      EXPECT_EQ(reqs[1].target, c.wantChainTarget);
      continue;
    }
    EXPECT_EQ(peer.connectionsAccepted(), 0);  // not a byte reached the network
    EXPECT_TRUE(aliases.empty());
    EXPECT_FALSE(direct.response);
    EXPECT_TRUE(hsd.err);
    if (!hsd.err) continue;
    const std::string hsdPrefix = "hsd.rpc: getblockchaininfo failed: Post \"" + url + "\": ";
    EXPECT_EQ(hsd.err->Error().rfind(hsdPrefix, 0), 0u) << hsd.err->Error();
    if (c.outcome == Outcome::Unbuildable) {
      EXPECT_EQ(direct.failure, HTTPFailure::BadRequest);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_EQ(direct.failure, HTTPFailure::NoResponse);
    const std::string line = "[discover] Chain RPC failed: Post \"" + url + "/json_rpc\": ";
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0].rfind(line, 0), 0u) << lines[0];
    if (!c.wantCause.empty()) {
      EXPECT_EQ(lines[0], line + c.wantCause + "\n");
      EXPECT_EQ(hsd.err->Error(), hsdPrefix + c.wantCause);
    }
  }
}

// A redirect may lead to http or https only: another protocol is a failed call, and not a byte
// goes to the place it names.
TEST_F(Peer, RedirectToAnotherProtocolIsNotFollowed) {
  FakePeer elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  for (const std::string scheme : {"ftp", "gopher", "file"}) {
    SCOPED_TRACE(scheme);
    Reply moved;
    moved.status = 307;
    moved.location = scheme + "://127.0.0.1:" + std::to_string(elsewhere.port()) + "/x";
    peer_.pushReply(moved);
    LineCapture capture;
    EXPECT_TRUE(getChainAliases(*http_, peer_.url()).empty());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(zolt::HasPrefix(
        lines[0], "[discover] Chain RPC failed: Post \"" + peer_.url() + "/json_rpc\": "))
        << lines[0];
  }
  EXPECT_EQ(peer_.requests().size(), 3u);
  EXPECT_EQ(elsewhere.connectionsAccepted(), 0);
}

TEST_F(Peer, AnswersThatCarryNoData) {
  struct Case {
    std::string name;
    Reply reply;
  };
  auto reply = [](int status, std::string body, std::string type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
  };
  Reply cut = reply(200, R"({"result":{"treeroot":"abc","records":[{"type":"NS","ns":"n."}]}})",
                    "application/json");
  cut.closeMidBody = true;
  const std::vector<Case> cases = {
      {"401 empty body", reply(401, "", "")},
      {"401 plain text", reply(401, "Unauthorized", "text/plain")},
      {"500 html", reply(500, "<html>oops</html>", "text/html")},
      {"null result", reply(200, R"({"result":null,"error":null,"id":null})", "application/json")},
      {"rpc error",
       reply(200, R"({"result":null,"error":{"message":"Invalid name.","code":-3},"id":null})",
             "application/json")},
      {"wrong types",
       reply(200, R"({"result":{"treeroot":7,"records":{"type":"NS"}}})", "application/json")},
      {"cut mid-body", cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineCapture capture;
    peer_.pushReply(c.reply);
    peer_.pushReply(c.reply);
    peer_.pushReply(c.reply);
    const HsdPeer hsd{peer_.url(), "k"};
    EXPECT_EQ(getTreeRoot(*http_, hsd), "");
    EXPECT_FALSE(getNameRecords(*http_, hsd, "vorlane"));
    EXPECT_TRUE(getChainAliases(*http_, peer_.url()).empty());
    EXPECT_TRUE(capture.lines().empty());  // an answer, however poor, is not a failure
  }
}

TEST_F(Peer, ChainWrongTypeEmptiesWholeList) {
  peer_.setAliases(R"([{"alias":"good","comment":"fine"},{"alias":"bad","comment":5}])");
  LineCapture capture;
  EXPECT_TRUE(getChainAliases(*http_, peer_.url()).empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Peer, HangingPeerHitsTheCallDeadline) {
  Reply slow;
  slow.delayMs = 120000;  // cut short when the peer stops
  slow.body = R"({"result":{"aliases":[{"alias":"late"}]}})";
  peer_.pushReply(slow);
  HTTPClientOptions options;
  options.callDeadlineMs = 500;  // the 10 s default, shortened for the test
  const auto http = newCurlTransport(options);
  LineCapture capture;
  EXPECT_TRUE(getChainAliases(*http, peer_.url()).empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[discover] Chain RPC failed: Post \"" + peer_.url() + "/json_rpc\": ";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_TRUE(zolt::Contains(lines[0], "imed out")) << lines[0];
}

TEST_F(Peer, ChainDownPrintsOneLine) {
  int port = 0;
  {
    FakePeer gone;
    port = gone.port();
  }  // nothing listens on that port any more
  LineCapture capture;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(getChainAliases(*http_, url).empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[discover] Chain RPC failed: Post \"" + url + "/json_rpc\": ", 0), 0u)
      << lines[0];
  // The node client prints nothing and reports the failure as a value.
  const RpcResult r = hsdRPC(*http_, HsdPeer{url, ""}, "getblockchaininfo", std::nullopt);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Error().rfind("hsd.rpc: getblockchaininfo failed: Post \"" + url + "\": ", 0),
            0u);
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(Peer, RedirectsKeepPost) {
  struct Case {
    std::string name;
    int status;
  };
  const std::vector<Case> cases = {
      {"301", 301}, {"302", 302}, {"303", 303}, {"307", 307}, {"308", 308}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer node;
    ASSERT_TRUE(node.ok());
    Reply moved;
    moved.status = c.status;
    moved.location = "/moved";
    moved.body = "";
    node.pushReply(moved);
    node.setRpc("getblockchaininfo", R"({"result":{"treeroot":"after"}})");
    EXPECT_EQ(getTreeRoot(*http_, HsdPeer{node.url(), "k"}), "after");
    const auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/moved");
    EXPECT_EQ(reqs[1].body, R"({"method":"getblockchaininfo","params":null})");
    EXPECT_EQ(reqs[1].header("authorization"), "Basic eDpr");
  }
}

TEST_F(Peer, RedirectLoopIsNoResponse) {
  peer_.setHandler([](const fakepeer::Request&) {
    Reply r;
    r.status = 307;
    r.location = "/again";
    return r;
  });
  LineCapture capture;
  EXPECT_TRUE(getChainAliases(*http_, peer_.url()).empty());
  EXPECT_EQ(peer_.requests().size(), 11u);  // the first request and ten redirects
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(zolt::HasPrefix(lines[0], "[discover] Chain RPC failed: Post \"")) << lines[0];
}

TEST_F(Peer, GzipIsUndone) {
  Reply packed;
  packed.gzip = true;
  packed.body = R"({"result":{"aliases":[{"alias":"zipped","comment":"dns=A:x:192.0.2.1"}]}})";
  peer_.pushReply(packed);
  const auto aliases = getChainAliases(*http_, peer_.url());
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].Name, "zipped");
  EXPECT_EQ(peer_.requests()[0].header("accept-encoding"), "gzip");
}

TEST_F(Peer, KeptAliveConnectionIsReused) {
  peer_.setRpc("getblockchaininfo", R"({"result":{"treeroot":"r"}})");
  const HsdPeer hsd{peer_.url(), "k"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(getTreeRoot(*http_, hsd), "r");
  EXPECT_EQ(peer_.connectionsAccepted(), 1);
  for (const auto& r : peer_.requests())
    EXPECT_EQ(r.connection, 1);
}

TEST_F(Peer, PeerClosedIdleConnectionIsRetried) {
  struct Case {
    std::string name;
    Reply second;  // what the peer does with the second request on the kept connection
  };
  Reply closedAfter;
  closedAfter.closeAfter = true;
  closedAfter.body = R"({"result":{"treeroot":"one"}})";
  Reply drop;
  drop.dropWithoutAnswer = true;
  const std::vector<Case> cases = {{"closed after the answer", closedAfter},
                                   {"closed on the next request", drop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer node;
    ASSERT_TRUE(node.ok());
    auto http = newCurlTransport();
    Reply first;
    first.body = R"({"result":{"treeroot":"one"}})";
    node.pushReply(c.name == "closed after the answer" ? c.second : first);
    if (c.name != "closed after the answer") node.pushReply(c.second);
    node.setRpc("getblockchaininfo", R"({"result":{"treeroot":"two"}})");
    const HsdPeer hsd{node.url(), "k"};
    EXPECT_EQ(getTreeRoot(*http, hsd), "one");
    EXPECT_EQ(getTreeRoot(*http, hsd), "two");
    EXPECT_EQ(node.connectionsAccepted(), 2);
  }
}

TEST_F(Peer, FreshConnectionClosedWithoutAnswerFails) {
  peer_.setHandler([](const fakepeer::Request&) {
    Reply r;
    r.dropWithoutAnswer = true;
    return r;
  });
  const RpcResult r = hsdRPC(*http_, HsdPeer{peer_.url(), ""}, "getblockchaininfo", std::nullopt);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(Peer, OversizedBodyIsNoResponse) {
  HTTPClientOptions small;
  small.maxBodyBytes = 1024;
  auto http = newCurlTransport(small);
  struct Case {
    std::string name;
    bool gzip;
  };
  for (const auto& c : std::vector<Case>{{"plain", false}, {"inflates past the bound", true}}) {
    SCOPED_TRACE(c.name);
    Reply big;
    big.gzip = c.gzip;
    big.body = R"({"result":")" + std::string(4096, 'a') + R"("})";
    peer_.pushReply(big);
    const HTTPResult r = http->post({peer_.url(), "{}", std::nullopt});
    EXPECT_FALSE(r.response);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(zolt::Contains(r.err->Error(), "larger than 1024 bytes")) << r.err->Error();
  }
  Reply fits;
  fits.body = std::string(1024, 'b');
  peer_.pushReply(fits);
  const HTTPResult ok = http->post({peer_.url(), "{}", std::nullopt});
  ASSERT_TRUE(ok.response);
  EXPECT_EQ(ok.response->body.size(), 1024u);
}

TEST_F(Peer, CompressedBodyBeyond64MiBIsNoResponse) {
  Reply bomb;
  bomb.gzip = true;  // small on the wire, larger than the bound once inflated
  bomb.body = std::string((size_t{64} << 20) + 1, ' ');
  peer_.pushReply(std::move(bomb));
  LineCapture capture;
  EXPECT_TRUE(getChainAliases(*http_, peer_.url()).empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(zolt::Contains(lines[0], "response body larger than 64 MiB")) << lines[0];
}

TEST_F(Peer, DefaultBodyBoundIs64MiB) {
  EXPECT_EQ(HTTPClientOptions{}.maxBodyBytes, size_t{64} * 1024 * 1024);
  EXPECT_EQ(HTTPClientOptions{}.callDeadlineMs, 10000);
  EXPECT_EQ(HTTPClientOptions{}.connectTimeoutMs, 30000);
}

TEST_F(Peer, ProxyFromEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;  // "" stands for the direct peer's own URL
    bool wantViaProxy;
    bool wantDirect;
  };
  FakePeer proxy;
  ASSERT_TRUE(proxy.ok());
  const std::vector<Case> cases = {
      {"upper-case variable",
       {{"HTTP_PROXY", proxy.url()}},
       "http://chain.example.invalid:46941",
       true,
       false},
      {"lower-case variable",
       {{"http_proxy", proxy.url()}},
       "http://chain.example.invalid:46941",
       true,
       false},
      {"loopback never proxied", {{"HTTP_PROXY", proxy.url()}}, "", false, true},
      {"localhost never proxied", {{"HTTP_PROXY", proxy.url()}}, "localhost", false, true},
      {"NO_PROXY honoured",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "chain.example.invalid"}},
       "http://chain.example.invalid:46941",
       false,
       false},
  };
  size_t proxied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer direct;
    ASSERT_TRUE(direct.ok());
    for (const auto& [k, v] : c.env)
      setenv(k.c_str(), v.c_str(), 1);
    std::string url = c.url;
    if (url.empty()) url = direct.url();
    if (url == "localhost") url = "http://localhost:" + std::to_string(direct.port());
    auto http = newCurlTransport();
    const HTTPResult r = http->post({url + "/json_rpc", "{}", std::nullopt});
    for (const auto& [k, v] : c.env)
      unsetenv(k.c_str());
    const auto viaProxy = proxy.requests();
    EXPECT_EQ(viaProxy.size() > proxied, c.wantViaProxy);
    if (c.wantViaProxy) {
      ASSERT_GT(viaProxy.size(), proxied);
      EXPECT_EQ(viaProxy.back().target, "http://chain.example.invalid:46941/json_rpc");
      EXPECT_EQ(viaProxy.back().body, "{}");
      EXPECT_TRUE(r.response);
    }
    proxied = viaProxy.size();
    EXPECT_EQ(!direct.requests().empty(), c.wantDirect);
    if (!c.wantViaProxy && !c.wantDirect) {
      EXPECT_FALSE(r.response);
    }
  }
}

TEST_F(Peer, SyncPassOverLocalPeers) {
  setenv("TZ", "UTC", 1);
  tzset();
  zolt::SetClock([] { return int64_t{3723}; });  // 01:02:03
  ozntest::TwoPeers peers;
  ASSERT_TRUE(peers.ok());
  FakePeer& node = peers.node;
  node.setRpc("getblockchaininfo", R"({"result":{"treeroot":"cafe"},"error":null,"id":null})");
  node.setNameResource(
      "vorlane",
      R"({"result":{"records":[{"type":"GLUE4","ns":"ns1.vorlane.","address":"192.0.2.1"},)"
      R"({"type":"GLUE6","ns":"ns1.vorlane.","address":"2001:db8::1"},{"type":"NS","ns":"ns2.example.net."}]},"error":null,"id":null})");
  peers.chain.setAliases(
      R"([{"alias":"vorlane","address":"a1","comment":"dns=A:x:203.0.113.9"},)"
      R"({"alias":"other","address":"a2","comment":"hns=fallback.qova;dns=TXT:x:hello|NS:x:ns.fb."},)"
      R"({"alias":"fallback","address":"a3"},{"alias":"plain","address":"a4"}])");

  NameCache cache;
  LineCapture capture;
  {
    Syncer syncer(peers.settings, cache);
    syncer.syncCache();
  }
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[01:02:03] Syncing 3 names (2 with dns=, 3 in aliasMap)\n",
                                      "[01:02:03] Cache: 2 names loaded\n"}));
  auto hold = cache.read();
  EXPECT_EQ(hold.lastRoot(), "cafe");
  ASSERT_EQ(hold.size(), 2u);
  const Record* v = hold.find("vorlane");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->A().strings(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(v->AAAA().strings(), std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(v->NS().strings(), std::vector<std::string>{"ns2.example.net."});
  EXPECT_TRUE(v->TXT().empty());
  const Record* f = hold.find("fallback");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->TXT().strings(), std::vector<std::string>{"hello"});
  EXPECT_EQ(f->NS().strings(), std::vector<std::string>{"ns.fb."});
  // Root, aliases, then one lookup per name, all on kept-alive connections.
  EXPECT_EQ(node.requests().size(), 4u);
  EXPECT_EQ(node.connectionsAccepted(), 1);
  zolt::SetClock(nullptr);
}

}  // namespace
}  // namespace ozn
