// A sync pass against peers that fail in every way a network peer can: each pass ends, keeps
// every entry an earlier pass stored, sets the tree root by the rule, and never blocks readers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/ozn/sync/httpclient.h"
#include "cmd/ozn/sync/sync.h"
#include "tests/support/line_capture.h"
#include "tests/support/no_proxy.h"
#include "tests/support/two_peers.h"
#include "tools/fakepeer.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using fakepeer::FakePeer;
using fakepeer::Reply;
using fakepeer::Request;

// A loopback listener that speaks broken HTTP on the socket level, where the fake peer cannot:
// it resets the connection in the middle of a body, answers with something that is not HTTP,
// sends broken chunks, streams a chunked body without end, or trickles one byte at a time.
class RawPeer {
 public:
  enum class Mode { kResetMidBody, kNotHTTP, kBadChunks, kEndless, kTrickle };

  explicit RawPeer(Mode mode) : mode_(mode) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fd_ = fd;
    thread_ = std::thread([this] { loop(); });
  }
  ~RawPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serveOne(c);
    }
  }
  void serveOne(int c) {
    // Reads the request head (bounded), then misbehaves.
    std::string got;
    char buf[4096];
    for (int i = 0; i < 40 && got.find("\r\n\r\n") == std::string::npos && !stop_; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    switch (mode_) {
      case Mode::kResetMidBody: {
        sendText(c,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Content-Length: 4096\r\n\r\n{\"result\":{\"treeroot\":\"half");
        const linger hard{1, 0};  // close with RST instead of FIN
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case Mode::kNotHTTP:
        sendText(c, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
        break;
      case Mode::kBadChunks:
        sendText(c,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\n{\"res\r\nZZZZ\r\nnot a chunk\r\n");
        break;
      case Mode::kEndless: {
        // A chunked body that never ends, as fast as the client reads: past any body bound.
        if (!sendText(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) break;
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        while (!stop_ && sendText(c, chunk)) {
        }
        break;
      }
      case Mode::kTrickle:
        // Headers, then one byte of body every 100 ms: only a deadline on the whole call ends it.
        if (!sendText(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) break;
        while (!stop_ && sendText(c, " "))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    }
    ::close(c);
  }
  static bool sendText(int c, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(c, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  const Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on which nothing listens.
std::string refusedURL() {
  int port = 0;
  {
    FakePeer gone;
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

// A gzip body that inflates past the 64 MiB bound, compressed once for all cases.
const std::string& gzipBomb() {
  static const std::string bomb = fakepeer::gzipCompress(std::string((size_t{64} << 20) + 1, ' '));
  return bomb;
}

enum class Side { kNode, kChain };

enum class Fault {
  kRefused,
  kResetMidBody,
  kNotHTTP,
  kBadChunks,
  kEndlessBody,
  kTrickle,
  kDroppedWithoutAnswer,
  kTruncated,
  kTruncatedGzip,
  kCorruptGzip,
  kLate,
  kSilent,
  kRedirectLoop,
  kOverBound,
  kStatus500,
  kStatus401,
  kDeepJSON,
  kHugeNumber,
};

// The socket-level peer that plays a fault, if it is one of those.
std::optional<RawPeer::Mode> rawMode(Fault f) {
  switch (f) {
    case Fault::kResetMidBody:
      return RawPeer::Mode::kResetMidBody;
    case Fault::kNotHTTP:
      return RawPeer::Mode::kNotHTTP;
    case Fault::kBadChunks:
      return RawPeer::Mode::kBadChunks;
    case Fault::kEndlessBody:
      return RawPeer::Mode::kEndless;
    case Fault::kTrickle:
      return RawPeer::Mode::kTrickle;
    default:
      return std::nullopt;
  }
}

// The reply a faulty fake peer gives to every request (for the faults it can play).
Reply faultReply(Fault f, Side side) {
  Reply r;
  r.body = side == Side::kNode ? R"({"result":{"treeroot":"late-root","records":[]}})"
                               : R"({"result":{"aliases":[{"alias":"late","comment":""}]}})";
  switch (f) {
    case Fault::kDroppedWithoutAnswer:
      r.dropWithoutAnswer = true;
      break;
    case Fault::kTruncated:
      r.closeMidBody = true;
      break;
    case Fault::kTruncatedGzip:
      r.gzip = true;
      r.closeMidBody = true;
      break;
    case Fault::kCorruptGzip:
      r.headers = {{"Content-Encoding", "gzip"}};
      r.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "not deflate data";
      break;
    case Fault::kLate:
      r.delayMs = 1500;  // past the shortened call deadline below
      break;
    case Fault::kSilent:
      r.delayMs = 600000;  // cut short when the peer stops
      break;
    case Fault::kRedirectLoop:
      r.status = 307;
      r.location = "/again";
      r.body.clear();
      break;
    case Fault::kOverBound:
      r.headers = {{"Content-Encoding", "gzip"}};
      r.body = gzipBomb();
      break;
    case Fault::kStatus500:
      r.status = 500;
      r.contentType = "text/html";
      r.body = "<html>oops</html>";
      break;
    case Fault::kDeepJSON:
      r.body = std::string(200000, '[');  // nesting no reader should follow
      break;
    case Fault::kHugeNumber:
      r.body = R"({"result":{"treeroot":)" + std::string(1 << 20, '9') + "}}";
      break;
    case Fault::kStatus401:
      r.status = 401;
      r.contentType = "";
      r.body = "";
      break;
    default:
      break;
  }
  return r;
}

// Reads the cache in a loop on its own thread, checking what every reader may rely on: the count
// never falls and a record seen is always one of the complete records stored.
class Reader {
 public:
  Reader(const NameCache& cache, size_t minSize) : cache_(cache), minSize_(minSize) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  long reads() const { return reads_.load(); }
  long violations() const { return violations_.load(); }

  // Called from a peer's handler while the pass waits for that peer: true when the reader
  // completed fresh reads meanwhile, which it cannot while the pass holds the lock.
  bool readsGoOn() const {
    const long before = reads_.load();
    for (int i = 0; i < 5000; ++i) {
      if (reads_.load() > before + 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  void loop() {
    while (!stop_) {
      {
        auto hold = cache_.read();
        if (hold.size() < minSize_) ++violations_;
        const Record* a = hold.find("alpha");
        if (!a || a->A().strings() != std::vector<std::string>{"192.0.2.1"} ||
            a->TXT().strings() != std::vector<std::string>{"alpha-txt"})
          ++violations_;
        const Record* g = hold.find("gamma");
        if (!g || g->A().strings() != std::vector<std::string>{"192.0.2.3"}) ++violations_;
      }
      ++reads_;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // leaves the CPU to the pass
    }
  }

  const NameCache& cache_;
  const size_t minSize_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reads_{0};
  std::atomic<long> violations_{0};
  std::thread thread_;
};

constexpr const char* kAliases =
    R"([{"alias":"alpha","address":"a1","comment":""},)"
    R"({"alias":"beta","address":"a2"},)"
    R"({"alias":"gamma","address":"a3","comment":"dns=A:x:192.0.2.3"}])";

// No proxy variable may send loopback traffic elsewhere; they are cleared for every test.
class SyncFaults : public ::testing::Test {
 protected:
  const ozntest::NoProxy noProxy_;
};

void fillGoodPeers(FakePeer& node, FakePeer& chain) {
  node.setRpc("getblockchaininfo", R"({"result":{"treeroot":"root-1"},"error":null,"id":null})");
  node.setNameResource(
      "alpha", R"({"result":{"records":[{"type":"GLUE4","ns":"ns1.alpha.","address":"192.0.2.1"},)"
               R"({"type":"TXT","txt":["alpha-txt"]}]},"error":null,"id":null})");
  node.setNameResource("beta",
                       R"({"result":{"records":[{"type":"NS","ns":"ns.beta."}]},"error":null})");
  chain.setAliases(kAliases);
}

TEST_F(SyncFaults, PassEndsKeepsEntriesAndRootFollowsTheRule) {
  struct Case {
    std::string name;
    Side side;
    Fault fault;
    bool slow = false;  // the call deadline has to end it
  };
  std::vector<Case> cases;
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"refused", Fault::kRefused},
      {"reset mid-body", Fault::kResetMidBody},
      {"not HTTP", Fault::kNotHTTP},
      {"broken chunks", Fault::kBadChunks},
      {"endless chunked body", Fault::kEndlessBody},
      {"trickles its body", Fault::kTrickle},
      {"closed without answer", Fault::kDroppedWithoutAnswer},
      {"truncated body", Fault::kTruncated},
      {"truncated gzip body", Fault::kTruncatedGzip},
      {"corrupt gzip body", Fault::kCorruptGzip},
      {"answers after the deadline", Fault::kLate},
      {"never answers", Fault::kSilent},
      {"redirect loop", Fault::kRedirectLoop},
      {"body over 64 MiB inflated", Fault::kOverBound},
      {"500", Fault::kStatus500},
      {"401", Fault::kStatus401},
      {"deeply nested JSON", Fault::kDeepJSON},
      {"megabyte number", Fault::kHugeNumber},
  };
  for (const auto& [name, f] : faults) {
    const bool slow = f == Fault::kLate || f == Fault::kSilent || f == Fault::kTrickle;
    cases.push_back({"node " + name, Side::kNode, f, slow});
    cases.push_back({"chain " + name, Side::kChain, f, slow});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ozntest::LineCapture quiet;  // the pass prints; its lines stay out of the output
    ozntest::TwoPeers peers;
    ASSERT_TRUE(peers.ok());
    FakePeer& node = peers.node;
    FakePeer& chain = peers.chain;
    Settings& settings = peers.settings;
    fillGoodPeers(node, chain);
    NameCache cache;
    {
      Syncer first(settings, cache, std::shared_ptr<HTTPTransport>(newCurlTransport()));
      first.syncCache();
    }
    std::vector<RecordPtr> before;
    {
      auto hold = cache.read();
      ASSERT_EQ(hold.size(), 3u);
      ASSERT_EQ(hold.lastRoot(), "root-1");
      for (const char* n : {"alpha", "beta", "gamma"}) {
        before.push_back(hold.get(n));
        ASSERT_TRUE(before.back()) << n;
      }
    }

    // The second pass: one side faulty, the other healthy and checking that readers go on
    // while the pass waits for it.
    Reader reader(cache, 3);
    std::atomic<int> probes{0};
    std::atomic<int> probesOk{0};
    auto probe = [&] {
      if (probes++ == 0 && reader.readsGoOn()) ++probesOk;
    };
    std::unique_ptr<RawPeer> raw;
    FakePeer& faulty = c.side == Side::kNode ? node : chain;
    FakePeer& healthy = c.side == Side::kNode ? chain : node;
    std::string faultyURL = faulty.url();
    if (c.fault == Fault::kRefused) {
      faultyURL = refusedURL();
    } else if (const auto mode = rawMode(c.fault)) {
      raw = std::make_unique<RawPeer>(*mode);
      ASSERT_TRUE(raw->ok());
      faultyURL = raw->url();
    } else {
      const Reply bad = faultReply(c.fault, c.side);
      faulty.setHandler([bad](const Request&) { return bad; });
    }
    if (c.side == Side::kNode) {
      settings.hsdURL = faultyURL;
      healthy.setHandler([&](const Request&) {
        probe();
        Reply r;
        r.body = std::string(R"({"jsonrpc":"2.0","id":"0","result":{"aliases":)") + kAliases + "}}";
        return r;
      });
    } else {
      settings.daemonURL = faultyURL;
      healthy.setHandler([&](const Request& req) {
        probe();
        Reply r;
        r.body = fakepeer::rpcMethod(req.body) == "getblockchaininfo"
                     ? R"({"result":{"treeroot":"root-2"}})"
                     : R"({"result":null,"error":null,"id":null})";
        return r;
      });
    }
    HTTPClientOptions options;
    if (c.slow) options.callDeadlineMs = 500;  // the 10 s default, shortened for the test
    {
      Syncer second(settings, cache, std::shared_ptr<HTTPTransport>(newCurlTransport(options)));
      second.syncCache();  // must return: every call ends by itself
    }
    EXPECT_EQ(probesOk.load(), 1) << "readers blocked while the pass waited for a peer";
    EXPECT_GT(reader.reads(), 0);
    EXPECT_EQ(reader.violations(), 0);

    auto hold = cache.read();
    EXPECT_EQ(hold.size(), 3u);
    // Root unreadable: the rule says empty. Chain down: the node's fresh root is recorded.
    EXPECT_EQ(hold.lastRoot(), c.side == Side::kNode ? "" : "root-2");
    // alpha and beta had no usable comment and got no new data: the very same records stay.
    EXPECT_EQ(hold.get("alpha"), before[0]);
    EXPECT_EQ(hold.get("beta"), before[1]);
    const RecordPtr gamma = hold.get("gamma");
    ASSERT_TRUE(gamma);
    if (c.side == Side::kNode) {
      // The node is gone but the chain still lists gamma with a dns= field: its comment record
      // is stored afresh.
      EXPECT_NE(gamma, before[2]);
      EXPECT_EQ(gamma->A().strings(), std::vector<std::string>{"192.0.2.3"});
      EXPECT_EQ(gamma->TXT().strings(), std::vector<std::string>{"dns=A:x:192.0.2.3"});
    } else {
      EXPECT_EQ(gamma, before[2]);  // the built-in names replace nothing
    }
  }
}

// A later healthy pass after faults brings fresh data back: the faults left no lasting state in
// the client (a poisoned kept-alive connection, a stuck handle).
TEST_F(SyncFaults, HealthyPassAfterFaultsLoadsFreshData) {
  const ozntest::LineCapture quiet;
  ozntest::TwoPeers peers;
  ASSERT_TRUE(peers.ok());
  FakePeer& node = peers.node;
  FakePeer& chain = peers.chain;
  fillGoodPeers(node, chain);
  NameCache cache;
  HTTPClientOptions options;
  options.callDeadlineMs = 800;
  Syncer syncer(peers.settings, cache, std::shared_ptr<HTTPTransport>(newCurlTransport(options)));
  syncer.syncCache();

  // One pass through a series of faults on the same kept-alive client.
  const std::vector<Fault> series = {Fault::kTruncated, Fault::kCorruptGzip, Fault::kLate,
                                     Fault::kDroppedWithoutAnswer, Fault::kRedirectLoop};
  for (Fault f : series) {
    node.pushReply(faultReply(f, Side::kNode));
    chain.pushReply(faultReply(f, Side::kChain));
  }
  // The chain answers once per pass, so this many passes use up every faulty reply.
  for (size_t i = 0; i < series.size(); ++i)
    syncer.syncCache();

  node.setRpc("getblockchaininfo", R"({"result":{"treeroot":"root-3"}})");
  node.setNameResource("beta", R"({"result":{"records":[{"type":"NS","ns":"ns.fresh."}]}})");
  syncer.syncCache();
  auto hold = cache.read();
  EXPECT_EQ(hold.lastRoot(), "root-3");
  ASSERT_TRUE(hold.find("beta"));
  EXPECT_EQ(hold.find("beta")->NS().strings(), std::vector<std::string>{"ns.fresh."});
  EXPECT_EQ(hold.size(), 3u);
}

// A node that redirects elsewhere must not learn where the password goes: the credentials stay
// with the host they were configured for.
TEST_F(SyncFaults, RedirectToAnotherHostCarriesNoPassword) {
  FakePeer node;
  FakePeer elsewhere;
  ASSERT_TRUE(node.ok());
  ASSERT_TRUE(elsewhere.ok());
  Reply moved;
  moved.status = 307;
  moved.location = "http://localhost:" + std::to_string(elsewhere.port()) + "/";
  moved.body = "";
  node.pushReply(moved);
  elsewhere.setRpc("getblockchaininfo", R"({"result":{"treeroot":"moved"}})");
  auto http = newCurlTransport();
  const HTTPResult r =
      http->post({node.url(), R"({"method":"getblockchaininfo","params":null})", "secret"});
  ASSERT_TRUE(r.response);
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_FALSE(node.requests()[0].header("authorization").empty());
  const auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].hasHeader("authorization")) << there[0].header("authorization");
}

}  // namespace
}  // namespace ozn
