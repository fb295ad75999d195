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
  } catch (const std::exception&) {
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

namespace {

template <size_t N>
void addAll(std::array<uint64_t, N>& to, const std::array<Cell, N>& from) {
  for (size_t i = 0; i < N; ++i)
    to[i] += from[i].get();
}

template <size_t N, size_t M>
void addAll(std::array<std::array<uint64_t, M>, N>& to,
            const std::array<std::array<Cell, M>, N>& from) {
  for (size_t i = 0; i < N; ++i)
    addAll(to[i], from[i]);
}

// Listener state: started and failed listeners of each kind.
std::array<std::atomic<int>, kListeners> gUp{};
std::array<std::atomic<int>, kListeners> gDown{};

}  // namespace

namespace detail {

QueryType queryType(std::span<const uint8_t> m) noexcept {
  // Header, then a question count of at least one, then the first question's name and type.
  if (m.size() < 12 || (m[4] == 0 && m[5] == 0)) return QueryType::Other;
  size_t at = 12;
  while (at < m.size() && m[at] != 0) {
    if ((m[at] & 0xC0) == 0xC0) {  // a pointer ends the name
      ++at;
      break;
    }
    at += 1 + m[at];
  }
  ++at;  // the root label's zero, or the pointer's second byte
  if (at + 2 > m.size()) return QueryType::Other;
  switch (static_cast<unsigned>(m[at]) << 8 | m[at + 1]) {
    case 1:
      return QueryType::A;
    case 28:
      return QueryType::AAAA;
    case 2:
      return QueryType::NS;
    case 16:
      return QueryType::TXT;
    case 6:
      return QueryType::SOA;
    case 12:
      return QueryType::PTR;
    case 255:
      return QueryType::ANY;
    case 48:
      return QueryType::DNSKEY;
    default:
      return QueryType::Other;
  }
}

}  // namespace detail

void listenerUp(Listener l) noexcept {
  gUp[static_cast<size_t>(l)].fetch_add(1, std::memory_order_relaxed);
}

void listenerDown(Listener l) noexcept {
  gDown[static_cast<size_t>(l)].fetch_add(1, std::memory_order_relaxed);
}

bool listenerServing(Listener l) noexcept {
  const auto i = static_cast<size_t>(l);
  return gUp[i].load(std::memory_order_relaxed) > 0 &&
         gDown[i].load(std::memory_order_relaxed) == 0;
}

Totals sum() {
  Totals t;
  Blocks& b = blocks();
  const std::lock_guard lock(b.mu);
  for (const auto& block : b.all) {
    addAll(t.queryTypes, block->queryTypes);
    addAll(t.families, block->families);
    addAll(t.nodata, block->nodata);
    addAll(t.replySizes, block->replySizes);
    addAll(t.replyBytes, block->replyBytes);
    addAll(t.truncated, block->truncated);
    addAll(t.httpDurations, block->httpDurations);
    addAll(t.httpMicros, block->httpMicros);
    for (size_t i = 0; i < kTransports; ++i) {
      t.queries[i] += block->queries[i].get();
      for (size_t r = 0; r < kRcodes; ++r)
        t.responses[i][r] += block->responses[i][r].get();
    }
    for (size_t i = 0; i < kDropReasons; ++i)
      t.dropped[i] += block->dropped[i].get();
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
