#pragma once
// Process-wide shared state: the name cache, its indexes and the lock that guards them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/ozn/cache/hugepages.h"
#include "cmd/ozn/cache/nametree.h"
#include "cmd/ozn/cache/pinned.h"
#include "cmd/ozn/cache/record.h"
#include "cmd/ozn/cache/spreadlock.h"
#include "zolt/string.h"

namespace ozn {

inline size_t labelHash(std::string_view s) noexcept {
  return std::hash<std::string_view>{}(s);
}

// How a label table keys its records: by the label's exact bytes, or by the label with its ASCII
// letters lower-cased (a key given to find must then be lower case already).
struct ExactLabelKey {
  static size_t hash(std::string_view name) { return labelHash(name); }
  static bool same(std::string_view stored, std::string_view key) noexcept { return stored == key; }
};
struct FoldedLabelKey {
  static size_t hash(std::string_view name) { return labelHash(zolt::LowerASCII(name)); }
  static bool same(std::string_view stored, std::string_view key) noexcept {
    return zolt::EqualFoldASCII(stored, key);
  }
};

// Open addressing over records by label: one 8-byte word a slot, the record's address with the
// top 16 bits of its label's hash above it (user-space addresses leave those bits clear), linear
// probing, never more than half full, never shrunk. A lookup reads one slot and, when the hash
// bits agree, the record; a miss mostly reads slots alone. It points at records, owning none.
template <class Key>
class BasicLabelTable {
 public:
  const Record* find(std::string_view label, size_t hash) const noexcept {
    if (slots_.empty()) return nullptr;
    const uint64_t tag = tagOf(hash);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint64_t w = slots_[i];
      if (w == 0) return nullptr;
      if ((w & ~kAddressMask) == tag && Key::same(recordOf(w)->name(), label)) return recordOf(w);
    }
  }
  // Makes room for one more label; the only step that can fail.
  void reserveOne() {
    if ((used_ + 1) * 2 <= slots_.size()) return;
    decltype(slots_) grown(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const size_t mask = grown.size() - 1;
    for (const uint64_t w : slots_) {
      if (w == 0) continue;
      size_t i = Key::hash(recordOf(w)->name()) & mask;
      while (grown[i] != 0)
        i = (i + 1) & mask;
      grown[i] = w;
    }
    slots_ = std::move(grown);
    mask_ = mask;
  }
  // Points the slot of rec's key at rec; returns the record that was there, or null. Needs
  // reserveOne first.
  const Record* put(const Record* rec, size_t hash) noexcept {
    const std::string_view label = rec->name();
    const uint64_t tag = tagOf(hash);
    size_t i = hash & mask_;
    for (; slots_[i] != 0; i = (i + 1) & mask_) {
      const uint64_t w = slots_[i];
      if ((w & ~kAddressMask) == tag && Key::same(recordOf(w)->name(), label)) {
        slots_[i] = wordOf(rec, hash);
        return recordOf(w);
      }
    }
    slots_[i] = wordOf(rec, hash);
    ++used_;
    return nullptr;
  }
  size_t size() const noexcept { return used_; }
  template <class F>
  void forEach(F&& f) const {
    for (const uint64_t w : slots_)
      if (w != 0) f(*recordOf(w));
  }

 private:
  static constexpr uint64_t kAddressMask = (uint64_t{1} << 48) - 1;
  static uint64_t tagOf(size_t hash) noexcept {
    return static_cast<uint64_t>(hash) & ~kAddressMask;
  }
  static const Record* recordOf(uint64_t w) noexcept {
    return reinterpret_cast<const Record*>(w & kAddressMask);
  }
  static uint64_t wordOf(const Record* r, size_t hash) noexcept {
    return reinterpret_cast<uintptr_t>(r) | tagOf(hash);
  }

  // Every query reads one slot, at random: on huge pages at a million names.
  std::vector<uint64_t, HugePageAllocator<uint64_t>> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};
using LabelTable = BasicLabelTable<ExactLabelKey>;

// The reverse index: each distinct A entry text of the stored records to the records that list
// it. One 16-byte slot per text (open addressing, never more than half full): a text that one
// record lists points at that record and where the text sits in its block; a text that several
// list points at a set of them. Adding or dropping one record's entries costs a hash probe per
// entry, however many other records list the same text. A record listing a text twice is one
// holder; a walk of its A list gives both entries.
class AddressIndex {
 public:
  AddressIndex() = default;
  AddressIndex(const AddressIndex&) = delete;
  AddressIndex& operator=(const AddressIndex&) = delete;
  ~AddressIndex();

