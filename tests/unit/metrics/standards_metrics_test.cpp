// The standards' counts: extended rcodes under their names and UDP replies cut down.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/metrics/metrics.h"
#include "tests/support/metrics_text.h"

namespace ozn {
namespace {

using ozntest::exposedSamples;
using ozntest::exposedValue;

TEST(StandardsMetrics, ExtendedRcodesAndTruncatedReplies) {
  counters::enable();
  // A reply header with rcode 0 and one with 7: BADVERS is 16 (OPT bits 1, header 0), BADCOOKIE
  // 23 (1, 7); any other extended rcode is counted by its header bits.
  const std::vector<uint8_t> zero = {0, 0, 0x84, 0x00};
  const std::vector<uint8_t> seven = {0, 0, 0x84, 0x07};
  const std::vector<uint8_t> query(12, 0);
  const auto before = exposedSamples(metrics::exposition());
  counters::dnsReplied(counters::Transport::UDP, query, zero, counters::Family::Unknown, 1);
  counters::dnsReplied(counters::Transport::UDP, query, zero, counters::Family::Unknown, 1);
  counters::dnsReplied(counters::Transport::TCP, query, seven, counters::Family::Unknown, 1);
  counters::dnsReplied(counters::Transport::UDP, query, zero, counters::Family::Unknown, 0);
  counters::dnsReplied(counters::Transport::UDP, query, seven, counters::Family::Unknown, 2);
  counters::dnsTruncated(counters::Truncation::TooLarge);
  counters::dnsTruncated(counters::Truncation::TooLarge);
  const auto after = exposedSamples(metrics::exposition());
  struct Case {
    std::string series;
    double delta;
  };
  const std::vector<Case> cases = {
      {R"(ozn_dns_responses_total{rcode="BADVERS",transport="udp"})", 2},
      {R"(ozn_dns_responses_total{rcode="BADCOOKIE",transport="tcp"})", 1},
      {R"(ozn_dns_responses_total{rcode="NOERROR",transport="udp"})", 1},
      {R"(ozn_dns_responses_total{rcode="YXRRSET",transport="udp"})", 1},
      {R"(ozn_dns_truncated_total{reason="too_large"})", 2},
      {R"(ozn_dns_queries_total{transport="udp"})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_TRUE(after.contains(c.series));
    EXPECT_EQ(exposedValue(after, c.series) - exposedValue(before, c.series), c.delta);
  }
}

}  // namespace
}  // namespace ozn
