#pragma once
// Cache synchronisation: one pass over both peers, and the periodic task that repeats it.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/settings/settings.h"
#include "cmd/ozn/sync/httpclient.h"
#include "cmd/ozn/sync/pass.h"

namespace ozn {

// The names loaded when the chain daemon yields no aliases, in lookup order.
inline constexpr std::array<std::string_view, 18> kKnownNames = {
    "vorlane", "quelby",  "tonsk",   "belvix",  "ferumel", "explorer",
    "testnet", "builder", "develop", "miners",  "relayer", "gateway",
    "monitor", "network", "storage", "support", "trade",   "trading"};

class Syncer {
 public:
  // Talks to the peers through the process's libcurl client.
  Syncer(const Settings& settings, NameCache& cache);
  // Talks to the peers through http (tests inject canned or local peers here).
  Syncer(const Settings& settings, NameCache& cache, std::shared_ptr<HTTPTransport> http);
  // Stops the periodic task (if started) after its current pass and waits for it.
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // One pass; never fails: a peer failure becomes missing data.
  void syncCache();
  // Starts the periodic task: pause, pass, repeat, for the life of the process. Only the first
  // call starts it.
  void startPeriodic(long intervalSeconds);
  // Called at the end of every pass, on the thread that ran it. Set it before the first pass.
  void setPassHook(PassHook hook) { passHook_ = std::move(hook); }
  // Called after every peer call, on the thread that made it. Set it before the first pass.
  void setCallHook(PeerCallHook hook) { callHook_ = std::move(hook); }
  // Asks the periodic task for a pass now, from any thread: it ends its pause at once, or, while
  // a pass runs (the first one included), runs one more right after it. Requests that come
  // before that pass begins are one request; passes never overlap.
  void requestPass();

 private:
  void runPeriodic(std::stop_token stop, long intervalSeconds);
  // The pass itself: everything it allocates in passing is freed by the time it returns.
  PassSummary runPass();

  const Settings& settings_;
  NameCache& cache_;
  std::shared_ptr<HTTPTransport> http_;
  PassHook passHook_;
  PeerCallHook callHook_;
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  bool passRequested_ = false;  // guarded by waitMu_
  std::jthread periodic_;       // last member: joined before the others go
};

}  // namespace ozn