  // Room for `texts` more distinct texts; the one step of a store that may fail.
  void reserve(size_t texts);
  // Makes rec a holder of each of its A texts, in place of old where old holds it.
  void link(const Record& rec, const Record* old) noexcept;
  // Drops rec as holder of each of its A texts that it still holds.
  void unlink(const Record& rec) noexcept;

  // Calls f(const Record&) once for every A entry equal to text of every holder, in no fixed
  // order.
  template <class F>
  void forEachHolder(std::string_view text, F&& f) const {
    const size_t i = findSlot(text, hashOf(text));
    if (i == kNone) return;
    const Slot& s = slots_[i];
    if (!(s.word & kSetBit)) {
      callPerEntry(*recordOf(s.word), text, f);
      return;
    }
    for (const Record* r : setOf(s.word)->members)
      if (r) callPerEntry(*r, text, f);
  }

 private:
  // Holders of one text that several records list: open addressing over their addresses.
  struct HolderSet {
    std::string key;
    std::vector<const Record*> members;  // null: free; never more than half full
    size_t used = 0;

    size_t find(const Record* r) const noexcept;
    void insert(const Record* r);
    bool erase(const Record* r) noexcept;
    const Record* any() const noexcept;
  };
  struct Slot {
    uint64_t word = 0;  // 0: free; a Record*, or a HolderSet* with kSetBit
    uint32_t hash = 0;
    uint32_t offset = 0;  // a single holder's text, from the start of its block
  };
  static constexpr uint64_t kSetBit = 1;
  static constexpr size_t kNone = ~size_t{0};

  static uint32_t hashOf(std::string_view text) noexcept {
    return static_cast<uint32_t>(labelHash(text));
  }
  static const Record* recordOf(uint64_t w) noexcept { return reinterpret_cast<const Record*>(w); }
  static HolderSet* setOf(uint64_t w) noexcept {
    return reinterpret_cast<HolderSet*>(w & ~kSetBit);
  }
  template <class F>
  static void callPerEntry(const Record& r, std::string_view text, F& f) {
    for (const std::string_view a : r.A())
      if (a == text) f(r);
  }
  std::string_view keyOf(const Slot& s) const noexcept;
  size_t findSlot(std::string_view text, uint32_t hash) const noexcept;
  void linkOne(std::string_view text, uint32_t offset, const Record& rec,
               const Record* old) noexcept;
  void unlinkOne(std::string_view text, const Record& rec) noexcept;
  void eraseSlot(size_t i) noexcept;

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

// Every record in name order, the number of them and the last tree root, as they were under one
// shared hold; it costs a few references to take and keeps that state for as long as it lives,
// whatever is stored meanwhile. What that costs once stores have replaced records is counted
// with the state (pinned.h). A view made empty (default) holds nothing.
class NamesView {
 public:
  size_t size() const noexcept { return size_; }
  const std::string& lastRoot() const noexcept { return lastRoot_; }
  // The listedSize of every record in the view, summed.
  uint64_t listedBytes() const noexcept {
    return state_ ? NameTree::listedBytes(state_->tree()) : 0;
  }
  // Walks the records in ascending byte order of their names.
  NameTree::Cursor cursor() const {
    return state_ ? NameTree::Cursor(state_->tree()) : NameTree::Cursor(NameTree::Ref());
  }
  // The state it keeps, shared with the views taken while the tree stayed the same; null for an
  // empty view.
  const CacheState* state() const noexcept { return state_.get(); }

