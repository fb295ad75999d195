// The HTTP memory budget and limits of the built service under clients that abuse them: stalled
// /names readers that pin states of the cache passes have replaced, a record far larger than a
// piece, the metrics listener under the loads the API port is bounded against, and transfer
// codings it does not speak. Peak figures come from the service's VmHWM and VmRSS.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounds_service.h"
#include "tests/support/raw_conn.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using fakepeer::FakePeer;
using ozntest::mib;
using ozntest::RawConn;
using ozntest::ServiceUnderTest;

const std::string kListing = "GET /names HTTP/1.1\r\nHost: x\r\n\r\n";

// A peer that lists count names, each with one address and one TXT text of textBytes bytes.
void listNames(FakePeer& peer, int count, size_t textBytes) {
  std::string aliases = "[";
  for (int i = 0; i < count; ++i) {
    const std::string name = "n" + std::to_string(i);
    aliases += (i ? "," : "") + std::string(R"({"alias":")") + name + R"("})";
    peer.setNameResource(name, ozntest::resourceAnswer("192.0.2.1", std::string(textBytes, 't')));
  }
  peer.setAliases(aliases + "]");
  peer.setRpc("getblockchaininfo", R"({"result":{"treeroot":"r"}})");
}

// Stalled /names readers, one opened after each pass: passes replace every record, so each
// reader's view of the cache is a state no other one shares. What they pin counts against the
// budget: memory stays near it, the readers pinning the most are closed, and a new reader still
// gets the whole listing.
TEST(BoundsHTTP, ReadersPinningReplacedStatesAreCounted) {
  constexpr int kBudgetMiB = 16;
  constexpr int kNames = 4000;
  constexpr int kReaders = 12;
  FakePeer peer;
  ASSERT_TRUE(peer.ok());
  peer.setRecording(false);
  listNames(peer, kNames, 2000);
  ServiceUnderTest s;
  ASSERT_TRUE(
      s.start(peer, {"CHECK_INTERVAL=1", "HTTP_MEMORY_BUDGET=" + std::to_string(kBudgetMiB)}));
  // Two passes more, so the base holds a pass's working memory.
  ASSERT_TRUE(s.ozn->waitFor("names loaded", 60000));
  ASSERT_TRUE(s.ozn->waitFor("names loaded", 60000));
  const size_t base = s.resident();

  std::vector<std::unique_ptr<RawConn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(s.ozn->waitFor("names loaded", 60000)) << "pass " << i;
    readers.push_back(std::make_unique<RawConn>(s.httpPort, 4096));
    ASSERT_TRUE(readers.back()->send(kListing));
  }
  ASSERT_TRUE(s.ozn->waitFor("names loaded", 60000));
  ASSERT_TRUE(s.ozn->waitFor("names loaded", 60000));
  const size_t held = s.resident();

  // A new reader meanwhile gets all of it.
  RawConn fresh(s.httpPort);
  ASSERT_TRUE(fresh.send(kListing));
  const std::string body = fresh.reply(60000);
  EXPECT_TRUE(zolt::HasPrefix(body, "HTTP/1.1 200")) << body.substr(0, 80);
  EXPECT_NE(body.find("{\"count\":" + std::to_string(kNames) + ","), std::string::npos);

  size_t closed = 0;
  for (auto& r : readers)
    if (r->closesWithin(100)) ++closed;
  const double rise = mib(held, base);
  std::printf("%d stalled readers across passes: RSS +%.1f MiB (base %.1f MiB), %zu closed\n",
              kReaders, rise, static_cast<double>(base) / ozntest::kMiB, closed);
#if !defined(OZN_TEST_SANITIZED)
  // The budget, one state being replaced as the readers go, and the allocator's slack.
  EXPECT_LE(rise, 3.0 * kBudgetMiB);
#endif
  EXPECT_GT(closed, 0u);
}

