#include "cmd/ozn/http/heldmemory.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace ozn {

void HeldMemory::join(Holder& h) {
  std::lock_guard<std::mutex> lock(mu_);
  h.joined_ = true;
  h.prev_ = nullptr;
  h.next_ = first_;
  if (first_) first_->prev_ = &h;
  first_ = &h;
}

void HeldMemory::leave(Holder& h) {
  set(h, 0);
  std::lock_guard<std::mutex> lock(mu_);
  if (!h.joined_) return;
  h.joined_ = false;
  if (h.asked_.load(std::memory_order_relaxed))
    leaving_.fetch_sub(h.askedFor_, std::memory_order_relaxed);
  if (h.prev_)
    h.prev_->next_ = h.next_;
  else
    first_ = h.next_;
  if (h.next_) h.next_->prev_ = h.prev_;
  h.prev_ = h.next_ = nullptr;
}

bool HeldMemory::set(Holder& h, size_t bytes) {
  const size_t before = h.held_.exchange(bytes, std::memory_order_relaxed);
  if (bytes < before) {
    total_.fetch_sub(before - bytes, std::memory_order_relaxed);
  } else if (bytes > before) {
    const size_t total =
        total_.fetch_add(bytes - before, std::memory_order_relaxed) + bytes - before;
    if (total > budget_ + leaving_.load(std::memory_order_relaxed)) {
      shed();
    } else if (total > budget_ && bytes > budget_ / kLargeShare) {
      // The budget is full until those asked to close have gone: a large holder may not grow
      // into their room meanwhile, a small one (a new client) may.
      std::lock_guard<std::mutex> lock(mu_);
      ask(h);
    }
  }
  return !h.asked_.load(std::memory_order_relaxed);
}

void HeldMemory::ask(Holder& h) {
  if (h.asked_.load(std::memory_order_relaxed) || !h.joined_) return;
  const size_t held = h.held_.load(std::memory_order_relaxed);
  h.asked_.store(true, std::memory_order_relaxed);
  h.askedFor_ = held;
  leaving_.fetch_add(held, std::memory_order_relaxed);
  h.askToClose();
}

void HeldMemory::shed() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t leaving = 0;
  std::vector<std::pair<size_t, Holder*>> candidates;
  try {
    candidates.reserve(64);
  } catch (const std::exception&) {
    return;  // no memory to choose with: the next call tries again
  }
  for (Holder* h = first_; h; h = h->next_) {
    const size_t held = h->held_.load(std::memory_order_relaxed);
    if (h->asked_.load(std::memory_order_relaxed))
      leaving += held;
    else if (held > 0)
      try {
        candidates.emplace_back(held, h);
      } catch (const std::exception&) {
        break;  // choose among those listed so far
      }
  }
  size_t staying = total_.load(std::memory_order_relaxed);
  staying = staying > leaving ? staying - leaving : 0;
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [held, h] : candidates) {
    if (staying <= budget_) break;
    ask(*h);
    staying -= std::min(staying, held);
  }
}

}  // namespace ozn