 private:
  friend class NameCache;
  std::shared_ptr<const CacheState> state_;
  size_t size_ = 0;
  std::string lastRoot_;
};

// The name cache and the last tree root, reachable only through a read or write hold of the
// reader-writer lock that guards them (cacheLock), so a hold's scope shows where the lock ends.
// The records are owned by a persistent tree in name order, from which a reader takes a view;
// beside it, under the same lock, the label table finds one record by its name and the reverse
// index finds the records that list an A entry text, without a scan. A third table keys the
// labels holding an upper-case ASCII letter by their lower-cased text, each key to the first such
// label in byte order; it is empty while every label is lower case, as chain names are.
class NameCache {
 public:
  // listedSize gives each stored record's listed size (see ListedSize); without one the sizes
  // are 0.
  explicit NameCache(ListedSize listedSize = nullptr) noexcept : listedSize_(listedSize) {}
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;

  class ReadHold {
   public:
    // The record under label (byte-exact), or null. The pointer lives as long as the hold;
    // take a RecordPtr from get() to keep the record past it.
    const Record* find(std::string_view label) const noexcept {
      return c_->labels_.find(label, labelHash(label));
    }
    RecordPtr get(std::string_view label) const noexcept { return RecordPtr::share(find(label)); }
    // The record under label as DNS compares names (RFC 4343): by exact text first; failing
    // that, of the labels equal to it without regard to ASCII letter case, the one first in byte
    // order; else null. As cheap as find() when the exact text is stored.
    const Record* findAnyCase(std::string_view label) const noexcept {
      if (const Record* r = find(label)) return r;
      return c_->findFolded(label);
    }
    size_t size() const noexcept { return c_->labels_.size(); }
    const std::string& lastRoot() const noexcept { return c_->lastRoot_; }
    // The whole cache as it is now, to read after the hold is gone.
    NamesView view() const {
      NamesView v;
      v.state_ = c_->states_->share(c_->tree_, c_->version_);
      v.size_ = c_->tree_.size();
      v.lastRoot_ = c_->lastRoot_;
      return v;
    }

    // Calls f(const Record&) for every stored record, in no fixed order.
    template <class F>
    void forEachRecord(F&& f) const {
      c_->labels_.forEach(f);
    }
    // Calls f(const Record&) once for every entry of every cached record's A list that equals
    // text byte for byte (a record listing it twice is called twice), in no fixed order. The
    // same as walking every record's A list, without the walk.
    template <class F>
    void forEachAHolder(std::string_view text, F&& f) const {
      c_->reverse_.forEachHolder(text, f);
    }

   private:
    friend class NameCache;
    explicit ReadHold(const NameCache* c) : lock_(c->cacheLock_), c_(c) {}
    SharedSpreadHold lock_;
    const NameCache* c_;
  };

  class WriteHold {
   public:
    // Inserts the record under its name, replacing any entry there. Entries are never removed.
    void store(RecordPtr rec) { c_->storeLocked(std::move(rec)); }
    void store(const NameRecord& rec) { c_->storeLocked(c_->makeRecord(rec)); }
    void setLastRoot(std::string root) { c_->lastRoot_ = std::move(root); }

   private:
    friend class NameCache;
    explicit WriteHold(NameCache* c) : lock_(c->cacheLock_), c_(c) {}
    UniqueSpreadHold lock_;
    NameCache* c_;
  };

  // The block of rec with this cache's listed size, made without any hold.
  RecordPtr makeRecord(const NameRecord& rec) const { return ozn::makeRecord(rec, listedSize_); }

  // Shared hold: take it once per lookup or scan and drop it before writing to the network.
  ReadHold read() const { return ReadHold(this); }
  // Exclusive hold: the sync pass takes it for one store (or the root update) at a time.
  WriteHold write() { return WriteHold(this); }

 private:
  void storeLocked(RecordPtr rec);
  const Record* findFolded(std::string_view label) const noexcept;

  const ListedSize listedSize_;
  mutable SpreadLock cacheLock_;
  NameTree tree_;         // owns the records
  uint64_t version_ = 0;  // stores so far: views taken at one version share their state
  const std::shared_ptr<StateTracker> states_ = std::make_shared<StateTracker>();
  LabelTable labels_;
  BasicLabelTable<FoldedLabelKey> folds_;
  AddressIndex reverse_;
  std::string lastRoot_;
};

}  // namespace ozn
