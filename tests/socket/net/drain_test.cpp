#include "cmd/ozn/net/drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/dnsservice/server.h"
#include "cmd/ozn/http/server.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/line_capture.h"
#include "tests/support/live_http.h"
#include "tests/support/served_cache.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The serving lines go here instead of the test output, for the rest of the process.
void quiet() {
  static ozntest::LineCapture& capture = ozntest::forever<ozntest::LineCapture>();
  (void)capture;
}

TEST(Drain, StopsAcceptingThenWaitsForWork) {
  std::atomic<int> stopped{0};
  std::atomic<int> left{3};
  const ozn::drain::Membership a = ozn::drain::join(
      {[&] { ++stopped; }, [&](ozn::drain::Deadline) -> size_t { return left > 0 ? left-- : 0; }});
  const ozn::drain::Membership b = ozn::drain::join({[&] { ++stopped; }, nullptr});
  EXPECT_TRUE(ozn::drain::stopAll(Clock::now() + 5s));
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(left, 0);
}

TEST(Drain, GivesUpAtTheDeadline) {
  const ozn::drain::Membership busy =
      ozn::drain::join({nullptr, [](ozn::drain::Deadline) -> size_t { return 1; }});
  const auto start = Clock::now();
  EXPECT_FALSE(ozn::drain::stopAll(start + 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(Drain, ALeftMemberIsNotAsked) {
  std::atomic<int> asked{0};
  {
    const ozn::drain::Membership gone = ozn::drain::join({[&] { ++asked; }, nullptr});
  }
  ozn::drain::Membership moved;
  {
    ozn::drain::Membership first = ozn::drain::join({[&] { asked += 10; }, nullptr});
    moved = std::move(first);
  }
  EXPECT_TRUE(ozn::drain::stopAll(Clock::now() + 1s));
  EXPECT_EQ(asked, 10);
}

// A request being answered when the stop begins gets its whole reply, and the connection closes
// after it; the listener takes no new connection.
TEST(Drain, HTTPReplyInFlightFinishes) {
  std::atomic<bool> entered{false};
  ozntest::LiveHTTPServer server(
      [&](const ozn::HTTPRequest&) {
        entered = true;
        std::this_thread::sleep_for(300ms);
        ozn::Reply r;
        r.contentType = ozn::kTextPlain;
        r.body = std::string(100000, 'x');
        return r;
      },
      2);
  ASSERT_TRUE(server.ok()) << server.error();
  auto reply = std::async(std::launch::async, [&] {
    return ozntest::httpExchange(server.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  while (!entered)
    std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  EXPECT_TRUE(ozn::drain::stopAll(Clock::now() + 5s));
  EXPECT_LT(Clock::now() - start, 4s);
  const std::string got = reply.get();
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 100000u);
  ozntest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in addr = ozntest::loopback(server.port());
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
}

// A kept-alive connection ends after the reply it was answering when the stop began.
TEST(Drain, HTTPKeptAliveConnectionEndsAfterItsReply) {
  std::atomic<int> answered{0};
  std::atomic<bool> release{false};
  ozntest::LiveHTTPServer server(
      [&](const ozn::HTTPRequest&) {
        if (++answered == 1)
          while (!release)
            std::this_thread::sleep_for(1ms);
        ozn::Reply r;
        r.contentType = ozn::kTextPlain;
        r.body = "ok";
        return r;
      },
      1);
  ASSERT_TRUE(server.ok()) << server.error();
  // Two pipelined requests: the first is being answered when the stop begins, the second is
  // never read.
  auto reply = std::async(std::launch::async, [&] {
    return ozntest::httpExchange(
        server.port(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  while (answered == 0)
    std::this_thread::sleep_for(1ms);
  auto stop = std::async(std::launch::async, [] { return ozn::drain::stopAll(Clock::now() + 5s); });
  std::this_thread::sleep_for(50ms);
  release = true;
  EXPECT_TRUE(stop.get());
  const std::string got = reply.get();
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  EXPECT_EQ(answered, 1);
}

// A DNS server of the test's own, for the rest of the process (a stop ends its serving).
ozntest::ServedCache& dnsServer() {
  quiet();
  return ozntest::serveForever([](ozn::NameCache& cache) {
    ozntest::fillTestCache(cache);
    // A reply of some 50 KB: a few of them fill what the kernel holds for a client.
    ozntest::store(cache,
                   {"wide", {}, {}, std::vector<std::string>(200, std::string(250, 'w')), {}});
  });
}

// An idle DNS TCP connection is closed in order at once (the stop then waits for the client's
// close, as every close the server decides does); a UDP query after the stop goes unanswered; no
// new TCP connection is taken.
TEST(Drain, DNSIdleConnectionClosedAtOnce) {
  ozntest::ServedCache& served = dnsServer();
  ASSERT_EQ(served.err, nullptr);
  auto idle = std::make_unique<ozntest::TCPClient>(served.port);
  ASSERT_TRUE(idle->connected());
  ASSERT_TRUE(idle->send(ozntest::query("example.qova.", 1)));
  ASSERT_TRUE(idle->receive().has_value());
  ozntest::UDPClient udp;
  ASSERT_TRUE(udp.send(served.port, ozntest::query("example.qova.", 1)));
  ASSERT_TRUE(udp.receive().has_value());

  const auto start = Clock::now();
  auto stop = std::async(std::launch::async, [] { return ozn::drain::stopAll(Clock::now() + 5s); });
  EXPECT_TRUE(idle->closedByPeer(1000));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout) << "the stop did not wait";
  idle.reset();
  EXPECT_TRUE(stop.get());
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_TRUE(udp.send(served.port, ozntest::query("example.qova.", 1)));
  EXPECT_FALSE(udp.receive(300).has_value());
  ozntest::TCPClient late(served.port);
  EXPECT_FALSE(late.connected());
}

// Replies that wait for a client that does not read yet are delivered once it reads, every
// pipelined query already received is answered, and then the connection is closed.
TEST(Drain, DNSRepliesInFlightAreDelivered) {
  ozntest::ServedCache& served = dnsServer();
  ASSERT_EQ(served.err, nullptr);
  auto client = std::make_unique<ozntest::TCPClient>(served.port);
  ASSERT_TRUE(client->connected());
  constexpr int kQueries = 100;  // some 5 MB of replies, well past what the kernel holds
  ozntest::Bytes all;
  for (int i = 0; i < kQueries; ++i) {
    const auto q = ozntest::query("wide.qova.", 16, 1, static_cast<uint16_t>(i));
    all.push_back(static_cast<uint8_t>(q.size() >> 8));
    all.push_back(static_cast<uint8_t>(q.size()));
    all.insert(all.end(), q.begin(), q.end());
  }
  ASSERT_TRUE(client->sendRaw(all));
  std::this_thread::sleep_for(200ms);  // the server writes until the kernel takes no more
  auto stop = std::async(std::launch::async, [] { return ozn::drain::stopAll(Clock::now() + 5s); });
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout) << "the stop did not wait";
  int got = 0;
  while (auto r = client->receive(2000)) {
    const auto parsed = ozntest::parseReply(*r);
    EXPECT_EQ(parsed.id, got);
    EXPECT_FALSE(parsed.tc());
    ++got;
  }
  EXPECT_EQ(got, kQueries);
  EXPECT_TRUE(client->closedByPeer(1000));
  client.reset();
  EXPECT_TRUE(stop.get());
}

}  // namespace
