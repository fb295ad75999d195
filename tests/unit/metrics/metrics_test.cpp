/*
 * Checks the metrics text by driving the counters, directly or through a Syncer with its hooks
 * set, and then reading exposition() back as a map from series to value. Counts are compared as
 * absolute numbers, so a test that checks them relies on nothing else having counted the same
 * series earlier in the process. Series are looked up by their full text, labels included.
 */
#include "cmd/ozn/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/sync/sync.h"
#include "tests/support/canned_transport.h"
#include "tests/support/metrics_text.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using ozntest::exposedSamples;
using ozntest::exposedValue;

// Wall-clock seconds with a fraction, the same scale as the timestamp metrics it is compared with.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The family a sample line belongs to: its name without labels or histogram suffixes (every
// histogram here is in seconds or bytes).
std::string familyOf(const std::string& series) {
  // Without a brace find gives npos, and substr then takes the whole name.
  std::string name = series.substr(0, series.find('{'));
  for (const std::string_view suffix : {"_bucket", "_count", "_sum"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view base = std::string_view(name).substr(0, name.size() - suffix.size());
    // The suffix is dropped only when a unit stands before it:
    // ozn_sync_pass_duration_seconds_count becomes ozn_sync_pass_duration_seconds, while a name
    // that merely ends in _count stays whole.
    if (base.ends_with("_seconds") || base.ends_with("_bytes")) name.resize(base.size());
  }
  return name;
}

TEST(Metrics, EveryFamilyListedWithHelpAndType) {
  counters::enable();
  const std::string text = metrics::exposition();
  std::set<std::string> help, type;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Both prefixes are seven characters long, so the family name starts at 7 and runs to the next
    // space.
    if (line.starts_with("# HELP ")) help.insert(line.substr(7, line.find(' ', 7) - 7));
    if (line.starts_with("# TYPE ")) type.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  const std::vector<std::string> want = {
      "ozn_dns_queries_total",
      "ozn_dns_responses_total",
      "ozn_dns_dropped_total",
      "ozn_dns_tcp_connections",
      "ozn_dns_tcp_closed_total",
      "ozn_sync_passes_total",
      "ozn_sync_pass_duration_seconds",
      "ozn_sync_last_pass_end_timestamp_seconds",
      "ozn_sync_peer_failures_total",
      "ozn_sync_tree_root_ok",
      "ozn_cache_names",
      "ozn_build_info",
      "process_cpu_seconds_total",
      "process_open_fds",
      "process_max_fds",
      "process_virtual_memory_bytes",
      "process_resident_memory_bytes",
      "process_start_time_seconds",
  };
  for (const auto& name : want) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(help.contains(name));
    EXPECT_TRUE(type.contains(name));
  }
  // The reverse check: a sample whose family has no HELP line fails here, even if the family is
  // missing from the list above.
  for (const auto& [series, value] : exposedSamples(text)) {
    SCOPED_TRACE(series);
    EXPECT_TRUE(help.contains(familyOf(series)));
  }
  const auto s = exposedSamples(text);
  // Zero series are there from the start, so rates and alerts have a beginning.
  for (const std::string transport : {"udp", "tcp"}) {
    EXPECT_TRUE(s.contains("ozn_dns_queries_total{transport=\"" + transport + "\"}"));
    // The key is matched as plain text, so rcode has to stand before transport.
    for (const std::string rcode : {"NOERROR", "FORMERR", "NXDOMAIN", "NOTIMP", "REFUSED"})
      EXPECT_TRUE(s.contains("ozn_dns_responses_total{rcode=\"" + rcode + "\",transport=\"" +
                             transport + "\"}"));
  }
  for (const std::string reason : {"too_short", "response", "unencodable", "rate_limited"})
    EXPECT_TRUE(s.contains("ozn_dns_dropped_total{reason=\"" + reason + "\"}"));
  EXPECT_TRUE(s.contains("ozn_sync_peer_failures_total{peer=\"hsd\"}"));
  EXPECT_TRUE(s.contains("ozn_sync_peer_failures_total{peer=\"chain\"}"));
  // The version is carried in the label; the value is just 1.
  EXPECT_EQ(exposedValue(s, "ozn_build_info{version=\"" OZN_TEST_VERSION "\"}"), 1);
  EXPECT_EQ(metrics::kContentType.substr(0, 25), "text/plain; version=0.0.4");
}

