// Start-up: settings, banner, the metrics listener when asked for, first sync pass, then the DNS
// listeners and the HTTP server.

#include <malloc.h>

#include <csignal>
#include <cstdlib>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/dnsservice/server.h"
#include "cmd/ozn/http/server.h"
#include "cmd/ozn/metrics/listener.h"
#include "cmd/ozn/metrics/metrics.h"
#include "cmd/ozn/notify/notify.h"
#include "cmd/ozn/settings/settings.h"
#include "cmd/ozn/sync/sync.h"
#include "zolt/info.h"
#include "zolt/string.h"

int main() {
  // Standard output whose reader has gone must not end the service: a write there, like one to a
  // closed socket, then fails with EPIPE, and every writer takes that as a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // Fixed allocator thresholds in place of glibc's moving ones, which rise to the largest block
  // ever freed. Blocks of 128 KiB and more (a pass's alias list and answers, large HTTP requests
  // and replies) are then mapped and unmapped on their own, so resident memory follows what the
  // cache holds and what the HTTP memory budget counts; and the top of every thread's heap goes
  // back to the system past 256 KiB free, so the pass thread does not keep a pass's worth.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  zolt::Start();
  const ozn::Settings settings = ozn::readSettings();
  const auto interval = ozn::checkIntervalSeconds(settings.checkSec);
  if (!interval) {
    zolt::Println(
        zolt::Sprintf("ozn: CHECK_INTERVAL must be a positive whole number of seconds, got \"%s\"",
                      settings.checkSec.c_str()));
    return 2;
  }
  std::string problem;
  const auto dnsLimits = ozn::readDnsLimits(zolt::Env, problem);
  const auto httpLimits = dnsLimits ? ozn::readHTTPLimits(zolt::Env, problem) : std::nullopt;
  if (!dnsLimits || !httpLimits) {
    zolt::Println(problem);
    return 2;
  }
  // Opt-in DNS standards; the cookie secret is parsed here, once, and never printed.
  const auto standards = ozn::readDNSStandards(zolt::Env, problem);
  const auto answers = standards ? ozn::makeAnswerOptions(*standards, problem) : std::nullopt;
  if (!answers) {
    zolt::Println(problem);
    return 2;
  }
  ozn::NameCache cache(ozn::listedSize);
  for (const auto& line : ozn::bannerLines(settings))
    zolt::Println(line);

  // Opt-in, and up before the first pass so that a long first pass can be watched.
  if (!settings.metricsPort.empty()) {
    if (auto err = ozn::startMetricsServer(":" + settings.metricsPort))
      zolt::Println(
          zolt::Sprintf("WARNING: metrics server failed to start: %s", err->Error().c_str()));
    else
      zolt::Println(zolt::Sprintf("Metrics listening on :%s", settings.metricsPort.c_str()));
  }

  // Nothing is served before the cache has had its first fill.
  ozn::Syncer syncer(settings, cache);
  syncer.setCallHook(ozn::metrics::peerCall);
  syncer.setPassHook([](const ozn::PassSummary& pass) {
    ozn::metrics::passEnded(pass);
    (void)ozn::notifyStatus(ozn::passStatus(pass.names, pass.treeRoot));
  });
  (void)ozn::notifyStatus("running the first sync pass");
  syncer.syncCache();
  syncer.startPeriodic(*interval);

  if (auto err = ozn::startDNSServer(":" + settings.dnsPort, cache, *dnsLimits, *answers)) {
    zolt::Println(zolt::Sprintf("WARNING: DNS server failed to start: %s", err->Error().c_str()));
  }

  zolt::Println(zolt::Sprintf("HTTP API listening on :%s", settings.httpPort.c_str()));
  zolt::ErrorPtr err;
  if (auto server = ozn::HTTPServer::listen(
          ":" + settings.httpPort, ozn::apiHandler(cache, settings.mode), 0, err, *httpLimits)) {
    // Listening: connections queue from here on, so the manager may send clients.
    if (auto notifyErr = ozn::notifyReady())
      zolt::Println(zolt::Sprintf("WARNING: %s", notifyErr->Error().c_str()));
    err = server->run();
  }
  zolt::Println(zolt::Sprintf("HTTP server stopped: %s", zolt::ErrorText(err).c_str()));
  // The DNS and sync threads still read the cache: leave without running destructors.
  std::_Exit(1);
}
