#include "cmd/ozn/main/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace ozn {

namespace {

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
    sigaddset(&set, s);
  return set;
}

void takeSignals(const SignalActions& actions) {
  const sigset_t set = serviceSignals();
  bool stopping = false;
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    switch (signo) {
      case SIGHUP:
        if (!stopping && actions.reload) actions.reload();
        break;
      case SIGINT:
      case SIGTERM:
        if (stopping) std::_Exit(128 + signo);
        stopping = true;
        try {
          std::thread([&actions, signo] { actions.stop(signo); }).detach();
        } catch (const std::exception&) {
          actions.stop(signo);  // no thread: stop here, without a way to cut it short
        }
        break;
      default:
        break;  // SIGUSR1, SIGUSR2: mean nothing here
    }
  }
}

}  // namespace

void blockServiceSignals() {
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

zolt::ErrorPtr startSignalThread(SignalActions actions) {
  try {
    // The actions live as long as the thread, which is the rest of the process.
    std::thread([a = std::move(actions)] {
      try {
        takeSignals(a);
      } catch (...) {
        // Nothing crosses the thread boundary; the signals stay blocked and pending.
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to take them: the calling thread lets them through again, so they keep their
    // default actions rather than going unheard.
    const sigset_t set = serviceSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return zolt::E("signals.start", "start the signal thread", zolt::TextError(e.what()));
  }
  return nullptr;
}

}  // namespace ozn
