/*
 * Builds the Prometheus text afresh for each scrape from two kinds of source. Serving counters,
 * process figures and dnstap statistics are read by collectors while exposition() runs; figures of
 * sync passes and peer calls are pushed in earlier through passEnded and peerCall and wait in a
 * prometheus registry. One Figures object, made on first use by figures(), holds the registry and
 * the collectors, so the pushing and the scraping side meet there. The dnstap families appear only
 * after watchDnstap has been given a sink.
 */
#include "cmd/ozn/metrics/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/dnstap/sink.h"
#include "cmd/ozn/metrics/procstat.h"
#include "zolt/lineout.h"

#ifndef OZN_VERSION
// The same fallback stands in commandline.cpp and querylog.cpp; change them together, or
// --version, the dnstap sink and ozn_build_info would name different versions.
#define OZN_VERSION "unknown"
#endif

namespace ozn::metrics {

namespace {

namespace pm = prometheus;
using Labels = std::vector<pm::ClientMetric::Label>;

// Help texts are written as they are (the serializer escapes no backslash or line feed in them),
// so none holds either.
pm::MetricFamily family(std::string name, std::string help, pm::MetricType type) {
  // The family starts without samples. Its type must be right before the first sample is added,
  // since sample() picks the value field by it.
  pm::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void sample(pm::MetricFamily& f, Labels labels, double value) {
  pm::ClientMetric m;
  m.label = std::move(labels);
  // A ClientMetric has a field for each metric type, and the serializer reads the one that fits
  // the family's type. Whatever is not a Counter is written as a gauge here, so histograms have to
  // go through histogramSample instead.
  if (f.type == pm::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

pm::ClientMetric::Label label(std::string name, std::string_view value) {
  return {std::move(name), std::string(value)};
}

// One histogram sample from per-bucket counts (slots, the last above every bound) whose bounds
// are in units of scale (bytes: 1, microseconds: 1e-6), and the sum of what was observed.
template <size_t N>
void histogramSample(pm::MetricFamily& f, Labels labels, const std::array<uint32_t, N>& bounds,
                     double scale, const std::array<uint64_t, N + 1>& slots, double sum) {
  // The array types tie slots to bounds: N bounds need exactly N + 1 slots, and another length
  // does not compile. sum is stored as given, so the caller must already have brought it to the
  // unit that scale gives the bounds.
  pm::ClientMetric m;
  m.label = std::move(labels);
  uint64_t cumulative = 0;
  // Prometheus buckets are cumulative while the slots are separate counts. With bounds 100 and 200
  // and slots 2, 3, 1 the buckets become 2 up to 100, 5 up to 200 and 6 up to infinity, and the
  // sample count is 6. The last round, i == N, must not read bounds, which has no such element.
  for (size_t i = 0; i <= N; ++i) {
    cumulative += slots[i];
    const double bound = i < N ? bounds[i] * scale : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back({cumulative, bound});
  }
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = sum;
  f.metric.push_back(std::move(m));
}

// The rcodes a reply of this server can carry are always listed, the others once seen.
constexpr std::array<std::string_view, counters::kRcodes> kRcodeNames = {
    "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
    "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE", "RCODE11",
    "RCODE12",  "RCODE13", "RCODE14",  "RCODE15",  "BADVERS", "BADCOOKIE"};
// Slots 0 to 5, NOERROR to REFUSED, are the ones listed even at zero. The slot is the rcode's
// number only up to BADVERS, 16: BADCOOKIE is 23 in DNS but has slot 17 here. A larger kRcodes
// without a new name would leave an empty label text.
constexpr size_t kRcodesListed = 6;

// The DNS and HTTP counters of every serving thread, added up when collected.
class ServingCollector final : public pm::Collectable {
 public:
  std::vector<pm::MetricFamily> Collect() const override {
    // The DNS and HTTP counter families below are all filled from this one sum. It is no frozen
    // picture, since threads go on counting while it is made, so totals that belong together, such
    // as queries and queries by type, may differ slightly within one scrape.
    const counters::Totals t = counters::sum();
    std::vector<pm::MetricFamily> out;

    auto queries = family("ozn_dns_queries_total", "DNS messages received, by transport.",
                          pm::MetricType::Counter);
    // The index is both the transport's place in the counters and its place in the name table, so
    // the two must keep the same order.
    for (size_t i = 0; i < counters::kTransports; ++i)
      sample(queries, {label("transport", counters::kTransportNames[i])},
             static_cast<double>(t.queries[i]));
    out.push_back(std::move(queries));

    auto responses = family("ozn_dns_responses_total", "DNS replies sent, by transport and rcode.",
                            pm::MetricType::Counter);
    // A slot above the listed ones gives a sample per transport only once it has counted: a first
    // NOTAUTH over TCP adds a TCP series and leaves UDP without one.
    for (size_t i = 0; i < counters::kTransports; ++i)
      for (size_t r = 0; r < counters::kRcodes; ++r)
        if (r < kRcodesListed || t.responses[i][r] > 0)
          sample(responses,
                 {label("rcode", kRcodeNames[r]), label("transport", counters::kTransportNames[i])},
                 static_cast<double>(t.responses[i][r]));
    out.push_back(std::move(responses));

    auto dropped =
        family("ozn_dns_dropped_total", "DNS messages received and not answered, by reason.",
               pm::MetricType::Counter);
    for (size_t i = 0; i < counters::kDropReasons; ++i)
      sample(dropped, {label("reason", counters::kDropReasonNames[i])},
             static_cast<double>(t.dropped[i]));
    out.push_back(std::move(dropped));

    // Gathered over every close reason in the loop below, because the gauge of open connections is
    // worked out as opened less closed.
    uint64_t closedAll = 0;
    auto closed = family("ozn_dns_tcp_closed_total", "DNS TCP connections closed, by reason.",
                         pm::MetricType::Counter);
    for (size_t i = 0; i < counters::kTCPCloseReasons; ++i) {
      closedAll += t.tcpClosed[i];
      sample(closed, {label("reason", counters::kTCPCloseNames[i])},
             static_cast<double>(t.tcpClosed[i]));
    }
    // Blocks are read one after another while connections come and go: never below zero.
    auto open =
        family("ozn_dns_tcp_connections", "DNS TCP connections open now.", pm::MetricType::Gauge);
    // Both counts are unsigned, so the comparison has to come before the subtraction. 10 opened
    // and 7 closed give 3; 7 opened and 9 closed, possible when the closes were read later, give 0
    // instead of wrapping to a huge number.
    sample(open, {}, t.tcpOpened > closedAll ? static_cast<double>(t.tcpOpened - closedAll) : 0);
    out.push_back(std::move(open));
    out.push_back(std::move(closed));

    auto http =
        family("ozn_http_requests_total", "HTTP requests answered, by handler and status code.",
               pm::MetricType::Counter);
    for (size_t h = 0; h < counters::kHTTPRoutes; ++h)
      for (size_t s = 0; s < counters::kHTTPStatusSlots; ++s) {
        // Handler and status pairs that never occurred are skipped, which keeps the table from
        // filling the text with zeros. A series therefore starts at its first request.
        if (t.http[h][s] == 0) continue;
        // A zero in the status table marks the slot whose label is the word other instead of a
        // number.
        const unsigned status = counters::kHTTPStatuses[s];
        sample(http,
               {label("code", status ? std::to_string(status) : "other"),
                label("handler", counters::kHTTPRouteNames[h])},
               static_cast<double>(t.http[h][s]));
      }
    // Before the first counted request the family has no samples and is left out whole, so no help
    // text stands there alone.
    if (!http.metric.empty()) out.push_back(std::move(http));

    auto types = family("ozn_dns_queries_by_type_total",
                        "DNS messages received, by transport and question type (other: any "
                        "other type, or no readable question).",
                        pm::MetricType::Counter);
    // Unlike the rcodes, every transport and type pair is listed even at zero, so each series
    // exists from the first scrape and a rate over it has a starting point.
    for (size_t i = 0; i < counters::kTransports; ++i)
      for (size_t q = 0; q < counters::kQueryTypes; ++q)
        sample(types,
               {label("transport", counters::kTransportNames[i]),
                label("type", counters::kQueryTypeNames[q])},
               static_cast<double>(t.queryTypes[i][q]));
    out.push_back(std::move(types));

    auto families = family("ozn_dns_queries_by_family_total",
                           "DNS messages received, by transport and the client's address family.",
                           pm::MetricType::Counter);
    // Zeros are listed here too, one series for each pair of transport and address family.
    for (size_t i = 0; i < counters::kTransports; ++i)
      for (size_t a = 0; a < counters::kFamilies; ++a)
        sample(families,
               {label("family", counters::kFamilyNames[a]),
                label("transport", counters::kTransportNames[i])},
               static_cast<double>(t.families[i][a]));
    out.push_back(std::move(families));

    auto nodata = family("ozn_dns_nodata_responses_total",
                         "NOERROR replies with no answer record (NODATA), by transport; also "
                         "counted in ozn_dns_responses_total.",
                         pm::MetricType::Counter);
    for (size_t i = 0; i < counters::kTransports; ++i)
      sample(nodata, {label("transport", counters::kTransportNames[i])},
             static_cast<double>(t.nodata[i]));
    out.push_back(std::move(nodata));

    auto truncated = family("ozn_dns_truncated_total",
                            "UDP replies sent truncated (TC=1, the question alone), by reason: "
                            "too_large for a datagram, or rrl_slip of the rate limit.",
                            pm::MetricType::Counter);
    for (size_t i = 0; i < counters::kTruncations; ++i)
      sample(truncated, {label("reason", counters::kTruncationNames[i])},
             static_cast<double>(t.truncated[i]));
    out.push_back(std::move(truncated));

    auto sizes = family("ozn_dns_response_size_bytes",
                        "Size of the DNS replies sent, by transport.", pm::MetricType::Histogram);
    // Bounds and sum are both in bytes, hence the scale of 1.
    for (size_t i = 0; i < counters::kTransports; ++i)
      histogramSample(sizes, {label("transport", counters::kTransportNames[i])},
                      counters::kReplySizeBounds, 1, t.replySizes[i],
                      static_cast<double>(t.replyBytes[i]));
    out.push_back(std::move(sizes));

    auto durations = family("ozn_http_request_duration_seconds",
                            "HTTP requests from their complete header to the last byte of the "
                            "reply written, by handler.",
                            pm::MetricType::Histogram);
    for (size_t h = 0; h < counters::kHTTPRoutes; ++h) {
      // Added up first because an unused handler should give no histogram at all rather than a row
      // of empty buckets.
      uint64_t seen = 0;
      for (const uint64_t n : t.httpDurations[h])
        seen += n;
      if (seen == 0) continue;
      // Bounds and sum are counted in microseconds and must both be scaled, or the mean would not
      // fit the buckets: one request of 1500 microseconds adds 0.0015 to the sum in seconds.
      histogramSample(durations, {label("handler", counters::kHTTPRouteNames[h])},
                      counters::kHTTPDurationBounds, 1e-6, t.httpDurations[h],
                      static_cast<double>(t.httpMicros[h]) * 1e-6);
    }
    if (!durations.metric.empty()) out.push_back(std::move(durations));

    auto dnsUp = family("ozn_dns_listener_up",
                        "1 while every DNS listener of the transport serves, else 0 (not started "
                        "yet, failed to start, or failed since).",
                        pm::MetricType::Gauge);
    // These values are the listener states at the moment of the scrape and do not come from the
    // totals above.
    for (const auto& [transport, which] : {std::pair{"udp", counters::Listener::DNSUDP},
                                           std::pair{"tcp", counters::Listener::DNSTCP}})
      sample(dnsUp, {label("transport", transport)}, counters::listenerServing(which) ? 1 : 0);
    out.push_back(std::move(dnsUp));
    auto httpUp = family("ozn_http_listener_up",
                         "1 while the HTTP API listens, else 0 (before the first sync pass ends).",
                         pm::MetricType::Gauge);
    sample(httpUp, {}, counters::listenerServing(counters::Listener::HTTP) ? 1 : 0);
    out.push_back(std::move(httpUp));
    auto unread = family("ozn_stdout_lines_dropped_total",
                         "Lines of standard output dropped because it was not being read.",
                         pm::MetricType::Counter);
    // This count is kept by the output library for the whole process, not by the serving threads.
    sample(unread, {}, static_cast<double>(zolt::DroppedOutputLines()));
    out.push_back(std::move(unread));
    return out;
  }
};

// The standard process figures, read from /proc when collected.
class ProcessCollector final : public pm::Collectable {
 public:
  std::vector<pm::MetricFamily> Collect() const override {
    std::vector<pm::MetricFamily> out;
    const auto p = readProcessFigures();
    // When the figures cannot be read the process families are missing from this scrape; the
    // others are still served.
    if (!p) return out;
    // Wraps one unlabelled value in a family of its own and moves it into out, so the calls below
    // set the order of the output.
    const auto one = [&](std::string name, std::string help, pm::MetricType type, double v) {
      auto f = family(std::move(name), std::move(help), type);
      sample(f, {}, v);
      out.push_back(std::move(f));
    };
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        pm::MetricType::Counter, p->cpuSeconds);
    one("process_open_fds", "Number of open file descriptors.", pm::MetricType::Gauge, p->openFds);
    one("process_max_fds", "Maximum number of open file descriptors.", pm::MetricType::Gauge,
        p->maxFds);
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", pm::MetricType::Gauge,
        p->virtualBytes);
    one("process_resident_memory_bytes", "Resident memory size in bytes.", pm::MetricType::Gauge,
        p->residentBytes);
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        pm::MetricType::Gauge, p->startTimeSeconds);
    return out;
  }
};

// The dnstap sink's own counters, once there is a sink: with dnstap off the families are absent.
class DnstapCollector final : public pm::Collectable {
 public:
  // The pointer is not owned: the sink must live as long as a scrape may still read it. The
  // release store pairs with the acquire load in Collect, so a scrape that sees the pointer also
  // sees what was written to the sink before the store.
  void watch(const dnstap::Sink* sink) { sink_.store(sink, std::memory_order_release); }
  std::vector<pm::MetricFamily> Collect() const override {
    std::vector<pm::MetricFamily> out;
    // Loaded once into a local, so the null check and the stats() call use the same pointer even
    // if watch() runs in between.
    const dnstap::Sink* sink = sink_.load(std::memory_order_acquire);
    if (!sink) return out;
    // Both families come from this one result rather than from two calls.
    const dnstap::SinkStats st = sink->stats();
    auto written = family("ozn_dnstap_written_total",
                          "dnstap messages (queries and replies) handed to the reader.",
                          pm::MetricType::Counter);
    sample(written, {}, static_cast<double>(st.written));
    out.push_back(std::move(written));
    auto dropped = family("ozn_dnstap_dropped_total",
                          "dnstap messages not written: no reader connected, or the queue full "
                          "while the reader was slow.",
                          pm::MetricType::Counter);
    sample(dropped, {}, static_cast<double>(st.dropped));
    out.push_back(std::move(dropped));
    return out;
  }

