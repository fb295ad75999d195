#include "cmd/ozn/sync/sync.h"

#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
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

// The names of one pass, each once, in the order first given, with the alias that first gave
// it (the aliasMap): for each an entry of 8 bytes, and a slot in a table over them. A name is
// its alias's own, read in the alias list, or a label of its own (from a comment's hns field, or
// a built-in name) kept in one block of bytes; so the names of a long listing cost a few bytes
// each beside the list.
class PassNames {
 public:
  static constexpr uint32_t kNoAlias = UINT32_MAX;

  explicit PassNames(const ChainAliasList& aliases) : aliases_(aliases) {}

  // Adds name unless it is there already; alias is the list's index of the alias that gives it
  // (kNoAlias for none), own that name is that alias's own name.
  void add(std::string_view name, uint32_t alias, bool own) {
    if (entries_.size() * 2 + 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = labelHash(name) & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask)
      if (this->name(slots_[i] - 1) == name) return;
    Entry e{alias, 0};
    if (!own) {
      e.label = static_cast<uint32_t>(labels_.size()) + 1;
      std::array<uint8_t, 10> len{};
      const uint8_t* end = packed::writeLength(len.data(), name.size());
      labels_.append(reinterpret_cast<const char*>(len.data()),
                     static_cast<size_t>(end - len.data()));
      labels_.append(name);
    }
    entries_.push_back(e);
    slots_[i] = static_cast<uint32_t>(entries_.size());
  }

  size_t size() const { return entries_.size(); }
  std::string_view name(size_t i) const {
    const Entry& e = entries_[i];
    if (e.label == 0) return aliases_[e.alias].Name;
    const auto* p = reinterpret_cast<const uint8_t*>(labels_.data()) + e.label - 1;
    return packed::readText(p);
  }
  uint32_t alias(size_t i) const { return entries_[i].alias; }

 private:
  struct Entry {
    uint32_t alias;  // kNoAlias: none
    uint32_t label;  // 0: the alias's own name; else 1 + where its label starts in labels_
  };

  void grow() {
    std::vector<uint32_t> grown(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const size_t mask = grown.size() - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
      size_t i = labelHash(name(e)) & mask;
      while (grown[i] != 0)
        i = (i + 1) & mask;
      grown[i] = static_cast<uint32_t>(e + 1);
    }
    slots_ = std::move(grown);
  }

  const ChainAliasList& aliases_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // 1 + an entry's index; 0: free
  std::string labels_;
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
  const ChainAliasList aliases = getChainAliases(chainHTTP, settings_.daemonURL);

  PassNames names(aliases);
  size_t aliasMapSize = 0;
  if (!aliases.empty()) {
    for (size_t i = 0; i < aliases.size(); ++i) {
      const ChainAliasView alias = aliases[i];
      // A field hns= can only be there when its text is (a repaired byte never makes it).
      if (zolt::Contains(alias.Comment, "hns=")) {
        if (auto hns = commentField(alias.Comment, "hns"); hns && !hns->empty()) {
          const std::string label = zolt::TrimSuffix(*hns, kZoneSuffix);
          if (!label.empty()) {
            names.add(label, static_cast<uint32_t>(i), false);
            continue;
          }
        }
      }
      names.add(alias.Name, static_cast<uint32_t>(i), true);
    }
    aliasMapSize = names.size();
  } else {
    for (const std::string_view known : kKnownNames)
      names.add(known, PassNames::kNoAlias, false);
  }

  int dnsCount = 0;
  for (const ChainAliasView alias : aliases)
    if (zolt::Contains(alias.Comment, "dns=")) ++dnsCount;

  zolt::PrintlnStamped(zolt::Sprintf("Syncing %d names (%d with dns=, %d in aliasMap)",
                                     static_cast<int>(names.size()), dnsCount,
                                     static_cast<int>(aliasMapSize)));

  for (size_t n = 0; n < names.size(); ++n) {
    const std::string_view name = names.name(n);
    if (auto rec = getNameRecords(hsdHTTP, hsd, name)) {
      // The block is built before the exclusive hold, which then covers the store alone.
      RecordPtr stored = cache_.makeRecord(*rec);
      cache_.write().store(std::move(stored));
      continue;
    }
    if (names.alias(n) == PassNames::kNoAlias) continue;
    const std::string_view comment = aliases[names.alias(n)].Comment;
    if (!zolt::Contains(comment, "dns=")) continue;
    auto rec = ParseDNSFromComment(comment);
    if (!rec) continue;
    rec->Name = std::string(name);
    if (rec->TXT.empty()) rec->TXT.emplace_back(comment);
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
