#pragma once
// What the serving threads count: DNS messages by transport, outcome, question type, client
// family and reply size, DNS TCP connections, and HTTP requests by handler, status and duration.
// Each thread counts into a block of its own, written by that thread alone on cache lines no other
// thread writes, and a scrape adds the blocks up, so a query costs a few plain stores and never a
// shared atomic. Counting is off until enable().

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
enum class TCPClose : uint8_t {
  PeerClosed,
  IdleTimeout,
  MessageLimit,
  WriteFailed,
  WriteTimeout,
  Shutdown
};
inline constexpr size_t kTCPCloseReasons = 6;
inline constexpr std::array<std::string_view, kTCPCloseReasons> kTCPCloseNames = {
    "peer_closed", "idle_timeout", "message_limit", "write_failed", "write_timeout", "shutdown"};

// The question types counted apart (a bounded set, so a scan of odd types adds no series); every
// other type, and a message whose question cannot be read, counts as other.
enum class QueryType : uint8_t { A, AAAA, NS, TXT, SOA, PTR, ANY, DNSKEY, Other };
inline constexpr size_t kQueryTypes = 9;
inline constexpr std::array<std::string_view, kQueryTypes> kQueryTypeNames = {
    "A", "AAAA", "NS", "TXT", "SOA", "PTR", "ANY", "DNSKEY", "other"};

// The address family of the client (an IPv4 client on a dual-stack socket is IPv4); Unknown is
// not counted.
enum class Family : uint8_t { IPv4, IPv6, Unknown };
inline constexpr size_t kFamilies = 2;
inline constexpr std::array<std::string_view, kFamilies> kFamilyNames = {"ipv4", "ipv6"};

// Why a UDP reply went out truncated (TC=1, the question alone): too large for a datagram, or
// slipped by the rate limit.
enum class Truncation : uint8_t { TooLarge, Slip };
inline constexpr size_t kTruncations = 2;
inline constexpr std::array<std::string_view, kTruncations> kTruncationNames = {"too_large",
                                                                                "rrl_slip"};

// Upper bounds of the reply size buckets, in bytes: the classic UDP limit, the EDNS size that
// avoids fragmentation, an Ethernet payload, and the TCP sizes above them.
inline constexpr std::array<uint32_t, 9> kReplySizeBounds = {64,   128,  256,   512,  1232,
                                                             1472, 4096, 16384, 65535};
inline constexpr size_t kReplySizeSlots = kReplySizeBounds.size() + 1;  // the last: above all

// Upper bounds of the HTTP request duration buckets, in microseconds (0.5 ms to 10 s).
inline constexpr std::array<uint32_t, 14> kHTTPDurationBounds = {
    500,    1000,   2500,   5000,    10000,   25000,   50000,
    100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr size_t kHTTPDurationSlots = kHTTPDurationBounds.size() + 1;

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
  T tcpOpened{};
  std::array<T, kTCPCloseReasons> tcpClosed{};
  std::array<std::array<T, kHTTPStatusSlots>, kHTTPRoutes> http{};
  std::array<std::array<T, kQueryTypes>, kTransports> queryTypes{};
  std::array<std::array<T, kFamilies>, kTransports> families{};
  std::array<T, kTransports> nodata{};  // NOERROR replies with no answer record
  std::array<std::array<T, kReplySizeSlots>, kTransports> replySizes{};  // per bucket, not summed
  std::array<T, kTransports> replyBytes{};
  std::array<T, kTruncations> truncated{};
  std::array<std::array<T, kHTTPDurationSlots>, kHTTPRoutes> httpDurations{};  // per bucket
  std::array<T, kHTTPRoutes> httpMicros{};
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

// The first bucket whose bound is at least v; the last slot when none is.
template <size_t N>
constexpr size_t bucketSlot(const std::array<uint32_t, N>& bounds, uint64_t v) noexcept {
  for (size_t i = 0; i < N; ++i)
    if (v <= bounds[i]) return i;
  return N;
}

// The question type of a received message, read from its bytes (it may be malformed).
QueryType queryType(std::span<const uint8_t> query) noexcept;

// What every received message adds: its question type and the client's family.
inline void received(Block& b, size_t ti, std::span<const uint8_t> query, Family f) noexcept {
  b.queryTypes[ti][static_cast<size_t>(queryType(query))].add();
  if (f != Family::Unknown) b.families[ti][static_cast<size_t>(f)].add();
}

}  // namespace detail

