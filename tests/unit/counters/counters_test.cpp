/*
 * Checks the counters' enable switch, how events are sorted into the slots of Totals, and how
 * counts from several threads add up. A test calls the counting functions with hand-made DNS
 * headers or plain enum values and reads the outcome from sum(). The counts and the switch are
 * shared by the whole process: the first test needs them untouched, and the later ones call
 * enable() themselves. Tests that expect fixed totals instead of a difference between two sums
 * also need those counts to start at zero.
 */
#include "cmd/ozn/counters/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ozn::counters {
namespace {

// Bytes 0 and 1 are written unconditionally, so size must be at least 2; flag bytes that do not
// fit are left out.
std::vector<uint8_t> header(uint8_t flags2, uint8_t flags3, size_t size = 12) {
  std::vector<uint8_t> m(size, 0);
  m[0] = 0x12;
  m[1] = 0x34;
  if (size > 2) m[2] = flags2;
  if (size > 3) m[3] = flags3;
  return m;
}

TEST(Counters, OffUntilEnabled) {
  const auto reply = header(0x85, 0x00);
  dnsReplied(Transport::UDP, header(0x01, 0x00), reply);
  dnsDropped(Transport::UDP, DropReason::TooShort);
  httpRequest(HTTPRoute::Health, 200);
  tcpOpened();
  EXPECT_FALSE(enabled());
  const Totals t = sum();
  EXPECT_EQ(t.queries[0], 0u);
  EXPECT_EQ(t.responses[0][0], 0u);
  EXPECT_EQ(t.http[static_cast<size_t>(HTTPRoute::Health)][0], 0u);
  EXPECT_EQ(t.tcpOpened, 0u);
}

TEST(Counters, DNSOutcomes) {
  enable();
  struct Case {
    std::string name;
    Transport transport;
    std::vector<uint8_t> reply;
    int rcode;  // -1: no reply, dropped for drop
    DropReason drop{};
  };
  // The response code is the low four bits of the reply's byte 3: 0xF1 counts as 0xF1 & 0x0F = 1.
  const std::vector<Case> cases = {
      {"noerror udp", Transport::UDP, header(0x85, 0x00), 0},
      {"nxdomain tcp", Transport::TCP, header(0x85, 0x03), 3},
      {"refused udp", Transport::UDP, header(0x84, 0x05), 5},
      {"formerr keeps upper bits apart", Transport::TCP, header(0x80, 0xF1), 1},
      {"too short", Transport::UDP, {}, -1, DropReason::TooShort},
      {"a response", Transport::UDP, {}, -1, DropReason::Response},
      {"unencodable", Transport::TCP, {}, -1, DropReason::Unencodable},
      {"rate limited", Transport::UDP, {}, -1, DropReason::RateLimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Totals before = sum();
    if (c.rcode >= 0)
      dnsReplied(c.transport, header(0x01, 0), c.reply);
    else
      dnsDropped(c.transport, c.drop);
    const Totals after = sum();
    const auto ti = static_cast<size_t>(c.transport);
    EXPECT_EQ(after.queries[ti] - before.queries[ti], 1u);
    // 1 - ti names the other transport, which works as long as the two values are 0 and 1.
    EXPECT_EQ(after.queries[1 - ti], before.queries[1 - ti]);
    for (size_t r = 0; r < kRcodes; ++r)
      EXPECT_EQ(after.responses[ti][r] - before.responses[ti][r],
                static_cast<int>(r) == c.rcode ? 1u : 0u);
    // The rcode test is needed because drop is value-initialized in the reply cases and could
    // equal a real reason.
    for (size_t d = 0; d < kDropReasons; ++d)
      EXPECT_EQ(after.dropped[d] - before.dropped[d],
                c.rcode < 0 && d == static_cast<size_t>(c.drop) ? 1u : 0u);
  }
}

TEST(Counters, TCPAndHTTP) {
  enable();
  for (int i = 0; i < 3; ++i)
    tcpOpened();
  tcpClosed(TCPClose::IdleTimeout);
  tcpClosed(TCPClose::MessageLimit);
  httpRequest(HTTPRoute::Health, 503);
  httpRequest(HTTPRoute::Health, 503);
  httpRequest(HTTPRoute::Resolve, 404);
  httpRequest(HTTPRoute::Index, 418);  // not one of the listed statuses
  const Totals t = sum();
  EXPECT_EQ(t.tcpOpened, 3u);
  EXPECT_EQ(t.tcpClosed[static_cast<size_t>(TCPClose::IdleTimeout)], 1u);
  EXPECT_EQ(t.tcpClosed[static_cast<size_t>(TCPClose::MessageLimit)], 1u);
  EXPECT_EQ(t.tcpClosed[static_cast<size_t>(TCPClose::PeerClosed)], 0u);
  EXPECT_EQ(t.http[static_cast<size_t>(HTTPRoute::Health)][6], 2u);   // 503
  EXPECT_EQ(t.http[static_cast<size_t>(HTTPRoute::Resolve)][3], 1u);  // 404
  EXPECT_EQ(t.http[static_cast<size_t>(HTTPRoute::Index)][kHTTPStatusSlots - 1], 1u);
  // Ties the bare indexes 6 and 3 used above to their statuses.
  EXPECT_EQ(kHTTPStatuses[6], 503u);
  EXPECT_EQ(kHTTPStatuses[3], 404u);
}

// Threads count on their own blocks while another thread adds them up; the blocks of ended
// threads keep their counts, and later threads count on from them.
TEST(Counters, ThreadsAddUpWhileScraped) {
  enable();
  constexpr int kThreads = 8;
  constexpr uint64_t kEach = 20000;
  const auto query = header(0x01, 0);
  const auto reply = header(0x85, 0x03);
  std::atomic<bool> done{false};
  uint64_t lastSeen = 0;
  bool monotonic = true;
  std::thread scraper([&] {
    while (!done.load()) {
      const uint64_t now = sum().responses[1][3];
      // A sum taken while workers count may lag, but it must not fall below an earlier one.
      if (now < lastSeen) monotonic = false;
      lastSeen = now;
    }
  });
  for (int round = 1; round <= 2; ++round) {
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i)
      workers.emplace_back([&] {
        for (uint64_t n = 0; n < kEach; ++n)
          dnsReplied(Transport::TCP, query, reply);
      });
    for (auto& w : workers)
      w.join();
    // After round 1 this is 8 * 20000 = 160000, after round 2 320000. A fatal assertion here would
    // leave the test with scraper still joinable, which ends the process.
    EXPECT_EQ(sum().responses[1][3], round * kThreads * kEach);
    EXPECT_EQ(sum().queries[1], round * kThreads * kEach);
  }
  done = true;
  // The join also makes the plain variable monotonic readable here without a race.
  scraper.join();
  EXPECT_TRUE(monotonic);
}

}  // namespace
}  // namespace ozn::counters
