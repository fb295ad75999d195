/*
 * Checks that the exposition carries the two dnstap counters just while a sink is registered
 * through metrics::watchDnstap, and that their values follow that sink. The one test reads the
 * samples before registering, after logging three queries towards a socket path with no reader,
 * and again after passing nullptr.
 */
#include "cmd/ozn/metrics/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/ozn/dnstap/sink.h"
#include "tests/support/dns_wire.h"
#include "tests/support/metrics_text.h"

namespace ozn {
namespace {

// The dnstap figures appear with a sink to watch and go with it, and are the sink's own counts:
// with no reader at the socket every message logged is dropped.
TEST(DnstapFigures, TheSinksCountsWhileWatched) {
  // Renders a new exposition on each call, so the same check serves before and after watching.
  const auto families = [] {
    const auto s = ozntest::exposedSamples(metrics::exposition());
    return std::pair{s.count("ozn_dnstap_written_total"), s.count("ozn_dnstap_dropped_total")};
  };
  EXPECT_EQ(families(), std::pair(size_t{0}, size_t{0}));

  dnstap::SinkOptions o;
  o.socketPath = "/nonexistent/ozn-dnstap-figures.sock";
  o.version = "test";
  zolt::ErrorPtr err;
  // Opening has to succeed with nothing at the path; the absent reader shows up as drops instead.
  const std::unique_ptr<dnstap::Sink> sink = dnstap::Sink::open(o, err);
  ASSERT_TRUE(sink) << zolt::ErrorText(err);
  metrics::watchDnstap(sink.get());
  const auto query = ozntest::query("figures.qova.", 1);
  const dnstap::Endpoint client = dnstap::endpointFrom(std::array<uint8_t, 4>{127, 0, 0, 1}, 40000);
  const dnstap::Endpoint server = dnstap::endpointFrom(std::array<uint8_t, 4>{127, 0, 0, 1}, 53);
  for (int i = 0; i < 3; ++i)
    sink->logQuery(client, server, dnstap::Transport::UDP, query, dnstap::wallClock());
  const std::string text = metrics::exposition();
  const auto s = ozntest::exposedSamples(text);
  EXPECT_EQ(ozntest::exposedValue(s, "ozn_dnstap_dropped_total"), 3);
  EXPECT_TRUE(s.contains("ozn_dnstap_written_total"));
  EXPECT_EQ(ozntest::exposedValue(s, "ozn_dnstap_written_total"), 0);
  EXPECT_NE(text.find("# TYPE ozn_dnstap_dropped_total counter"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE ozn_dnstap_written_total counter"), std::string::npos) << text;

  // The sink was registered as a raw pointer, so watching ends before the unique_ptr destroys it.
  metrics::watchDnstap(nullptr);
  EXPECT_EQ(families(), std::pair(size_t{0}, size_t{0}));
}

}  // namespace
}  // namespace ozn