// Turns counting on for the rest of the process (the metrics listener's start does it).
void enable() noexcept;
bool enabled() noexcept;

// One received DNS message answered with reply: its RCODE (with the bits above them from the
// reply's OPT record, extendedRcode, when it has one), its size, and a NOERROR reply with no
// answer record (NODATA) apart; its question type, and the client's family f unless Unknown.
inline void dnsReplied(Transport t, std::span<const uint8_t> query, std::span<const uint8_t> reply,
                       Family f = Family::Unknown, uint8_t extendedRcode = 0) noexcept {
  detail::Block* b = detail::mine();
  if (!b || reply.size() < 4) return;
  const auto ti = static_cast<size_t>(t);
  b->queries[ti].add();
  detail::received(*b, ti, query, f);
  const unsigned rcode = static_cast<unsigned>(extendedRcode) << 4 | (reply[3] & 0x0Fu);
  size_t slot = rcode & 0x0F;
  if (rcode == 16) slot = kRcodeSlotBadVers;
  if (rcode == 23) slot = kRcodeSlotBadCookie;
  b->responses[ti][slot].add();
  b->replySizes[ti][detail::bucketSlot(kReplySizeBounds, reply.size())].add();
  b->replyBytes[ti].add(reply.size());
  // A truncated reply (TC) holds no answer either, but it is no NODATA: it says "ask over TCP".
  if (rcode == 0 && reply.size() >= 12 && (reply[2] & 0x02) == 0 && reply[6] == 0 && reply[7] == 0)
    b->nodata[ti].add();
}

// One received DNS message that got no reply, and why; its question type and the client's
// family are counted as by dnsReplied.
inline void dnsDropped(Transport t, DropReason why, std::span<const uint8_t> query = {},
                       Family f = Family::Unknown) noexcept {
  detail::Block* b = detail::mine();
  if (!b) return;
  const auto ti = static_cast<size_t>(t);
  b->queries[ti].add();
  detail::received(*b, ti, query, f);
  b->dropped[static_cast<size_t>(why)].add();
}

// A UDP reply that went out truncated (it is counted by dnsReplied as well).
inline void dnsTruncated(Truncation why) noexcept {
  if (detail::Block* b = detail::mine()) b->truncated[static_cast<size_t>(why)].add();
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

// How long a request took, from its complete header to the last byte of its reply written.
inline void httpDuration(HTTPRoute h, uint64_t micros) noexcept {
  detail::Block* b = detail::mine();
  if (!b) return;
  const auto hi = static_cast<size_t>(h);
  b->httpDurations[hi][detail::bucketSlot(kHTTPDurationBounds, micros)].add();
  b->httpMicros[hi].add(micros);
}

// ---- Listener state ------------------------------------------------------------------------
// Not a count: kept whether counting is on or not, since the status line reports it too.

enum class Listener : uint8_t { DNSUDP, DNSTCP, HTTP };
inline constexpr size_t kListeners = 3;

// One listener of the kind began serving.
void listenerUp(Listener l) noexcept;
// One failed to start, or stopped serving for good.
void listenerDown(Listener l) noexcept;
// True while every listener of the kind that was started serves, and at least one was.
bool listenerServing(Listener l) noexcept;

// Every block added up, those of finished threads included.
Totals sum();

}  // namespace ozn::counters
