#include "cmd/ozn/sync/sync.h"

#include <malloc.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/hsd.h"
#include "cmd/ozn/zone/name.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {

namespace {

// Reports every call to one peer through the call hook, when there is one.
class ReportedCalls final : public HTTPTransport {
 public:
  ReportedCalls(HTTPTransport& inner, Peer peer, const PeerCallHook& hook)
      : inner_(inner), peer_(peer), hook_(hook) {}
  HTTPResult post(const HTTPPost& request) override {
    if (!hook_) return inner_.post(request);
    const auto started = std::chrono::steady_clock::now();
    HTTPResult res = inner_.post(request);
    hook_({.peer = peer_,
           .seconds =
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
           .answered = res.response.has_value()});
    return res;
  }

 private:
  HTTPTransport& inner_;
  const Peer peer_;
  const PeerCallHook& hook_;
};

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Syncer::Syncer(const Settings& settings, NameCache& cache)
    : Syncer(settings, cache, std::shared_ptr<HTTPTransport>(newCurlTransport())) {}

Syncer::Syncer(const Settings& settings, NameCache& cache, std::shared_ptr<HTTPTransport> http)
    : settings_(settings), cache_(cache), http_(std::move(http)) {}

Syncer::~Syncer() {
  if (periodic_.joinable()) {
    periodic_.request_stop();
    wake_.notify_all();
    periodic_.join();
  }
}

void Syncer::syncCache() {
  const PassSummary summary = runPass();
  // A pass frees as much as it allocates (the alias list, answers, replaced records); hand the
  // freed pages back, once the last of it is gone, so resident memory tracks the cache rather
  // than the busiest pass.
  ::malloc_trim(0);
  if (passHook_) passHook_(summary);
}

PassSummary Syncer::runPass() {
  const auto started = std::chrono::steady_clock::now();
  ReportedCalls hsdHTTP(*http_, Peer::Hsd, callHook_);
  ReportedCalls chainHTTP(*http_, Peer::Chain, callHook_);
  const HsdPeer hsd{settings_.hsdURL, settings_.hsdKey};
  const std::string root = getTreeRoot(hsdHTTP, hsd);
  ChainAliasList aliases = getChainAliases(chainHTTP, settings_.daemonURL);

  std::vector<std::string> names;
  std::map<std::string, const ChainAlias*> aliasMap;  // also the set of taken names
  if (!aliases.empty()) {
    for (const ChainAlias& alias : aliases) {
      std::string hnsName = alias.Name;
      const auto fields = parseAliasComment(alias.Comment);
      if (auto it = fields.find("hns"); it != fields.end() && !it->second.empty()) {
        std::string label = zolt::TrimSuffix(it->second, kZoneSuffix);
        if (!label.empty()) hnsName = std::move(label);
      }
      if (aliasMap.contains(hnsName)) continue;
      aliasMap.emplace(hnsName, &alias);
      names.push_back(std::move(hnsName));
    }
  } else {
    names.assign(kKnownNames.begin(), kKnownNames.end());
  }

  int dnsCount = 0;
  for (const ChainAlias& alias : aliases)
    if (zolt::Contains(alias.Comment, "dns=")) ++dnsCount;

  zolt::PrintlnStamped(zolt::Sprintf("Syncing %d names (%d with dns=, %d in aliasMap)",
                                     static_cast<int>(names.size()), dnsCount,
                                     static_cast<int>(aliasMap.size())));

  for (const std::string& name : names) {
    if (auto rec = getNameRecords(hsdHTTP, hsd, name)) {
      // The block is built before the exclusive hold, which then covers the store alone.
      RecordPtr stored = cache_.makeRecord(*rec);
      cache_.write().store(std::move(stored));
      continue;
    }
    const auto it = aliasMap.find(name);
    if (it == aliasMap.end() || !zolt::Contains(it->second->Comment, "dns=")) continue;
    auto rec = ParseDNSFromComment(it->second->Comment);
    if (!rec) continue;
    rec->Name = name;
    if (rec->TXT.empty()) rec->TXT.push_back(it->second->Comment);
    RecordPtr stored = cache_.makeRecord(*rec);
    cache_.write().store(std::move(stored));
  }

  cache_.write().setLastRoot(root);
  const size_t count = cache_.read().size();
  zolt::PrintlnStamped(zolt::Sprintf("Cache: %d names loaded", static_cast<int>(count)));
  return {
      .names = count,
      .treeRoot = !root.empty(),
      .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      .endUnixSeconds = unixNow(),
  };
}

void Syncer::startPeriodic(long intervalSeconds) {
  if (periodic_.joinable()) return;
  periodic_ = std::jthread(
      [this, intervalSeconds](std::stop_token stop) { runPeriodic(stop, intervalSeconds); });
}

void Syncer::requestPass() {
  {
    const std::lock_guard<std::mutex> lock(waitMu_);
    passRequested_ = true;
  }
  wake_.notify_all();
}

void Syncer::runPeriodic(std::stop_token stop, long intervalSeconds) {
  const auto pause = std::chrono::seconds(intervalSeconds > 0 ? intervalSeconds : 15);
  while (!stop.stop_requested()) {
    {
      // The pause ends early for a requested pass, or for a stop (never in the service itself).
      std::unique_lock<std::mutex> lock(waitMu_);
      wake_.wait_for(lock, stop, pause, [this] { return passRequested_; });
      passRequested_ = false;
    }
    if (stop.stop_requested()) break;
    try {
      syncCache();
    } catch (...) {  // the periodic thread's root
      // A pass must never end the task; the next pass starts afresh.
    }
  }
}

}  // namespace ozn