// One name whose TXT text escapes to a reply of 50,331,662 bytes: under a budget of 64 MiB a
// reader gets all of it, and clients that stall on it (on /names or on /resolve) hold pieces of
// it, not the whole reply.
TEST(BoundsHTTP, ARecordLargerThanAPieceIsStreamedInPieces) {
  constexpr int kBudgetMiB = 64;
  constexpr size_t kText = 8'388'600;  // of '<', six bytes each once escaped
  const std::string head = "{\"A\":[\"192.0.2.1\"],\"TXT\":[\"";
  const std::string tail = "\"],\"found\":true,\"name\":\"big.qova\"}\n";
  const size_t resolveBody = head.size() + kText * 6 + tail.size();
  FakePeer peer;
  ASSERT_TRUE(peer.ok());
  peer.setRecording(false);
  peer.setAliases(R"([{"alias":"big"},{"alias":"small"}])");
  peer.setRpc("getblockchaininfo", R"({"result":{"treeroot":"r"}})");
  peer.setNameResource("big", ozntest::resourceAnswer("192.0.2.1", std::string(kText, '<')));
  peer.setNameResource("small", ozntest::resourceAnswer("192.0.2.2", "s"));
  const std::vector<std::string> env = {"CHECK_INTERVAL=3600",
                                        "HTTP_MEMORY_BUDGET=" + std::to_string(kBudgetMiB)};
  {
    SCOPED_TRACE("one reader of a reply over half the budget");
    ServiceUnderTest s;
    ASSERT_TRUE(s.start(peer, env));
    RawConn c(s.httpPort);
    ASSERT_TRUE(c.send("GET /resolve?name=big HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string got = c.reply(120000);
    EXPECT_TRUE(zolt::HasPrefix(got, "HTTP/1.1 200")) << "cut short";
    if (!got.empty()) {
      const std::string body = got.substr(got.find("\r\n\r\n") + 4);
      EXPECT_EQ(body.size(), resolveBody);
      EXPECT_TRUE(zolt::HasPrefix(body, head + "\\u003c\\u003c"));
      EXPECT_TRUE(body.ends_with("\\u003c" + tail));
      // The same connection goes on.
      ASSERT_TRUE(c.send("GET /resolve?name=small HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(zolt::HasPrefix(c.reply(10000), "HTTP/1.1 200"));
    }
  }
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"8 stalled /names readers", kListing},
      {"8 stalled /resolve readers at once", "GET /resolve?name=big HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceUnderTest s;
    ASSERT_TRUE(s.start(peer, env));
    const size_t base = s.peak();
    std::vector<std::unique_ptr<RawConn>> stalled;
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(std::make_unique<RawConn>(s.httpPort, 4096));
      ASSERT_TRUE(stalled.back()->send(c.request));
    }
    std::this_thread::sleep_for(3s);
    const double peak = mib(s.peak(), base);
    const double now = mib(s.resident(), base);
    // Someone else is answered meanwhile.
    EXPECT_TRUE(zolt::HasPrefix(
        ozntest::httpExchange(s.httpPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
        "HTTP/1.1 200"));
    std::printf("%s of a %zu-byte record: peak +%.1f MiB, RSS +%.1f MiB\n", c.name.c_str(),
                resolveBody, peak, now);
#if !defined(OZN_TEST_SANITIZED)
    EXPECT_LE(peak, kBudgetMiB);
#endif
  }
}

// Transfer codings the server does not speak, and framing that says two things at once, are
// refused and the connection closed: what follows the head is never read as a request.
TEST(BoundsHTTP, TransferCodingsOtherThanChunkedAreRefused) {
  FakePeer peer;
  ASSERT_TRUE(peer.ok());
  ServiceUnderTest s;
  ASSERT_TRUE(s.start(peer, {"CHECK_INTERVAL=3600"}));
  const std::string smuggled = "GET /names HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string status;  // of the one reply
  };
  const std::vector<Case> cases = {
      {"an unknown coding", "Transfer-Encoding: xchunked\r\n", "HTTP/1.1 501"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501"},
      {"chunked, then another coding in a second field",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1 400"},
      {"an unknown coding in a second field",
       "Transfer-Encoding: x-custom\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501"},
      {"chunked with a length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400"},
      {"a length with an unknown coding", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.httpPort);
    ASSERT_TRUE(conn.send("POST /health HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + smuggled));
    const std::string got = conn.reply(5000);
    EXPECT_TRUE(zolt::HasPrefix(got, c.status)) << got.substr(0, 60);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    size_t more = 0;
    EXPECT_TRUE(conn.closesWithin(5000, &more));
    EXPECT_EQ(more, 0u) << "a second reply: the body was read as a request";
  }
  {
    SCOPED_TRACE("HTTP/1.0 with a coding");
    RawConn conn(s.httpPort);
    ASSERT_TRUE(conn.send("POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    EXPECT_TRUE(zolt::HasPrefix(conn.reply(5000), "HTTP/1.1 400"));
    EXPECT_TRUE(conn.closesWithin(5000));
  }
  {
    SCOPED_TRACE("a chunked body is still read and dropped, and the connection goes on");
    RawConn conn(s.httpPort);
    ASSERT_TRUE(
        conn.send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(zolt::HasPrefix(conn.reply(5000), "HTTP/1.1 503"));
    EXPECT_TRUE(zolt::HasPrefix(conn.reply(5000), "HTTP/1.1 200"));
  }
}

// The metrics listener under loads the API port is bounded against: unfinished 1 MB header
// blocks (its own share of the memory budget, the header time limit), and idle connections by
// the hundred under a low descriptor limit (its own share of descriptors: the API still answers).
TEST(BoundsHTTP, MetricsListenerHasTheLimitsAndAShareOfItsOwn) {
  FakePeer peer;
  ASSERT_TRUE(peer.ok());
  {
    SCOPED_TRACE("300 unfinished 1 MB header blocks, budget 32 MiB, header limit 3 s");
    ServiceUnderTest s;
    ASSERT_TRUE(s.start(peer,
                        {"CHECK_INTERVAL=3600", "HTTP_MEMORY_BUDGET=32", "HTTP_HEADER_TIMEOUT=3"},
                        /*withMetrics=*/true));
    const size_t base = s.peak();
    const auto start = std::chrono::steady_clock::now();
    const std::string block =
        "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1'000'000, 'h');
    std::vector<std::unique_ptr<RawConn>> holders;
    for (int i = 0; i < 300; ++i) {
      holders.push_back(std::make_unique<RawConn>(s.metricsPort));
      (void)holders.back()->send(block);  // one closed on the way is what we want
    }
    const double peak = mib(s.peak(), base);
    std::this_thread::sleep_until(start + 8s);
    size_t open = 0;
    for (auto& h : holders)
      if (!h->closesWithin(50)) ++open;
    std::printf("metrics port, 300 unfinished header blocks: peak +%.1f MiB, %zu open at 8 s\n",
                peak, open);
#if !defined(OZN_TEST_SANITIZED)
    EXPECT_LE(peak, 32.0);
#endif
    EXPECT_EQ(open, 0u);
    EXPECT_GT(s.metric("ozn_build_info{version=\"" OZN_TEST_VERSION "\"}"), 0);
  }
  {
    SCOPED_TRACE("400 idle connections under a 200-descriptor limit");
    // The descriptor limit is set by a shell that then becomes the service.
    const std::string wrapper = "/tmp/ozn-bounds-nofile-" + std::to_string(::getpid()) + ".sh";
    {
      std::ofstream w(wrapper);
      w << "#!/bin/sh\nulimit -n 200 || exit 1\nexec \"$OZN_UNDER_TEST\"\n";
    }
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    ServiceUnderTest s;
    const bool started =
        s.start(peer, {"CHECK_INTERVAL=3600", "OZN_UNDER_TEST=" + ozntest::oznBinary()},
                /*withMetrics=*/true, wrapper);
    std::remove(wrapper.c_str());
    ASSERT_TRUE(started);
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 400; ++i)
      idle.push_back(std::make_unique<RawConn>(s.metricsPort));
    std::this_thread::sleep_for(1s);
    const std::string health =
        ozntest::httpExchange(s.httpPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::printf("metrics port, 400 idle connections at 200 descriptors: API answers [%s]\n",
                health.substr(0, health.find('\r')).c_str());
    EXPECT_TRUE(zolt::HasPrefix(health, "HTTP/1.1 503")) << health.substr(0, 60);
    // And a scrape still gets through once a few of them are gone.
    idle.resize(idle.size() / 2);
    idle.clear();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(s.metric("ozn_build_info{version=\"" OZN_TEST_VERSION "\"}"), 0);
  }
}

}  // namespace
}  // namespace ozn
