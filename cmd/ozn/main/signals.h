#pragma once
// The signals the service answers: taken by one thread of its own with sigwait, never by a
// handler, so what they start runs as ordinary code.

#include <chrono>
#include <functional>

#include "zolt/error.h"

namespace ozn {

// How long a stop gives replies in flight and open DNS TCP connections.
inline constexpr std::chrono::seconds kStopBound{5};

// Blocks SIGHUP, SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 in the calling thread. Called first in main,
// before any thread exists: every thread inherits the mask, so only the signal thread takes them.
void blockServiceSignals();

struct SignalActions {
  // SIGHUP, on the signal thread; returns at once.
  std::function<void()> reload;
  // The first SIGTERM or SIGINT (its number), on a thread of its own, so a second one is still
  // taken meanwhile; it ends the process.
  std::function<void(int signo)> stop;
};

// Starts the signal thread for the rest of the process: SIGHUP calls reload (also while a stop
// runs: then nothing), the first SIGTERM or SIGINT calls stop, a second one ends the process at
// once with status 128 + its number, SIGUSR1 and SIGUSR2 do nothing. Call after
// blockServiceSignals; a signal that came before is taken now. Returns the reason when the
// thread could not be started; the calling thread then unblocks the signals, which keep their
// default actions.
zolt::ErrorPtr startSignalThread(SignalActions actions);

}  // namespace ozn