 private:
  std::atomic<const dnstap::Sink*> sink_{nullptr};
};

// A pass over a few names takes milliseconds, over a million some minutes: the buckets run from
// a millisecond to the 30 minutes the service manager allows the first pass.
const pm::Histogram::BucketBoundaries kPassBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,  5,     10,   30,
                                                      60,    120,    300,   600,  1200,  1800};
// A peer call has 10 seconds at most.
const pm::Histogram::BucketBoundaries kPeerCallBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The sync pass figures and the build, kept in the library's own registry.
struct Figures {
  // Must stay the first member: members are initialised in the order they are declared, and the
  // initialisers below register with it. The references stay good because the registry owns the
  // families and they own their metrics.
  pm::Registry registry;
  pm::Counter& passes = pm::BuildCounter()
                            .Name("ozn_sync_passes_total")
                            .Help("Sync passes ended.")
                            .Register(registry)
                            .Add({});
  // The buckets are upper bounds in seconds: a pass of 45 seconds is counted from the bucket of 60
  // on, and one of more than 1800 only in the infinite one.
  pm::Histogram& duration = pm::BuildHistogram()
                                .Name("ozn_sync_pass_duration_seconds")
                                .Help("Length of the sync passes in seconds.")
                                .Register(registry)
                                .Add({}, kPassBuckets);
  pm::Gauge& lastEnd = pm::BuildGauge()
                           .Name("ozn_sync_last_pass_end_timestamp_seconds")
                           .Help(
                               "When the last sync pass ended, in seconds since the Unix epoch "
                               "(0 before the first).")
                           .Register(registry)
                           .Add({});
  pm::Family<pm::Counter>& failures =
      pm::BuildCounter()
          .Name("ozn_sync_peer_failures_total")
          .Help(
              "Peer calls that got no answer (refused, unreachable, timed out, oversized), by "
              "peer.")
          .Register(registry);
  // Slot 0 is hsd and slot 1 is chain, the order that peerCall relies on when it uses the peer's
  // number as an index. Adding both here makes the two series show 0 before the first failure.
  // Needs failures, so it must be declared after it.
  std::array<pm::Counter*, 2> peerFailures = {&failures.Add({{"peer", "hsd"}}),
                                              &failures.Add({{"peer", "chain"}})};
  pm::Family<pm::Histogram>& calls = pm::BuildHistogram()
                                         .Name("ozn_sync_peer_call_duration_seconds")
                                         .Help("Peer calls, answered or not, by peer, in seconds.")
                                         .Register(registry);
  // Same slot order as peerFailures; the two arrays are indexed with the same number and have to
  // change together.
  std::array<pm::Histogram*, 2> peerCalls = {&calls.Add({{"peer", "hsd"}}, kPeerCallBuckets),
                                             &calls.Add({{"peer", "chain"}}, kPeerCallBuckets)};
  pm::Gauge& rootOk = pm::BuildGauge()
                          .Name("ozn_sync_tree_root_ok")
                          .Help("1 when the last sync pass read the HSD tree root, else 0.")
                          .Register(registry)
                          .Add({});
  pm::Gauge& names = pm::BuildGauge()
                         .Name("ozn_cache_names")
                         .Help("Names in the cache after the last sync pass.")
                         .Register(registry)
                         .Add({});
  pm::Gauge& build = pm::BuildGauge()
                         .Name("ozn_build_info")
                         .Help("Always 1, labelled with the version of the running build.")
                         .Register(registry)
                         .Add({{"version", OZN_VERSION}});
  // These three are not part of the registry, so registry.Collect() does not reach them;
  // exposition() has to call each by itself.
  ServingCollector serving;
  ProcessCollector process;
  DnstapCollector dnstap;

