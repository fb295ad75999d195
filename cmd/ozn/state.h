#pragma once
// Process-wide shared state: the name record, the name cache and the lock that guards it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ozn {

// One second-level name's data, as the sources gave it. Immutable once stored in the cache.
struct NameRecord {
  std::string Name;  // the bare label, equal to its cache key
  std::vector<std::string> A;
  std::vector<std::string> AAAA;
  std::vector<std::string> TXT;
  std::vector<std::string> NS;
};

// Records are shared: a reader may keep one after the cache has replaced it.
using RecordPtr = std::shared_ptr<const NameRecord>;

struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The name cache and the last tree root, reachable only through a read or write hold of the
// reader-writer lock that guards them (cacheLock), so a hold's scope shows where the lock ends.
class NameCache {
 public:
  using Map = std::unordered_map<std::string, RecordPtr, LabelHash, std::equal_to<>>;

  class ReadHold {
   public:
    // The record under label (byte-exact), or null. The pointer lives as long as the record is
    // referenced; copy the RecordPtr from get() to keep it past the hold.
    const NameRecord* find(std::string_view label) const {
      auto it = c_->cache_.find(label);
      return it == c_->cache_.end() ? nullptr : it->second.get();
    }
    RecordPtr get(std::string_view label) const {
      auto it = c_->cache_.find(label);
      return it == c_->cache_.end() ? nullptr : it->second;
    }
    size_t size() const { return c_->cache_.size(); }
    const std::string& lastRoot() const { return c_->lastRoot_; }
    const Map& entries() const { return c_->cache_; }

   private:
    friend class NameCache;
    explicit ReadHold(const NameCache* c) : lock_(c->cacheLock_), c_(c) {}
    std::shared_lock<std::shared_mutex> lock_;
    const NameCache* c_;
  };

  class WriteHold {
   public:
    // Inserts the record under its Name, replacing any entry there. Entries are never removed.
    void store(RecordPtr rec) {
      std::string key = rec->Name;
      c_->cache_.insert_or_assign(std::move(key), std::move(rec));
    }
    void setLastRoot(std::string root) { c_->lastRoot_ = std::move(root); }

   private:
    friend class NameCache;
    explicit WriteHold(NameCache* c) : lock_(c->cacheLock_), c_(c) {}
    std::unique_lock<std::shared_mutex> lock_;
    NameCache* c_;
  };

  // Shared hold: take it once per lookup or scan and drop it before writing to the network.
  ReadHold read() const { return ReadHold(this); }
  // Exclusive hold: the sync pass takes it for one store (or the root update) at a time.
  WriteHold write() { return WriteHold(this); }

 private:
  mutable std::shared_mutex cacheLock_;
  Map cache_;
  std::string lastRoot_;
};

}  // namespace ozn
