#pragma once
// What views of the cache keep alive once stores have moved on. A view keeps the tree as it was
// when taken (nametree.h); views taken while the tree stays the same share one state. When a store
// drops a node or a record that states still hold, its bytes are charged to the newest live state:
// that one holds it (it holds everything the tree held when it was taken, and nothing newer can),
// and no newer state shares it. When a state goes, what it charged and did not free itself (the
// bytes an older state holds too) passes to the next older live state, which holds it as well. So
// each state carries exactly the bytes it keeps that no newer state shares, and together they
// carry every byte the views keep beyond the current tree. A record that an answer keeps by its
// own reference while it is replaced is the one exception: charged to the newest state, and freed
// by the answer, its bytes stay counted until that state and the older ones have gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "cmd/ozn/cache/nametree.h"

namespace ozn {

// Told how many bytes a state keeps that no newer state shares, whenever that changes.
class PinWatch {
 public:
  virtual ~PinWatch() = default;
  // Called with the states' lock held: it must not take views, nor let a state go.
  virtual void pinned(uint64_t bytes) noexcept = 0;
};

class StateTracker;

// One state of the tree that views share.
class CacheState {
 public:
  CacheState(std::shared_ptr<StateTracker> tracker, NameTree::Ref tree, uint64_t version,
             uint64_t serial);
  // Releases the tree (freeing what only it kept) and hands the bytes it charged and did not free
  // to the next older state.
  ~CacheState();
  CacheState(const CacheState&) = delete;
  CacheState& operator=(const CacheState&) = delete;

  const NameTree::Ref& tree() const noexcept { return tree_; }
  // Its place in the order states were taken in: a smaller serial is an older state.
  uint64_t serial() const noexcept { return serial_; }
  // The bytes it keeps that no newer state shares (never below 0).
  uint64_t pinnedBytes() const;
  // The watch of this state, made by make the first time one is asked for; told the current
  // figure at once.
  std::shared_ptr<PinWatch> watch(const std::function<std::shared_ptr<PinWatch>()>& make) const;

 private:
  friend class StateTracker;

  const std::shared_ptr<StateTracker> tracker_;
  NameTree::Ref tree_;
  const uint64_t version_;
  const uint64_t serial_;
  // Guarded by the tracker's lock. Charges and hand-overs may meet in either order as two states
  // go at once, so the figure is signed; it is never below 0 once both are done.
  int64_t own_ = 0;
  CacheState* older_ = nullptr;
  CacheState* newer_ = nullptr;
  mutable std::shared_ptr<PinWatch> watch_;
};

// The live states of one cache, oldest to newest, under one lock.
class StateTracker : public std::enable_shared_from_this<StateTracker> {
 public:
  // The state a view taken now shares: the newest one when the tree has not changed since it was
  // taken (version as the cache counts its stores), else a new one. Called under a read hold of
  // the cache, so no store runs meanwhile.
  std::shared_ptr<const CacheState> share(const NameTree& tree, uint64_t version);
  // Some state is alive (or on its way out): stores must then charge what they drop.
  bool live() const noexcept { return live_.load(std::memory_order_acquire) > 0; }
  // The lock a store holds while it drops what states may hold, and charges it.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  // Charges bytes a store dropped to the newest state; with lock() held.
  void chargeLocked(int64_t bytes);

 private:
  friend class CacheState;
  // s has released its tree, freeing freed of the bytes it kept: the rest passes to the next
  // older state, and s leaves the list.
  void retire(CacheState* s, int64_t freed);
  static void tell(const CacheState& s);

  std::mutex mu_;
  std::atomic<size_t> live_{0};
  CacheState* newest_ = nullptr;
  std::weak_ptr<const CacheState> newestShared_;
  uint64_t serials_ = 0;
};

// Counts into `into`, on this thread and while it lives, the bytes of nodes and records that are
// freed (counts nest: each running one sees them): a state going measures what it freed itself
// with one.
class CountFrees {
 public:
  explicit CountFrees(int64_t& into);
  ~CountFrees();
  CountFrees(const CountFrees&) = delete;
  CountFrees& operator=(const CountFrees&) = delete;
  // block (a node or a record) is about to be freed: its bytes count when counts run on this
  // thread.
  static void freeing(const void* block) noexcept;

 private:
  int64_t& into_;
  CountFrees* const outer_;
};

// The bytes the allocator gave a block of the tree (a node or a record), as charged and freed.
size_t blockBytes(const void* block) noexcept;

}  // namespace ozn
