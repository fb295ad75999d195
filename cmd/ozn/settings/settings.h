#pragma once
// The service's settings, read once at start from the environment.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozn {

struct Settings {
  std::string daemonURL;
  std::string hsdURL;
  std::string hsdKey;
  std::string dnsPort;
  std::string checkSec;
  std::string mode;
  std::string httpPort;
  std::string metricsPort;  // empty: no metrics listener
};

// Env(key), or fallback when that is empty: an empty variable counts as unset.
std::string envDefault(std::string_view key, std::string_view fallback);

// The seven settings, read in their fixed order with their defaults, then the opt-in
// METRICS_PORT (unset by default).
Settings readSettings();
// The same through env (an empty value counts as unset).
Settings readSettings(const std::function<std::string(std::string_view)>& env);

// The longest check interval: one year. Far longer pauses overflow the clock's deadline
// arithmetic, and the periodic pass then runs back to back instead of waiting.
inline constexpr long kMaxCheckIntervalSeconds = 365L * 24 * 60 * 60;

// The check interval in seconds, or nullopt when the text is not a positive whole number of at
// most kMaxCheckIntervalSeconds.
std::optional<long> checkIntervalSeconds(std::string_view text);

// The DNS listeners' opt-in and protective limits. Every default leaves the serving as it was,
// but for the write time limit, which no client that reads its replies ever meets.
struct DNSLimits {
  uint32_t rrlRate = 0;  // RRL_RATE: UDP responses per second per source prefix; 0 is off
  uint32_t rrlSlip = 2;  // RRL_SLIP: every n-th limited reply goes out truncated; 0 drops all
  std::chrono::seconds tcpWriteTimeout{15};  // DNS_TCP_WRITE_TIMEOUT: a reply with no progress
};

inline constexpr uint32_t kMaxRrlRate = 100'000'000;
inline constexpr uint32_t kMaxRrlSlip = 100;
inline constexpr long kMaxTcpWriteTimeout = 3600;

// RRL_RATE, RRL_SLIP and DNS_TCP_WRITE_TIMEOUT through env (an empty value counts as unset). On a
// value out of its range, nullopt, and problem holds the line to print, naming the variable.
std::optional<DNSLimits> readDnsLimits(const std::function<std::string(std::string_view)>& env,
                                       std::string& problem);

// The HTTP server's protective limits, each at a value no well-behaved client meets.
struct HTTPLimits {
  // HTTP_HEADER_TIMEOUT: a request's header block must be complete this long after its first
  // byte (after the accept, on a new connection).
  std::chrono::seconds headerTimeout{60};
  // HTTP_IDLE_TIMEOUT: a kept-alive connection waits this long for the next request.
  std::chrono::seconds idleTimeout{75};
  // HTTP_WRITE_TIMEOUT: a reply that makes no progress for this long ends its connection.
  std::chrono::seconds writeTimeout{60};
  // HTTP_MEMORY_BUDGET, in MiB: memory held for unfinished requests and unsent replies across
  // every connection.
  size_t memoryBudget = size_t{256} << 20;
};

inline constexpr long kMaxHTTPTimeout = 86400;
inline constexpr long kMaxHTTPMemoryBudgetMiB = 1L << 20;

// HTTP_HEADER_TIMEOUT, HTTP_IDLE_TIMEOUT, HTTP_WRITE_TIMEOUT and HTTP_MEMORY_BUDGET through env (an
// empty value counts as unset). On a value out of its range, nullopt, and problem holds the line
// to print, naming the variable.
std::optional<HTTPLimits> readHTTPLimits(const std::function<std::string(std::string_view)>& env,
                                         std::string& problem);

// One name server of the zone as ZONE_NS lists it: its name, made fully qualified, and for a name
// inside the zone its addresses, in the order given.
struct ZoneNameServer {
  std::string name;
  bool inZone = false;  // at or below qova. (letter case ignored)
  std::vector<std::array<uint8_t, 4>> ipv4;
  std::vector<std::array<uint8_t, 16>> ipv6;
};

// The opt-in DNS standards. Every default answers as without them.
struct DNSStandards {
  uint16_t ednsUDPSize = 0;  // EDNS_UDP_SIZE, 512 to 4096; 0: OPT records are not read
  std::string nsid;          // NSID: the server's identifier; needs EDNS_UDP_SIZE
  // DNS_COOKIE_SECRET as given; the DNS service parses it. Never printed.
  std::string cookieSecret;
  std::vector<ZoneNameServer> zoneNS;  // ZONE_NS: the apex's name servers, first the primary
};

inline constexpr long kMinEdnsUDPSize = 512;
inline constexpr long kMaxEdnsUDPSize = 4096;
inline constexpr size_t kMaxNSIDSize = 255;  // one TXT character-string

// EDNS_UDP_SIZE, NSID, DNS_COOKIE_SECRET and ZONE_NS through env (an empty value counts as unset).
// On a bad value, or NSID or DNS_COOKIE_SECRET without EDNS_UDP_SIZE, nullopt, and problem holds
// the line to print, naming the variable (never the cookie secret's text).
std::optional<DNSStandards> readDNSStandards(
    const std::function<std::string(std::string_view)>& env, std::string& problem);

// ZONE_NS: comma-separated NAME or NAME=ADDR ADDR... items; addresses only, and always, for names
// inside the zone. nullopt with problem set when the text is not of that form.
std::optional<std::vector<ZoneNameServer>> parseZoneNS(std::string_view text, std::string& problem);

// The banner's seven lines (the last one empty), values masked for printing.
std::vector<std::string> bannerLines(const Settings& s);

}  // namespace ozn
