#include "cmd/ozn/dnsservice/rrl.h"

#include <algorithm>
#include <cstring>

namespace ozn {

namespace {

constexpr uint64_t kTagIPv4 = uint64_t{1} << 63;
constexpr uint64_t kTagIPv6 = uint64_t{1} << 62;

// splitmix64's finaliser: every bit of the key reaches every bit of the index.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

uint64_t rrlPrefix(const sockaddr_storage& source) {
  if (source.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &source, sizeof sin);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
    return kTagIPv4 | uint64_t{b[0]} << 16 | uint64_t{b[1]} << 8 | b[2];
  }
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, &source, sizeof sin6);
  const uint8_t* b = sin6.sin6_addr.s6_addr;
  // An IPv4 client on the dual-stack socket is counted by its IPv4 /24.
  if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr))
    return kTagIPv4 | uint64_t{b[12]} << 16 | uint64_t{b[13]} << 8 | b[14];
  uint64_t key = 0;
  for (size_t i = 0; i < 7; ++i)
    key = key << 8 | b[i];
  return kTagIPv6 | key;
}

ResponseLimiter::ResponseLimiter(uint32_t rate, uint32_t slip, uint64_t seed)
    : interval_(1'000'000'000 / std::max<int64_t>(rate, 1)),
      tolerance_((std::max<int64_t>(rate, 1) - 1) * interval_),
      slip_(slip),
      seed_(seed),
      slots_(std::make_unique<Slot[]>(kSlots)) {}

size_t ResponseLimiter::slotOf(uint64_t prefix) const {
  return static_cast<size_t>(mix(prefix ^ seed_) & (kSlots - 1));
}

RrlVerdict ResponseLimiter::decide(uint64_t prefix, int64_t nowNs) {
  Slot& s = slots_[slotOf(prefix)];
  int64_t tat = s.tat.load(std::memory_order_relaxed);
  uint64_t owner = s.prefix.load(std::memory_order_relaxed);
  // A full bucket (tat not after now) holds nothing worth keeping: whoever asks takes the slot.
  if (owner != prefix && tat <= nowNs)
    s.prefix.compare_exchange_strong(owner, prefix, std::memory_order_relaxed);
  while (true) {
    const int64_t base = std::max(tat, nowNs);
    if (base - nowNs > tolerance_) break;
    if (s.tat.compare_exchange_weak(tat, base + interval_, std::memory_order_relaxed))
      return RrlVerdict::Send;
  }
  if (slip_ == 0) return RrlVerdict::Drop;
  const uint32_t n = s.limited.fetch_add(1, std::memory_order_relaxed) + 1;
  return n % slip_ == 0 ? RrlVerdict::Slip : RrlVerdict::Drop;
}

}  // namespace ozn