TEST(Metrics, ServingCountsExposed) {
  // Counting is off until this call, and replies reported before it would be lost.
  counters::enable();
  const std::vector<uint8_t> query(12, 0), tiny(5, 0);
  std::vector<uint8_t> nx(12, 0), refused(12, 0), weird(12, 0);
  // The replies are bare 12-byte DNS headers. 0x84 in byte 2 sets the response and authoritative
  // bits, and the low four bits of byte 3 are the rcode: 3 is NXDOMAIN, 5 is REFUSED, and 0x0B is
  // 11, which is exposed by number as RCODE11.
  nx[2] = 0x84, nx[3] = 0x03;
  refused[2] = 0x84, refused[3] = 0x05;
  weird[2] = 0x84, weird[3] = 0x0B;
  for (int i = 0; i < 7; ++i)
    counters::dnsReplied(counters::Transport::UDP, query, nx);
  for (int i = 0; i < 4; ++i)
    counters::dnsReplied(counters::Transport::TCP, query, refused);
  counters::dnsReplied(counters::Transport::TCP, query, weird);
  // A dropped message counts as a query too, which is why UDP shows 8 queries for 7 replies.
  counters::dnsDropped(counters::Transport::UDP, counters::DropReason::TooShort);
  // The connection figure is a gauge: two opened and one closed leave 1.
  counters::tcpOpened();
  counters::tcpOpened();
  counters::tcpClosed(counters::TCPClose::PeerClosed);
  counters::httpRequest(counters::HTTPRoute::Resolve, 200);
  counters::httpRequest(counters::HTTPRoute::Metrics, 404);
  // A status such as 999 is exposed under the code "other", not under its own number.
  counters::httpRequest(counters::HTTPRoute::Names, 999);

  const auto s = exposedSamples(metrics::exposition());
  // The zero entries check that a series is written even though nothing was counted for it.
  const std::map<std::string, double> want = {
      {R"(ozn_dns_queries_total{transport="udp"})", 8},
      {R"(ozn_dns_queries_total{transport="tcp"})", 5},
      {R"(ozn_dns_responses_total{rcode="NXDOMAIN",transport="udp"})", 7},
      {R"(ozn_dns_responses_total{rcode="NXDOMAIN",transport="tcp"})", 0},
      {R"(ozn_dns_responses_total{rcode="REFUSED",transport="tcp"})", 4},
      {R"(ozn_dns_responses_total{rcode="RCODE11",transport="tcp"})", 1},
      {R"(ozn_dns_dropped_total{reason="too_short"})", 1},
      {R"(ozn_dns_dropped_total{reason="response"})", 0},
      {R"(ozn_dns_tcp_connections)", 1},
      {R"(ozn_dns_tcp_closed_total{reason="peer_closed"})", 1},
      {R"(ozn_dns_tcp_closed_total{reason="idle_timeout"})", 0},
      {R"(ozn_http_requests_total{code="200",handler="resolve"})", 1},
      {R"(ozn_http_requests_total{code="404",handler="metrics"})", 1},
      {R"(ozn_http_requests_total{code="other",handler="names"})", 1},
  };
  for (const auto& [series, value] : want) {
    SCOPED_TRACE(series);
    // Stops before at(), which would throw on a missing key.
    ASSERT_TRUE(s.contains(series));
    EXPECT_EQ(s.at(series), value);
  }
  // Unseen rcodes beyond the ones this server sends, and unseen HTTP series, are left out.
  EXPECT_FALSE(s.contains(R"(ozn_dns_responses_total{rcode="RCODE11",transport="udp"})"));
  EXPECT_FALSE(s.contains(R"(ozn_http_requests_total{code="200",handler="health"})"));
}

TEST(Metrics, ProcessFigures) {
  // Counting is not enabled here, as the process figures must be present without it.
  const auto s = exposedSamples(metrics::exposition());
  EXPECT_GT(exposedValue(s, "process_resident_memory_bytes"), 0);
  // Expects standard input, output and error to be open in the test process.
  EXPECT_GE(exposedValue(s, "process_open_fds"), 3);
  EXPECT_GT(exposedValue(s, "process_max_fds"), 0);
  // A loose bound that catches a start time in the wrong unit or counted from boot: either would
  // lie far more than an hour back.
  EXPECT_GT(exposedValue(s, "process_start_time_seconds"), unixNow() - 3600);
}

constexpr const char* kDaemon = "http://127.0.0.1:46941";
constexpr const char* kHsd = "http://127.0.0.1:14037";

