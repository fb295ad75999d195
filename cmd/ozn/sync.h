#pragma once
// Cache synchronisation: one pass over both peers, and the periodic task that repeats it.

#include "cmd/ozn/settings.h"
#include "cmd/ozn/state.h"

namespace ozn {

class Syncer {
 public:
  Syncer(const Settings& settings, NameCache& cache);
  // One pass; never fails: a peer failure becomes missing data.
  void syncCache();
  // Starts the periodic task: pause, pass, repeat, for the life of the process.
  void startPeriodic(long intervalSeconds);

 private:
  const Settings& settings_;
  NameCache& cache_;
};

}  // namespace ozn
