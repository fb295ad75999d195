// The built service with its HTTP limits set short and a small memory budget, under many
// hostile holders at once: the HTTP side of the hostile clients, measured on the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dns_client.h"
#include "tests/support/ozn_process.h"
#include "tests/support/raw_http_client.h"
#include "zolt/string.h"

namespace {

using namespace std::chrono_literals;

// How many of clients the server has closed by the deadline (ms from now), draining what they
// are sent meanwhile.
size_t closedWithin(std::vector<std::unique_ptr<ozntest::RawHTTPClient>>& clients, int ms) {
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
      {"clients that never read the 6.2 MB echo of /resolve", ozntest::kEchoRequest, 4096, 100},
      {"a stalled half request line", "GET /hea", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t httpPort = ozntest::servicePort();
    const std::string nobody = "http://127.0.0.1:" + std::to_string(ozntest::freePort());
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
    std::vector<std::unique_ptr<ozntest::RawHTTPClient>> holders;
    for (int i = 0; i < c.count; ++i) {
      holders.push_back(std::make_unique<ozntest::RawHTTPClient>(httpPort, c.receiveBuffer));
      (void)holders.back()->send(c.request);  // a holder closed on the way is what we want
    }
    // A new client meanwhile (the wait is generous for sanitizer builds, which are slow here).
    ozntest::RawHTTPClient newcomer(httpPort);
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
