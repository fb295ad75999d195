#pragma once
// Process-wide shared state: the name record, the name cache and the lock that guards it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/ozn/spreadlock.h"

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
// Beside the entries it keeps, under the same lock, the reverse index of every A entry text to
// the records that list it, so an address's holders are found without a scan.
class NameCache {
  // Open addressing over the records by label (hash and pointer side by side, linear probing,
  // never more than half full, never shrunk): a lookup reads one slot and the record, where the
  // node-based map walks a bucket and two nodes first. Slots point at the records the map owns.
  class Slots {
   public:
    const NameRecord* find(std::string_view label) const noexcept {
      if (slots_.empty()) return nullptr;
      const size_t h = LabelHash{}(label);
      for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (!s.rec) return nullptr;
        if (s.hash == h && s.rec->Name == label) return s.rec;
      }
    }
    // Makes room for one more label; the only step that can fail.
    void reserveOne();
    // Points label's slot at rec, taking a free slot for a new label. Needs reserveOne first.
    void put(const NameRecord* rec) noexcept;

   private:
    struct Slot {
      size_t hash = 0;
      const NameRecord* rec = nullptr;  // null: free
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
  };

 public:
  using Map = std::unordered_map<std::string, RecordPtr, LabelHash, std::equal_to<>>;

  class ReadHold {
   public:
    // The record under label (byte-exact), or null. The pointer lives as long as the record is
    // referenced; copy the RecordPtr from get() to keep it past the hold.
    const NameRecord* find(std::string_view label) const { return c_->slots_.find(label); }
    RecordPtr get(std::string_view label) const {
      auto it = c_->cache_.find(label);
      return it == c_->cache_.end() ? nullptr : it->second;
    }
    size_t size() const { return c_->cache_.size(); }
    const std::string& lastRoot() const { return c_->lastRoot_; }
    const Map& entries() const { return c_->cache_; }

    // Calls f(const NameRecord&) once for every entry of every cached record's A list that equals
    // text byte for byte (a record listing it twice is called twice), in no fixed order. The
    // same as walking entries() and each A list, without the walk.
    template <class F>
    void forEachAHolder(std::string_view text, F&& f) const {
      const auto [first, last] = c_->reverse_.equal_range(text);
      for (auto it = first; it != last; ++it)
        f(*it->second);
    }

   private:
    friend class NameCache;
    explicit ReadHold(const NameCache* c) : lock_(c->cacheLock_), c_(c) {}
    SharedSpreadHold lock_;
    const NameCache* c_;
  };

  class WriteHold {
   public:
    // Inserts the record under its Name, replacing any entry there. Entries are never removed.
    void store(RecordPtr rec) { c_->storeLocked(std::move(rec)); }
    void setLastRoot(std::string root) { c_->lastRoot_ = std::move(root); }

   private:
    friend class NameCache;
    explicit WriteHold(NameCache* c) : lock_(c->cacheLock_), c_(c) {}
    UniqueSpreadHold lock_;
    NameCache* c_;
  };

  // Shared hold: take it once per lookup or scan and drop it before writing to the network.
  ReadHold read() const { return ReadHold(this); }
  // Exclusive hold: the sync pass takes it for one store (or the root update) at a time.
  WriteHold write() { return WriteHold(this); }

 private:
  // Each key views an A entry of the very record it maps to, so a record's keys live exactly
  // as long as its index entries.
  using Reverse =
      std::unordered_multimap<std::string_view, const NameRecord*, LabelHash, std::equal_to<>>;

  void storeLocked(RecordPtr rec);
  void indexRecord(const NameRecord& rec);
  void unindexRecord(const NameRecord& rec) noexcept;

  mutable SpreadLock cacheLock_;
  Map cache_;
  Slots slots_;
  Reverse reverse_;
  std::string lastRoot_;
};

}  // namespace ozn