  // The value carries nothing, the version label does. It is set once here and not changed later.
  Figures() { build.Set(1); }
};

// A function's static is built on the first call, and other threads calling meanwhile wait until
// it is done. Whichever of the pushing or scraping functions comes first may thus create it.
Figures& figures() {
  static Figures f;
  return f;
}

}  // namespace

void peerCall(const PeerCall& call) {
  Figures& f = figures();
  const auto peer = static_cast<size_t>(call.peer);
  // Each call is timed, answered or not, so an unanswered one counts in both the histogram and the
  // failures. One that gave up after 10.2 seconds is above the last bound and shows only in the
  // infinite bucket.
  f.peerCalls[peer]->Observe(call.seconds);
  if (!call.answered) f.peerFailures[peer]->Increment();
}

void passEnded(const PassSummary& pass) {
  // Each figure is updated by itself with no lock around them all, so a scrape in the middle may
  // show the new pass count beside the names of the pass before.
  Figures& f = figures();
  f.passes.Increment();
  f.duration.Observe(pass.seconds);
  f.lastEnd.Set(pass.endUnixSeconds);
  f.rootOk.Set(pass.treeRoot ? 1 : 0);
  f.names.Set(static_cast<double>(pass.names));
}

void watchDnstap(const dnstap::Sink* sink) {
  figures().dnstap.watch(sink);
}

std::string exposition() {
  const Figures& f = figures();
  std::vector<pm::MetricFamily> all = f.serving.Collect();
  // Families are appended and not merged, so a metric name may come from one collector only;
  // otherwise its help and type lines would appear twice. The parts are temporaries, which lets
  // their families be moved instead of copied.
  const auto append = [&all](std::vector<pm::MetricFamily> part) {
    for (auto& fam : part)
      all.push_back(std::move(fam));
  };
  append(f.registry.Collect());
  append(f.dnstap.Collect());
  append(f.process.Collect());
  return pm::TextSerializer().Serialize(all);
}

}  // namespace ozn::metrics
