// Start-up: the command line, settings, banner, the metrics listener when asked for, first sync
// pass, then the DNS listeners and the HTTP server; signals are taken by a thread of their own.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/dnsservice/server.h"
#include "cmd/ozn/http/server.h"
#include "cmd/ozn/main/commandline.h"
#include "cmd/ozn/main/querylog.h"
#include "cmd/ozn/main/signals.h"
#include "cmd/ozn/main/status.h"
#include "cmd/ozn/metrics/listener.h"
#include "cmd/ozn/metrics/metrics.h"
#include "cmd/ozn/notify/notify.h"
#include "cmd/ozn/settings/startup.h"
#include "cmd/ozn/sync/sync.h"
#include "zolt/info.h"
#include "zolt/journal.h"
#include "zolt/lineout.h"
#include "zolt/string.h"

namespace {

void writeAll(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The listening line of a server: ":PORT" as it always was when no address is set, else one line
// per address.
void printListening(const char* format, const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses)
    zolt::Println(zolt::Sprintf(format, a.c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output whose reader has gone must not end the service: a write there, like one to a
  // closed socket, then fails with EPIPE, and every writer takes that as a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  const ozn::CommandLine command = ozn::parseCommandLine(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)));
  switch (command.action) {
    case ozn::Action::Version:
      writeAll(stdout, ozn::versionText());
      return 0;
    case ozn::Action::Help:
      writeAll(stdout, ozn::usageText());
      return 0;
    case ozn::Action::Misused:
      writeAll(stderr, "ozn: unknown argument \"" + command.unknown + "\"\n" + ozn::usageText());
      return 2;
    case ozn::Action::Check:
    case ozn::Action::Serve:
      break;
  }
  const bool serve = command.action == ozn::Action::Serve;
  // Before any thread exists, so that only the signal thread takes them.
  if (serve) ozn::blockServiceSignals();
  // Fixed allocator thresholds in place of glibc's moving ones, which rise to the largest block
  // ever freed. Blocks of 128 KiB and more (a pass's alias list and answers, large HTTP requests
  // and replies) are then mapped and unmapped on their own, so resident memory follows what the
  // cache holds and what the HTTP memory budget counts; and the top of every thread's heap goes
  // back to the system past 256 KiB free, so the pass thread does not keep a pass's worth.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  zolt::Start();
  const ozn::StartupSettings startup = ozn::readStartupSettings(zolt::Env);
  // Under journald, warnings and errors carry their priority.
  zolt::SetPriorityPrefixes(zolt::StreamIsJournal(STDOUT_FILENO, startup.journalStream));
  if (!startup.problem.empty()) {
    zolt::Println(startup.problem, zolt::Priority::Error);
    return 2;
  }
  const ozn::Settings& settings = startup.settings;
  // Opt-in DNS standards; the cookie secret is parsed here, once, and never printed.
  std::string problem;
  const auto answers = ozn::makeAnswerOptions(startup.standards, problem);
  if (!answers) {
    zolt::Println(problem, zolt::Priority::Error);
    return 2;
  }
  if (!serve) {
    for (const auto& line : ozn::bannerLines(settings))
      zolt::Println(line);
    zolt::Println("ozn: every setting is good (nothing was started)");
    return 0;
  }
  ozn::NameCache cache(ozn::listedSize);
  for (const auto& line : ozn::bannerLines(settings))
    zolt::Println(line);

  // Opt-in, and up before the first pass so that a long first pass can be watched.
  if (!startup.metricsListen.empty()) {
    if (auto err = ozn::startMetricsServer(startup.metricsListen, startup.httpLimits))
      zolt::Println(
          zolt::Sprintf("WARNING: metrics server failed to start: %s", err->Error().c_str()),
          zolt::Priority::Warning);
    else
      printListening("Metrics listening on %s", startup.metricsListen);
  }

  // Opt-in; open before the first pass, so that the reader is found by the time DNS serves.
  const std::unique_ptr<ozn::dnstap::Sink> dnstap = ozn::openQueryLog(startup.dnstapSocket);
  if (dnstap) ozn::metrics::watchDnstap(dnstap.get());

  // Nothing is served before the cache has had its first fill.
  ozn::Syncer syncer(settings, cache);
  syncer.setCallHook(ozn::metrics::peerCall);
  ozn::StatusReporter status;
  syncer.setPassHook([&status](const ozn::PassSummary& pass) {
    ozn::metrics::passEnded(pass);
    status.passEnded(pass.names, pass.treeRoot);
  });
  // A signal that came before this is taken now: a SIGHUP asks for a pass after the first.
  if (auto err = ozn::startSignalThread({[&syncer] { syncer.requestPass(); }, ozn::stopService}))
    zolt::Println(zolt::Sprintf("WARNING: %s", err->Error().c_str()), zolt::Priority::Warning);
  (void)ozn::notifyStatus("running the first sync pass");
  syncer.syncCache();
  syncer.startPeriodic(startup.checkInterval);

  for (const std::string& address : startup.dnsListen) {
    if (auto err = ozn::startDNSServer(address, cache, startup.dnsLimits, *answers, dnstap.get()))
      zolt::Println(zolt::Sprintf("WARNING: DNS server failed to start: %s", err->Error().c_str()),
                    zolt::Priority::Warning);
  }
  status.dnsStarted();
  // After the DNS listeners, so a stop looks at the query log's queue once they are done.
  const ozn::drain::Membership dnstapStop =
      dnstap ? ozn::flushQueryLogOnStop(*dnstap) : ozn::drain::Membership();

  printListening("HTTP API listening on %s", startup.httpListen);
  zolt::ErrorPtr err;
  if (auto server = ozn::HTTPServer::listen(
          startup.httpListen, ozn::apiHandler(cache, settings.mode), 0, err, startup.httpLimits)) {
    ozn::counters::listenerUp(ozn::counters::Listener::HTTP);
    // Listening: connections queue from here on, so the manager may send clients.
    if (auto notifyErr = ozn::notifyReady())
      zolt::Println(zolt::Sprintf("WARNING: %s", notifyErr->Error().c_str()),
                    zolt::Priority::Warning);
    err = server->run();
  }
  ozn::counters::listenerDown(ozn::counters::Listener::HTTP);
  zolt::Println(zolt::Sprintf("HTTP server stopped: %s", zolt::ErrorText(err).c_str()),
                zolt::Priority::Error);
  // The DNS and sync threads still read the cache: leave without running destructors, once the
  // lines above are out (or a moment has passed, should nobody read them).
  zolt::FlushOutput();
  std::_Exit(1);
}
