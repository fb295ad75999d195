#include "cmd/ozn/dnssec/sigcache.h"

#include <sys/mman.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>

namespace ozn::dnssec {

namespace {

constexpr size_t kValueWords = (kRRSIGSize + 7) / 8;
static_assert(kRRSIGSize % 8 == 0, "an RRSIG fills whole words");

template <class T>
std::atomic_ref<T> at(T& v) {
  return std::atomic_ref<T>(v);
}

// One wait for a set a writer holds: a spin at first, then the core for others, in case the
// writer's thread was preempted mid-store.
void backOff(unsigned& spins) {
  if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  std::this_thread::yield();
}

}  // namespace

// Plain words in zero-filled mapped memory, every access through std::atomic_ref: an all-zero set
// is an empty one, and readers may overlap a writer (the sequence check discards what they read).
struct SignatureCache::Set {
  uint32_t seq;  // odd while a writer holds the set
  uint8_t hand;  // the CLOCK hand; the writer's alone
  uint8_t pad[3];
  uint8_t used[kWays];
  uint8_t referenced[kWays];
  uint64_t key[kWays][2];
  uint64_t value[kWays][kValueWords];
};

SignatureCache::SignatureCache(size_t bytes) {
  static_assert(std::is_trivial_v<Set>, "sets live in zero-filled mapped memory");
  setCount_ = bytes / sizeof(Set);
  if (setCount_ == 0) setCount_ = 1;
  mappedBytes_ = setCount_ * sizeof(Set);
  void* m = ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // Small pages on purpose: entries land on sets at random, so on huge pages a few thousand
  // signatures would make the whole mapping resident; measured, huge pages gained nothing here.
  sets_ = static_cast<Set*>(m);
}

SignatureCache::~SignatureCache() {
  ::munmap(sets_, mappedBytes_);
}

SignatureCache::Set& SignatureCache::setOf(const Hash128& key) const noexcept {
  // The high half scaled to the set count: no division, and no bias worth the name.
  const auto i = static_cast<size_t>((static_cast<unsigned __int128>(key.hi) * setCount_) >> 64);
  return sets_[i];
}

bool SignatureCache::lookup(const Hash128& key, RRSIGRdata& out) const noexcept {
  Set& s = setOf(key);
  uint64_t words[kValueWords];
  unsigned spins = 0;
  for (;;) {
    const uint32_t before = at(s.seq).load(std::memory_order_acquire);
    if (before & 1) {
      backOff(spins);
      continue;
    }
    size_t found = kWays;
    for (size_t w = 0; w < kWays; ++w) {
      // Acquire loads: the sequence is read again only after all of them.
      if (at(s.used[w]).load(std::memory_order_acquire) &&
          at(s.key[w][0]).load(std::memory_order_acquire) == key.lo &&
          at(s.key[w][1]).load(std::memory_order_acquire) == key.hi) {
        for (size_t i = 0; i < kValueWords; ++i)
          words[i] = at(s.value[w][i]).load(std::memory_order_acquire);
        found = w;
        break;
      }
    }
    if (at(s.seq).load(std::memory_order_acquire) != before) continue;
    if (found == kWays) return false;
    // Written only when clear, so a hot entry's line is not dirtied on every hit.
    if (!at(s.referenced[found]).load(std::memory_order_relaxed))
      at(s.referenced[found]).store(1, std::memory_order_relaxed);
    std::memcpy(out.data(), words, kRRSIGSize);
    return true;
  }
}

void SignatureCache::insert(const Hash128& key, const RRSIGRdata& value) noexcept {
  Set& s = setOf(key);
  uint32_t seq = at(s.seq).load(std::memory_order_relaxed);
  unsigned spins = 0;
  for (;;) {
    if (!(seq & 1) && at(s.seq).compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed))
      break;
    backOff(spins);
    seq = at(s.seq).load(std::memory_order_relaxed);
  }

  size_t way = kWays;
  for (size_t w = 0; w < kWays && way == kWays; ++w)
    if (at(s.used[w]).load(std::memory_order_relaxed) &&
        at(s.key[w][0]).load(std::memory_order_relaxed) == key.lo &&
        at(s.key[w][1]).load(std::memory_order_relaxed) == key.hi)
      way = w;
  for (size_t w = 0; w < kWays && way == kWays; ++w)
    if (!at(s.used[w]).load(std::memory_order_relaxed)) way = w;
  if (way == kWays) {
    // CLOCK: at most one full turn clears every bit, so the second turn always finds a victim.
    for (;;) {
      const size_t w = s.hand;
      s.hand = static_cast<uint8_t>((w + 1) % kWays);
      if (!at(s.referenced[w]).load(std::memory_order_relaxed)) {
        way = w;
        break;
      }
      at(s.referenced[w]).store(0, std::memory_order_relaxed);
    }
  }

  uint64_t words[kValueWords];
  std::memcpy(words, value.data(), kRRSIGSize);
  // Release stores: a reader that sees any of them sees the odd sequence too when it looks again.
  at(s.used[way]).store(1, std::memory_order_release);
  at(s.referenced[way]).store(0, std::memory_order_release);
  at(s.key[way][0]).store(key.lo, std::memory_order_release);
  at(s.key[way][1]).store(key.hi, std::memory_order_release);
  for (size_t i = 0; i < kValueWords; ++i)
    at(s.value[way][i]).store(words[i], std::memory_order_release);
  at(s.seq).store(seq + 2, std::memory_order_release);
}

size_t SignatureCache::capacity() const noexcept {
  return setCount_ * kWays;
}

size_t SignatureCache::memoryBytes() const noexcept {
  return mappedBytes_;
}

size_t SignatureCache::size() const noexcept {
  size_t n = 0;
  for (size_t i = 0; i < setCount_; ++i)
    for (size_t w = 0; w < kWays; ++w)
      n += at(sets_[i].used[w]).load(std::memory_order_relaxed);
  return n;
}

std::optional<size_t> cacheBytesFromMiB(std::string_view text) {
  if (text.empty()) return kDefaultCacheMiB << 20;
  size_t mib = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  if (ec != std::errc() || end != text.data() + text.size() || mib < 1 || mib > (size_t{1} << 20))
    return std::nullopt;
  return mib << 20;
}

}  // namespace ozn::dnssec
