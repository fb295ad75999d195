#include "cmd/ozn/sync/sync.h"

#include <malloc.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/ozn/metrics/metrics.h"
#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/hsd.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {

namespace {

// Times every peer call and counts those that got no answer; the chain daemon is told apart by
// its one request.
class PeerFailureCount final : public HTTPTransport {
 public:
  explicit PeerFailureCount(std::shared_ptr<HTTPTransport> inner) : inner_(std::move(inner)) {}
  HTTPResult post(const HTTPPost& request) override {
    const auto started = std::chrono::steady_clock::now();
    HTTPResult res = inner_->post(request);
    const metrics::Peer peer =
        request.body == kAliasRequestBody ? metrics::Peer::Chain : metrics::Peer::Hsd;
    metrics::peerCallEnded(
        peer, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!res.response) metrics::peerFailure(peer);
    return res;
  }

 private:
  std::shared_ptr<HTTPTransport> inner_;
};

}  // namespace

Syncer::Syncer(const Settings& settings, NameCache& cache)
    : Syncer(settings, cache, std::shared_ptr<HTTPTransport>(newCurlTransport())) {}

Syncer::Syncer(const Settings& settings, NameCache& cache, std::shared_ptr<HTTPTransport> http)
    : settings_(settings),
      cache_(cache),
      http_(std::make_shared<PeerFailureCount>(std::move(http))) {}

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

Syncer::PassSummary Syncer::runPass() {
  const auto started = std::chrono::steady_clock::now();
  const HsdPeer hsd{settings_.hsdURL, settings_.hsdKey};
  const std::string root = getTreeRoot(*http_, hsd);
  ChainAliasList aliases = getChainAliases(*http_, settings_.daemonURL);

  std::vector<std::string> names;
  std::map<std::string, const ChainAlias*> aliasMap;  // also the set of taken names
  if (!aliases.empty()) {
    for (const ChainAlias& alias : aliases) {
      std::string hnsName = alias.Name;
      const auto fields = parseAliasComment(alias.Comment);
      if (auto it = fields.find("hns"); it != fields.end() && !it->second.empty()) {
        std::string label = zolt::TrimSuffix(it->second, ".qova");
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

  zolt::Println(zolt::Sprintf("[%s] Syncing %d names (%d with dns=, %d in aliasMap)",
                              zolt::LocalTimeOfDay().c_str(), static_cast<int>(names.size()),
                              dnsCount, static_cast<int>(aliasMap.size())));

  for (const std::string& name : names) {
    if (auto rec = getNameRecords(*http_, hsd, name)) {
      // The block is built before the exclusive hold, which then covers the store alone.
      RecordPtr stored = makeRecord(*rec);
      cache_.write().store(std::move(stored));
      continue;
    }
    const auto it = aliasMap.find(name);
    if (it == aliasMap.end() || !zolt::Contains(it->second->Comment, "dns=")) continue;
    auto rec = ParseDNSFromComment(it->second->Comment);
    if (!rec) continue;
    rec->Name = name;
    if (rec->TXT.empty()) rec->TXT.push_back(it->second->Comment);
    RecordPtr stored = makeRecord(*rec);
    cache_.write().store(std::move(stored));
  }

  cache_.write().setLastRoot(root);
  const size_t count = cache_.read().size();
  zolt::Println(zolt::Sprintf("[%s] Cache: %d names loaded", zolt::LocalTimeOfDay().c_str(),
                              static_cast<int>(count)));
  metrics::passEnded({
      .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      .endUnixSeconds =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count(),
      .treeRoot = !root.empty(),
      .names = count,
  });
  return {count, !root.empty()};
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
    } catch (...) {
      // A pass must never end the task; the next pass starts afresh.
    }
  }
}

}  // namespace ozn
