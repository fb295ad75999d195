#include "cmd/ozn/main/status.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/main/signals.h"
#include "cmd/ozn/net/drain.h"
#include "cmd/ozn/net/listen.h"
#include "cmd/ozn/notify/notify.h"
#include "zolt/clock.h"
#include "zolt/lineout.h"
#include "zolt/string.h"

namespace ozn {

void StatusReporter::passEnded(size_t names, bool treeRoot) {
  const std::lock_guard lock(mu_);
  passed_ = true;
  names_ = names;
  treeRoot_ = treeRoot;
  sendLocked();
}

void StatusReporter::dnsStarted() {
  const std::lock_guard lock(mu_);
  dnsStarted_ = true;
  // A DNS listener that is down is told at once, not at the next pass.
  if (passed_ && (!counters::listenerServing(counters::Listener::DNSUDP) ||
                  !counters::listenerServing(counters::Listener::DNSTCP)))
    sendLocked();
}

void StatusReporter::sendLocked() {
  const std::string text =
      dnsStarted_
          ? serviceStatus(names_, treeRoot_, counters::listenerServing(counters::Listener::DNSUDP),
                          counters::listenerServing(counters::Listener::DNSTCP))
          : passStatus(names_, treeRoot_);
  (void)notifyStatus(text);
}

void stopService(int signo) {
  zolt::PrintlnStamped(zolt::Sprintf("Stopping on %s: replies in flight have up to %d s",
                                     signo == SIGINT ? "SIGINT" : "SIGTERM",
                                     static_cast<int>(kStopBound.count())));
  (void)notifyStopping();
  (void)drain::stopAll(std::chrono::steady_clock::now() + kStopBound);
  // The serving threads still read the cache: leave without running destructors, once the
  // lines above are out (or a moment has passed, should nobody read them).
  zolt::FlushOutput();
  std::_Exit(0);
}

}  // namespace ozn
