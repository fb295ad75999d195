/*
 * Accounts for the memory that older tree states keep beyond the current tree. States form a
 * linked list under the tracker's mutex: share appends at the newest end and chargeLocked adds
 * dropped bytes there. A state that goes measures with CountFrees what its tree frees, then retire
 * hands the difference to its older neighbour and unlinks it.
 */
#include "cmd/ozn/cache/pinned.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace ozn {

namespace {

thread_local CountFrees* innermost = nullptr;

}  // namespace

CountFrees::CountFrees(int64_t& into) : into_(into), outer_(innermost) {
  innermost = this;
}

CountFrees::~CountFrees() {
  // The running counts form a stack, so they must end in reverse order and on the thread that
  // began them.
  innermost = outer_;
}

void CountFrees::freeing(const void* block) noexcept {
  if (!innermost) return;
  const auto bytes = static_cast<int64_t>(blockBytes(block));
  for (CountFrees* c = innermost; c; c = c->outer_)
    c->into_ += bytes;
}

size_t blockBytes(const void* block) noexcept {
  return ::malloc_usable_size(const_cast<void*>(block));
}

CacheState::CacheState(std::shared_ptr<StateTracker> tracker, NameTree::Ref tree, uint64_t version,
                       uint64_t serial)
    : tracker_(std::move(tracker)), tree_(std::move(tree)), version_(version), serial_(serial) {}

CacheState::~CacheState() {
  int64_t freed = 0;
  {
    const CountFrees count(freed);
    tree_ = NameTree::Ref();
  }
  tracker_->retire(this, freed);
}

uint64_t CacheState::pinnedBytes() const {
  const std::lock_guard<std::mutex> lock(tracker_->mu_);
  return static_cast<uint64_t>(std::max<int64_t>(own_, 0));
}

std::shared_ptr<PinWatch> CacheState::watch(
    const std::function<std::shared_ptr<PinWatch>()>& make) const {
  const std::lock_guard<std::mutex> lock(tracker_->mu_);
  if (!watch_) {
    watch_ = make();
    StateTracker::tell(*this);
  }
  return watch_;
}

std::shared_ptr<const CacheState> StateTracker::share(const NameTree& tree, uint64_t version) {
  const std::lock_guard<std::mutex> lock(mu_);
  // The newest state may have lost its last holder without having reached retire yet. The lock
  // then gives null, and a second state of the same version is appended after it.
  if (newest_ && newest_->version_ == version)
    if (auto same = newestShared_.lock()) return same;
  auto s = std::make_shared<CacheState>(shared_from_this(), tree.share(), version, ++serials_);
  CacheState* raw = s.get();
  raw->older_ = newest_;
  if (newest_) newest_->newer_ = raw;
  newest_ = raw;
  newestShared_ = s;
  live_.fetch_add(1, std::memory_order_release);
  return s;
}

void StateTracker::chargeLocked(int64_t bytes) {
  if (!newest_ || bytes == 0) return;
  newest_->own_ += bytes;
  tell(*newest_);
}

void StateTracker::retire(CacheState* s, int64_t freed) {
  const std::lock_guard<std::mutex> lock(mu_);
  // What it charged and did not free is kept by the next older state too (or, with none left,
  // by an answer's own reference to a record, whose bytes are then let go here).
  if (s->older_) {
    // A state charged 300 bytes that freed 100 hands on 200. If it freed more than it was charged,
    // the difference is negative and lowers the older figure.
    s->older_->own_ += s->own_ - freed;
    tell(*s->older_);
    s->older_->newer_ = s->newer_;
  }
  if (s->newer_) {
    s->newer_->older_ = s->older_;
  } else {
    newest_ = s->older_;
  }
  s->own_ = 0;
  if (s->watch_) s->watch_->pinned(0);
  live_.fetch_sub(1, std::memory_order_release);
}

void StateTracker::tell(const CacheState& s) {
  if (s.watch_) s.watch_->pinned(static_cast<uint64_t>(std::max<int64_t>(s.own_, 0)));
}

}  // namespace ozn