// Passes against canned peers: the figures of each pass, and a failure for every call that got
// no answer, by peer.
TEST(Metrics, SyncPassFigures) {
  bool hsdUp = true;
  // The handler captures hsdUp by reference, so changing the variable later changes the answers of
  // the same transport. The daemon refuses every call. The node returns a tree root, NS records
  // for two names and a null result for the rest; null is still an answer, so it adds no failure,
  // and no name to the cache.
  auto http = std::make_shared<ozntest::CannedTransport>([&](const HTTPPost& p) {
    if (p.url == std::string(kDaemon) + "/json_rpc")
      return ozntest::noResponse(p.url, "connection refused");
    if (!hsdUp) return ozntest::noResponse(p.url, "connection refused");
    if (zolt::Contains(p.body, "getblockchaininfo"))
      return ozntest::ok(R"({"result":{"treeroot":"root1"}})");
    if (zolt::Contains(p.body, "\"vorlane\"") || zolt::Contains(p.body, "\"tonsk\""))
      return ozntest::ok(R"({"result":{"records":[{"type":"NS","ns":"ns.hsd."}]}})");
    return ozntest::ok(R"({"result":null})");
  });
  // Drops what is printed during the passes. The sink outlives this test, so it is cleared again
  // at the end.
  zolt::SetPrintlnSink([](std::string_view) {});
  Settings settings;
  settings.daemonURL = kDaemon;
  settings.hsdURL = kHsd;
  NameCache cache;
  Syncer syncer(settings, cache, http);
  // The hooks are the only link between this Syncer and the metrics, so they must be set before
  // the first pass; without them its passes would leave the figures unchanged.
  syncer.setCallHook(metrics::peerCall);
  syncer.setPassHook(metrics::passEnded);

  // The two clock readings enclose the pass, so its end time must lie between them and its
  // duration cannot be longer than their difference.
  const double before = unixNow();
  syncer.syncCache();
  const double after = unixNow();
  auto s = exposedSamples(metrics::exposition());
  EXPECT_EQ(exposedValue(s, "ozn_sync_passes_total"), 1);
  EXPECT_EQ(exposedValue(s, "ozn_sync_pass_duration_seconds_count"), 1);
  EXPECT_EQ(exposedValue(s, R"(ozn_sync_pass_duration_seconds_bucket{le="+Inf"})"), 1);
  EXPECT_GE(exposedValue(s, "ozn_sync_pass_duration_seconds_sum"), 0);
  EXPECT_LE(exposedValue(s, "ozn_sync_pass_duration_seconds_sum"), after - before);
  EXPECT_GE(exposedValue(s, "ozn_sync_last_pass_end_timestamp_seconds"), before);
  EXPECT_LE(exposedValue(s, "ozn_sync_last_pass_end_timestamp_seconds"), after);
  EXPECT_EQ(exposedValue(s, "ozn_sync_tree_root_ok"), 1);
  EXPECT_EQ(exposedValue(s, "ozn_cache_names"), 2);
  // One refused daemon call in the pass gives one chain failure.
  EXPECT_EQ(exposedValue(s, R"(ozn_sync_peer_failures_total{peer="chain"})"), 1);
  EXPECT_EQ(exposedValue(s, R"(ozn_sync_peer_failures_total{peer="hsd"})"), 0);

  // The node goes away: its root call and one call per known name fail; the names stay.
  hsdUp = false;
  syncer.syncCache();
  s = exposedSamples(metrics::exposition());
  // Counters add up over passes while gauges show the latest state: passes and chain failures go
  // from 1 to 2, but the tree root figure falls from 1 to 0.
  EXPECT_EQ(exposedValue(s, "ozn_sync_passes_total"), 2);
  EXPECT_EQ(exposedValue(s, "ozn_sync_pass_duration_seconds_count"), 2);
  EXPECT_EQ(exposedValue(s, "ozn_sync_tree_root_ok"), 0);
  EXPECT_EQ(exposedValue(s, "ozn_cache_names"), 2);
  EXPECT_EQ(exposedValue(s, R"(ozn_sync_peer_failures_total{peer="chain"})"), 2);
  EXPECT_EQ(exposedValue(s, R"(ozn_sync_peer_failures_total{peer="hsd"})"),
            1 + static_cast<double>(kKnownNames.size()));
  zolt::SetPrintlnSink(nullptr);
}

}  // namespace
}  // namespace ozn
