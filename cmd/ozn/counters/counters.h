#pragma once
// What the serving threads count: DNS messages by transport and outcome, DNS TCP connections and
// HTTP requests by handler and status. Each thread counts into a block of its own, written by
// that thread alone on cache lines no other thread writes, and a scrape adds the blocks up, so a
// query costs a few plain stores and never a shared atomic. Counting is off until enable().

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ozn::counters {

enum class Transport : uint8_t { UDP, TCP };
inline constexpr size_t kTransports = 2;
inline constexpr std::array<std::string_view, kTransports> kTransportNames = {"udp", "tcp"};

// Why a received DNS message got no reply.
enum class DropReason : uint8_t { TooShort, Response, Unencodable, RateLimited };
inline constexpr size_t kDropReasons = 4;
inline constexpr std::array<std::string_view, kDropReasons> kDropReasonNames = {
    "too_short", "response", "unencodable", "rate_limited"};

// Why a DNS TCP connection was closed.
enum class TCPClose : uint8_t { PeerClosed, IdleTimeout, MessageLimit, WriteFailed, WriteTimeout };
inline constexpr size_t kTCPCloseReasons = 5;
inline constexpr std::array<std::string_view, kTCPCloseReasons> kTCPCloseNames = {
    "peer_closed", "idle_timeout", "message_limit", "write_failed", "write_timeout"};

// Which route gave an HTTP reply: the API's routes, the redirect to a clean path, a request
// that could not be read, and the metrics listener.
enum class HTTPRoute : uint8_t { Index, Resolve, Names, Health, Redirect, Invalid, Metrics };
inline constexpr size_t kHTTPRoutes = 7;
inline constexpr std::array<std::string_view, kHTTPRoutes> kHTTPRouteNames = {
    "index", "resolve", "names", "health", "redirect", "invalid", "metrics"};

// The statuses the HTTP side answers with; the last slot takes any other.
inline constexpr std::array<unsigned, 9> kHTTPStatuses = {200, 301, 400, 404, 431,
                                                          500, 503, 505, 0};
inline constexpr size_t kHTTPStatusSlots = kHTTPStatuses.size();

// The sixteen rcodes a header carries, then the extended ones this server sends (RFC 6891).
inline constexpr size_t kRcodes = 18;
inline constexpr size_t kRcodeSlotBadVers = 16;
inline constexpr size_t kRcodeSlotBadCookie = 17;

// A count written by one thread and read by any: a relaxed load and store, no locked add.
class Cell {
 public:
  void add(uint64_t n = 1) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Every count a thread keeps; the sum of all blocks has the same shape.
template <class T>
struct Counts {
  std::array<T, kTransports> queries{};
  std::array<std::array<T, kRcodes>, kTransports> responses{};
  std::array<T, kDropReasons> dropped{};
  T truncated{};  // UDP replies sent cut down with TC=1
  T tcpOpened{};
  std::array<T, kTCPCloseReasons> tcpClosed{};
  std::array<std::array<T, kHTTPStatusSlots>, kHTTPRoutes> http{};
};
using Totals = Counts<uint64_t>;

namespace detail {

struct alignas(64) Block : Counts<Cell> {};

inline std::atomic<bool> gOn{false};
inline constinit thread_local Block* tBlock = nullptr;

// The calling thread's block, taken from the blocks of finished threads or made; null when out
// of memory (that thread's counts are then lost).
Block* claimBlock() noexcept;

inline Block* mine() noexcept {
  if (!gOn.load(std::memory_order_relaxed)) return nullptr;
  Block* b = tBlock;
  return b ? b : claimBlock();
}

constexpr size_t statusSlot(unsigned status) noexcept {
  for (size_t i = 0; i + 1 < kHTTPStatusSlots; ++i)
    if (kHTTPStatuses[i] == status) return i;
  return kHTTPStatusSlots - 1;
}

}  // namespace detail

// Turns counting on for the rest of the process (the metrics listener's start does it).
void enable() noexcept;
bool enabled() noexcept;

// One received DNS message answered with reply (its header's RCODE is counted, with the bits
// above them from the reply's OPT record when it has one).
inline void dnsReplied(Transport t, std::span<const uint8_t> reply,
                       uint8_t extendedRcode = 0) noexcept {
  detail::Block* b = detail::mine();
  if (!b || reply.size() < 4) return;
  const auto ti = static_cast<size_t>(t);
  const unsigned rcode = static_cast<unsigned>(extendedRcode) << 4 | (reply[3] & 0x0Fu);
  size_t slot = rcode & 0x0F;
  if (rcode == 16) slot = kRcodeSlotBadVers;
  if (rcode == 23) slot = kRcodeSlotBadCookie;
  b->queries[ti].add();
  b->responses[ti][slot].add();
}

// One UDP reply sent cut down with TC=1.
inline void dnsTruncated() noexcept {
  if (detail::Block* b = detail::mine()) b->truncated.add();
}

// One received DNS message that got no reply, and why.
inline void dnsDropped(Transport t, DropReason why) noexcept {
  detail::Block* b = detail::mine();
  if (!b) return;
  b->queries[static_cast<size_t>(t)].add();
  b->dropped[static_cast<size_t>(why)].add();
}

inline void tcpOpened() noexcept {
  if (detail::Block* b = detail::mine()) b->tcpOpened.add();
}

inline void tcpClosed(TCPClose why) noexcept {
  if (detail::Block* b = detail::mine()) b->tcpClosed[static_cast<size_t>(why)].add();
}

inline void httpRequest(HTTPRoute h, unsigned status) noexcept {
  if (detail::Block* b = detail::mine())
    b->http[static_cast<size_t>(h)][detail::statusSlot(status)].add();
}

// Every block added up, those of finished threads included.
Totals sum();

}  // namespace ozn::counters
