#include "cmd/ozn/counters/counters.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace ozn::counters {

namespace {

// Every block ever made, and those whose thread has ended, ready for the next thread. A block is
// never freed: its counts stay in the sum, and a thread taking it over counts on from them.
struct Blocks {
  std::mutex mu;
  std::vector<std::unique_ptr<detail::Block>> all;
  std::vector<detail::Block*> free;
};

Blocks& blocks() {
  // Never destroyed: threads still running at exit may give their block back.
  alignas(Blocks) static unsigned char storage[sizeof(Blocks)];
  static Blocks* const b = ::new (storage) Blocks();
  return *b;
}

// Gives the thread's block back when the thread ends.
struct Release {
  detail::Block* block = nullptr;
  ~Release() {
    if (!block) return;
    detail::tBlock = nullptr;
    Blocks& b = blocks();
    const std::lock_guard lock(b.mu);
    b.free.push_back(block);
  }
};

}  // namespace

namespace detail {

Block* claimBlock() noexcept {
  try {
    thread_local Release release;
    Blocks& b = blocks();
    Block* got = nullptr;
    {
      const std::lock_guard lock(b.mu);
      if (!b.free.empty()) {
        got = b.free.back();
        b.free.pop_back();
      } else {
        b.all.reserve(b.all.size() + 1);
        b.all.push_back(std::make_unique<Block>());
        got = b.all.back().get();
      }
    }
    release.block = got;
    tBlock = got;
    return got;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace detail

void enable() noexcept {
  detail::gOn.store(true, std::memory_order_relaxed);
}

bool enabled() noexcept {
  return detail::gOn.load(std::memory_order_relaxed);
}

Totals sum() {
  Totals t;
  Blocks& b = blocks();
  const std::lock_guard lock(b.mu);
  for (const auto& block : b.all) {
    for (size_t i = 0; i < kTransports; ++i) {
      t.queries[i] += block->queries[i].get();
      for (size_t r = 0; r < kRcodes; ++r)
        t.responses[i][r] += block->responses[i][r].get();
    }
    for (size_t i = 0; i < kDropReasons; ++i)
      t.dropped[i] += block->dropped[i].get();
    t.truncated += block->truncated.get();
    t.tcpOpened += block->tcpOpened.get();
    for (size_t i = 0; i < kTCPCloseReasons; ++i)
      t.tcpClosed[i] += block->tcpClosed[i].get();
    for (size_t h = 0; h < kHTTPRoutes; ++h)
      for (size_t s = 0; s < kHTTPStatusSlots; ++s)
        t.http[h][s] += block->http[h][s].get();
  }
  return t;
}

}  // namespace ozn::counters
