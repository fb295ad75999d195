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

void HeldMemory::Pin::set(uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mu_);
  const uint64_t before = bytes_.exchange(bytes, std::memory_order_relaxed);
  if (before == bytes) return;
  for (HeldMemory* b : budgets_)
    b->pinChanged(before, bytes);
}

void HeldMemory::pinChanged(uint64_t before, uint64_t after) {
  if (after < before) {
    total_.fetch_sub(before - after, std::memory_order_relaxed);
    return;
  }
  const size_t total =
      total_.fetch_add(after - before, std::memory_order_relaxed) + (after - before);
  if (total > budget_ + leaving_.load(std::memory_order_relaxed)) shed();
}

HeldMemory::PinEntry* HeldMemory::entryOf(const Pin* p) {
  for (PinEntry& e : pins_)
    if (e.pin == p) return &e;
  return nullptr;
}

void HeldMemory::attach(Holder& h, std::shared_ptr<Pin> pin) {
  if (!pin || h.pin_ == pin) return;
  detach(h);
  bool over = false;
  {
    const std::lock_guard<std::mutex> pinLock(pin->mu_);
    const std::lock_guard<std::mutex> lock(mu_);
    if (!h.joined_) return;
    PinEntry* e = entryOf(pin.get());
    if (!e) {
      try {
        pins_.reserve(pins_.size() + 1);
        pin->budgets_.push_back(this);
        pins_.push_back(PinEntry{pin.get()});
      } catch (const std::exception&) {
        std::erase(pin->budgets_, this);
        return;  // no memory to count it with: it goes uncounted, as before pins were
      }
      e = &pins_.back();
      const size_t bytes = pin->bytes();
      const size_t total = total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
      over = total > budget_ + leaving_.load(std::memory_order_relaxed);
    }
    if (e->asked) {
      // A newcomer keeps it alive after all: it is no longer on its way out, and is chosen again
      // (with the newcomer) should the budget still be full.
      e->asked = false;
      leaving_.fetch_sub(e->askedFor, std::memory_order_relaxed);
      e->askedFor = 0;
      over = total_.load(std::memory_order_relaxed) >
             budget_ + leaving_.load(std::memory_order_relaxed);
    }
    ++e->holders;
    h.pin_ = std::move(pin);
  }
  if (over) shed();
}

void HeldMemory::detach(Holder& h) {
  // Only h's own thread changes h.pin_; this copy keeps the pin past the locks.
  const std::shared_ptr<Pin> pin = h.pin_;
  if (!pin) return;
  const std::lock_guard<std::mutex> pinLock(pin->mu_);
  const std::lock_guard<std::mutex> lock(mu_);
  detachLocked(h);
}

void HeldMemory::detachLocked(Holder& h) {
  Pin* p = h.pin_.get();
  if (PinEntry* e = entryOf(p); e && --e->holders == 0) {
    total_.fetch_sub(p->bytes(), std::memory_order_relaxed);
    if (e->asked) leaving_.fetch_sub(e->askedFor, std::memory_order_relaxed);
    pins_.erase(pins_.begin() + (e - pins_.data()));
    std::erase(p->budgets_, this);
  }
  h.pin_.reset();
}

void HeldMemory::leave(Holder& h) {
  detach(h);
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
  const std::lock_guard<std::mutex> lock(mu_);
  // A connection on its own, or a pin with every connection that keeps it: closing one of
  // those alone frees nothing of the pin.
  struct Candidate {
    size_t weight = 0;
    uint64_t age = UINT64_MAX;  // a connection without a pin counts as the youngest
    Holder* holder = nullptr;
    PinEntry* pin = nullptr;
  };
  std::vector<Candidate> candidates;
  std::vector<size_t> pinWeight;
  try {
    candidates.reserve(64 + pins_.size());
    pinWeight.assign(pins_.size(), 0);
  } catch (const std::exception&) {
    return;  // no memory to choose with: the next call tries again
  }
  size_t leaving = 0;
  for (size_t i = 0; i < pins_.size(); ++i) {
    if (pins_[i].asked)
      leaving += pins_[i].askedFor;
    else
      pinWeight[i] = pins_[i].pin->bytes();
  }
  for (Holder* h = first_; h; h = h->next_) {
    const size_t held = h->held_.load(std::memory_order_relaxed);
    if (h->asked_.load(std::memory_order_relaxed)) {
      leaving += held;
      continue;
    }
    if (h->pin_) {
      if (PinEntry* e = entryOf(h->pin_.get()); e && !e->asked) {
        pinWeight[static_cast<size_t>(e - pins_.data())] += held;
        continue;
      }
    }
    if (held == 0) continue;
    try {
      candidates.push_back(Candidate{held, UINT64_MAX, h, nullptr});
    } catch (const std::exception&) {
      break;  // choose among those listed so far
    }
  }
  for (size_t i = 0; i < pins_.size(); ++i) {
    if (pins_[i].asked || pinWeight[i] == 0) continue;
    try {
      candidates.push_back(Candidate{pinWeight[i], pins_[i].pin->age(), nullptr, &pins_[i]});
    } catch (const std::exception&) {
      break;
    }
  }
  size_t staying = total_.load(std::memory_order_relaxed);
  staying = staying > leaving ? staying - leaving : 0;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.age < b.age;
  });
  for (const Candidate& c : candidates) {
    if (staying <= budget_) break;
    if (c.pin) {
      for (Holder* h = first_; h; h = h->next_)
        if (h->pin_.get() == c.pin->pin) ask(*h);
      c.pin->asked = true;
      c.pin->askedFor = c.pin->pin->bytes();
      leaving_.fetch_add(c.pin->askedFor, std::memory_order_relaxed);
    } else {
      ask(*c.holder);
    }
    staying -= std::min(staying, c.weight);
  }
}

}  // namespace ozn
