// The figures an operator reads beside the rcodes: question types, client families, NODATA,
// reply sizes, truncations, HTTP durations, listener state, and their exposition.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/metrics/metrics.h"
#include "tests/support/dns_wire.h"
#include "tests/support/metrics_text.h"

namespace ozn::counters {
namespace {

using ozntest::Bytes;
using ozntest::exposedSamples;

// A reply header with the given flags (QR set), rcode and answer count, padded to size.
Bytes reply(uint16_t flags, uint16_t an, size_t size = 12) {
  // 0x8400 sets the response and authoritative bits. The caller's flags are added to it, so 3
  // makes an NXDOMAIN reply and 0x0200 marks the reply as truncated.
  Bytes b = ozntest::header(0x1234, static_cast<uint16_t>(0x8400 | flags), 1, an);
  // The larger of the two sizes is used so that a small size cannot cut off the header.
  b.resize(std::max(size, b.size()), 0);
  return b;
}

// Compares with zero and not with an earlier reading, so it holds only while nothing in the
// process has enabled counting and counted.
TEST(ServingFigures, OffUntilEnabled) {
  dnsReplied(Transport::UDP, ozntest::query("a.qova.", 1), reply(0, 0), Family::IPv4);
  dnsTruncated(Truncation::Slip);
  httpDuration(HTTPRoute::Health, 100);
  const Totals t = sum();
  // Here and below the first index is the transport, with UDP at 0; in truncated, index 1 is Slip.
  EXPECT_EQ(t.queryTypes[0][0], 0u);
  EXPECT_EQ(t.families[0][0], 0u);
  EXPECT_EQ(t.nodata[0], 0u);
  EXPECT_EQ(t.replyBytes[0], 0u);
  EXPECT_EQ(t.truncated[1], 0u);
  EXPECT_EQ(t.httpMicros[static_cast<size_t>(HTTPRoute::Health)], 0u);
}

TEST(ServingFigures, QuestionTypes) {
  struct Case {
    std::string name;
    Bytes query;
    QueryType want;
  };
  // The question's name is the compression pointer C0 0C, which points to offset 12, its own
  // position. It has to be stepped over as two bytes and not followed, or reading would never end.
  // Type 0x001C, which is 28 for AAAA, and class 1 come right after it.
  Bytes pointer = ozntest::header(1, 0, 1);
  for (const uint8_t b : {0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01})
    pointer.push_back(b);
  Bytes cut = ozntest::query("a.qova.", 28);
  cut.resize(cut.size() - 3);  // the type's second byte and the class are missing
  // A type without a slot of its own and a question that can't be read both give Other, so every
  // message has some type to be counted under. The 11 zero bytes are one short of a DNS header.
  const std::vector<Case> cases = {
      {"A", ozntest::query("a.qova.", 1), QueryType::A},
      {"AAAA", ozntest::query("a.qova.", 28), QueryType::AAAA},
      {"NS", ozntest::query("a.qova.", 2), QueryType::NS},
      {"TXT", ozntest::query("a.qova.", 16), QueryType::TXT},
      {"SOA", ozntest::query("qova.", 6), QueryType::SOA},
      {"PTR", ozntest::query("1.2.0.192.in-addr.arpa.", 12), QueryType::PTR},
      {"ANY", ozntest::query("a.qova.", 255), QueryType::ANY},
      {"DNSKEY", ozntest::query("qova.", 48), QueryType::DNSKEY},
      {"MX is other", ozntest::query("a.qova.", 15), QueryType::Other},
      {"the root name", ozntest::query(".", 1), QueryType::A},
      {"a name that is a pointer", pointer, QueryType::AAAA},
      {"no question", ozntest::header(1, 0, 0), QueryType::Other},
      {"a question cut short", cut, QueryType::Other},
      {"a header only", Bytes(11, 0), QueryType::Other},
      {"nothing", {}, QueryType::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly and without enable(), since it only reads the message.
    EXPECT_EQ(detail::queryType(c.query), c.want);
  }
}

TEST(ServingFigures, DNSOutcomes) {
  enable();
  struct Case {
    std::string name;
    Transport transport;
    Family family;
    Bytes query, reply;
    QueryType type;
    bool nodata;
    // Index of the one size slot that should grow by 1. kReplySizeSlots lies past the last slot,
    // so it matches none.
    size_t sizeSlot;  // kReplySizeSlots: no reply
  };
  const Bytes a = ozntest::query("a.qova.", 1);
  const Bytes mx = ozntest::query("a.qova.", 15);
  // NODATA needs rcode 0, no answers and no truncation mark, so the NXDOMAIN reply and the
  // truncated one don't count although both have no answers. Upper edges belong to their slot: 512
  // bytes fall in slot 3 and 513 in slot 4.
  const std::vector<Case> cases = {
      {"an answer over UDP from IPv4", Transport::UDP, Family::IPv4, a, reply(0, 1, 60),
       QueryType::A, false, 0},
      {"NODATA over TCP from IPv6", Transport::TCP, Family::IPv6, mx, reply(0, 0, 100),
       QueryType::Other, true, 1},
      {"NXDOMAIN is not NODATA", Transport::UDP, Family::IPv6, a, reply(3, 0, 512), QueryType::A,
       false, 3},
      {"a truncated reply is not NODATA", Transport::UDP, Family::IPv4, a, reply(0x0200, 0, 513),
       QueryType::A, false, 4},
      {"a large one", Transport::TCP, Family::Unknown, a, reply(0, 9, 65535), QueryType::A, false,
       8},
      {"no reply",
       Transport::UDP,
       Family::IPv4,
       Bytes(5, 0),
       {},
       QueryType::Other,
       false,
       kReplySizeSlots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Totals keep growing over the cases and over other tests in the process, so only the
    // difference around one call is checked.
    const Totals before = sum();
    // An empty reply stands for a dropped message, which takes the other call but must still count
    // a type and a family.
    if (c.reply.empty())
      dnsDropped(c.transport, DropReason::TooShort, c.query, c.family);
    else
      dnsReplied(c.transport, c.query, c.reply, c.family);
    const Totals after = sum();
    const auto ti = static_cast<size_t>(c.transport);
    // Every slot is compared, not just the expected one, so a count that lands in a second slot
    // fails too.
    for (size_t q = 0; q < kQueryTypes; ++q)
      EXPECT_EQ(after.queryTypes[ti][q] - before.queryTypes[ti][q],
                q == static_cast<size_t>(c.type) ? 1u : 0u);
    for (size_t f = 0; f < kFamilies; ++f)
      EXPECT_EQ(after.families[ti][f] - before.families[ti][f],
                f == static_cast<size_t>(c.family) ? 1u : 0u);
    EXPECT_EQ(after.nodata[ti] - before.nodata[ti], c.nodata ? 1u : 0u);
    for (size_t s = 0; s < kReplySizeSlots; ++s)
      EXPECT_EQ(after.replySizes[ti][s] - before.replySizes[ti][s], s == c.sizeSlot ? 1u : 0u);
    // The exact length is added, which is 0 for a drop.
    EXPECT_EQ(after.replyBytes[ti] - before.replyBytes[ti], c.reply.size());
  }
  // A message dropped by the listener still counts its type and family.
  const Totals before = sum();
  dnsDropped(Transport::UDP, DropReason::RateLimited, ozntest::query("a.qova.", 16), Family::IPv6);
  dnsTruncated(Truncation::TooLarge);
  dnsTruncated(Truncation::Slip);
  dnsTruncated(Truncation::Slip);
  const Totals after = sum();
  EXPECT_EQ(after.queryTypes[0][static_cast<size_t>(QueryType::TXT)] -
                before.queryTypes[0][static_cast<size_t>(QueryType::TXT)],
            1u);
  // Index 1 is IPv6.
  EXPECT_EQ(after.families[0][1] - before.families[0][1], 1u);
  // TooLarge is at index 0 and Slip at 1, and the two are counted apart.
  EXPECT_EQ(after.truncated[0] - before.truncated[0], 1u);
  EXPECT_EQ(after.truncated[1] - before.truncated[1], 2u);
}

TEST(ServingFigures, HTTPDurations) {
  enable();
  struct Case {
    uint64_t micros;
    size_t slot;
  };
  // Times are in microseconds and upper edges are inclusive: 500 is still in slot 0 and 501 is in
  // slot 1. Ten seconds fall in slot 13, and twenty go to the slot after it.
  const std::vector<Case> cases = {{0, 0},        {500, 0},       {501, 1},      {3000, 3},
                                   {1000000, 10}, {10000000, 13}, {20000000, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    const Totals before = sum();
    httpDuration(HTTPRoute::Names, c.micros);
    const Totals after = sum();
    const auto h = static_cast<size_t>(HTTPRoute::Names);
    for (size_t s = 0; s < kHTTPDurationSlots; ++s)
      EXPECT_EQ(after.httpDurations[h][s] - before.httpDurations[h][s], s == c.slot ? 1u : 0u);
    // The sum takes the exact time, so averages don't suffer from the coarse slots.
    EXPECT_EQ(after.httpMicros[h] - before.httpMicros[h], c.micros);
  }
}

// Listener state is kept with counting off, and one listener down of several makes the kind down.
TEST(ServingFigures, ListenerState) {
  // Listener state is shared by the whole process, so this holds only if no earlier test has
  // reported a DNS listener over UDP.
  EXPECT_FALSE(listenerServing(Listener::DNSUDP));  // none started yet
  listenerUp(Listener::DNSUDP);
  // Two listeners of one kind are up; after one goes down below, the other is not enough to keep
  // the kind serving.
  listenerUp(Listener::DNSUDP);
  EXPECT_TRUE(listenerServing(Listener::DNSUDP));
  EXPECT_FALSE(listenerServing(Listener::DNSTCP));
  listenerDown(Listener::DNSUDP);
  EXPECT_FALSE(listenerServing(Listener::DNSUDP));
  // The failure is reported before the success, and the later success must not hide it.
  listenerDown(Listener::HTTP);
  listenerUp(Listener::HTTP);
  EXPECT_FALSE(listenerServing(Listener::HTTP));  // one failed to start
  // Shows that the states above were kept without counting. It holds only if no earlier test in
  // the process called enable().
  EXPECT_FALSE(enabled());
}

TEST(ServingFigures, Exposed) {
  enable();
  listenerUp(Listener::DNSUDP);
  // No answers and rcode 0 make this the one NODATA reply; the next one has an answer.
  dnsReplied(Transport::UDP, ozntest::query("a.qova.", 28), reply(0, 0, 300), Family::IPv6);
  dnsReplied(Transport::UDP, ozntest::query("a.qova.", 28), reply(0, 1, 1000), Family::IPv4);
  dnsTruncated(Truncation::Slip);
  httpDuration(HTTPRoute::Resolve, 2000);
  // The hook functions are called directly here, in place of a Syncer, with times in seconds.
  metrics::peerCall({.peer = Peer::Chain, .seconds = 0.003, .answered = true});
  metrics::passEnded({.seconds = 0.0004});
  const std::string text = metrics::exposition();
  const auto s = exposedSamples(text);
  // Exposed buckets are cumulative, unlike the slots of sum(). The replies of 300 and 1000 bytes
  // give 0 up to 256, 1 up to 512 and 2 up to 1232, with a sum of 1300. The HTTP time of 2000
  // microseconds is exposed as 0.002 seconds, so it is missing at 0.001 and counted at 0.0025.
  const std::vector<std::pair<std::string, double>> want = {
      {R"(ozn_dns_queries_by_type_total{transport="udp",type="AAAA"})", 2},
      {R"(ozn_dns_queries_by_type_total{transport="tcp",type="DNSKEY"})", 0},
      {R"(ozn_dns_queries_by_type_total{transport="udp",type="other"})", 0},
      {R"(ozn_dns_queries_by_family_total{family="ipv6",transport="udp"})", 1},
      {R"(ozn_dns_queries_by_family_total{family="ipv4",transport="udp"})", 1},
      {R"(ozn_dns_queries_by_family_total{family="ipv4",transport="tcp"})", 0},
      {R"(ozn_dns_nodata_responses_total{transport="udp"})", 1},
      {R"(ozn_dns_nodata_responses_total{transport="tcp"})", 0},
      {R"(ozn_dns_truncated_total{reason="rrl_slip"})", 1},
      {R"(ozn_dns_truncated_total{reason="too_large"})", 0},
      {R"(ozn_dns_response_size_bytes_bucket{transport="udp",le="256"})", 0},
      {R"(ozn_dns_response_size_bytes_bucket{transport="udp",le="512"})", 1},
      {R"(ozn_dns_response_size_bytes_bucket{transport="udp",le="1232"})", 2},
      {R"(ozn_dns_response_size_bytes_bucket{transport="udp",le="+Inf"})", 2},
      {R"(ozn_dns_response_size_bytes_count{transport="udp"})", 2},
      {R"(ozn_dns_response_size_bytes_sum{transport="udp"})", 1300},
      {R"(ozn_dns_response_size_bytes_count{transport="tcp"})", 0},
      {R"(ozn_http_request_duration_seconds_bucket{handler="resolve",le="0.001"})", 0},
      {R"(ozn_http_request_duration_seconds_bucket{handler="resolve",le="0.0025"})", 1},
      {R"(ozn_http_request_duration_seconds_count{handler="resolve"})", 1},
      {R"(ozn_http_request_duration_seconds_sum{handler="resolve"})", 0.002},
      {R"(ozn_dns_listener_up{transport="udp"})", 1},
      {R"(ozn_dns_listener_up{transport="tcp"})", 0},
      {R"(ozn_http_listener_up)", 0},
      {R"(ozn_sync_peer_call_duration_seconds_bucket{peer="chain",le="0.0025"})", 0},
      {R"(ozn_sync_peer_call_duration_seconds_bucket{peer="chain",le="0.005"})", 1},
      {R"(ozn_sync_peer_call_duration_seconds_count{peer="hsd"})", 0},
      // A pass of a fraction of a millisecond lands in the first bucket, of a millisecond.
      {R"(ozn_sync_pass_duration_seconds_bucket{le="0.001"})", 1},
      {R"(ozn_sync_pass_duration_seconds_bucket{le="1800"})", 1},
  };
  for (const auto& [series, value] : want) {
    SCOPED_TRACE(series);
    // Checked first because at() throws on a missing key, which would end the test without naming
    // the reason.
    ASSERT_TRUE(s.contains(series));
    // Sums in seconds are fractions, so they are compared with a small rounding tolerance.
    EXPECT_DOUBLE_EQ(s.at(series), value);
  }
  // Handlers not seen have no duration series.
  EXPECT_FALSE(s.contains(R"(ozn_http_request_duration_seconds_count{handler="names"})"));
  std::set<std::string> types;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("# TYPE ")) types.insert(line.substr(7));
  for (const std::string t :
       {"ozn_dns_queries_by_type_total counter", "ozn_dns_queries_by_family_total counter",
        "ozn_dns_nodata_responses_total counter", "ozn_dns_truncated_total counter",
        "ozn_dns_response_size_bytes histogram", "ozn_http_request_duration_seconds histogram",
        "ozn_dns_listener_up gauge", "ozn_http_listener_up gauge",
        "ozn_sync_peer_call_duration_seconds histogram"})
    EXPECT_TRUE(types.contains(t)) << t;
}

}  // namespace
}  // namespace ozn::counters
