#pragma once
// DNS cookies (RFC 7873) with server cookies in the interoperable form of RFC 9018, so that any
// replica holding the same secret accepts them: version 1, three reserved bytes, a 32-bit
// timestamp, and a SipHash-2-4 hash over the client cookie, those eight bytes and the client's
// address, keyed by a 16-byte secret. Pure functions: the clock and the secret come from the
// caller, nothing is allocated on the making and checking path.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "dns/message.h"
#include "zolt/error.h"

namespace ozn {

inline constexpr size_t kCookieSecretSize = 16;
inline constexpr size_t kServerCookieSize = 16;  // the RFC 9018 form; RFC 7873 allows 8 to 32
inline constexpr size_t kCookieOptionSize = dns::kClientCookieSize + kServerCookieSize;
inline constexpr uint8_t kServerCookieVersion = 1;

// The validity window of RFC 9018 §4.3, in seconds around the cookie's timestamp.
inline constexpr int32_t kCookieLifetime = 3600;    // valid up to an hour after its stamp
inline constexpr int32_t kCookieRefreshAge = 1800;  // replaced once older than half an hour
inline constexpr int32_t kCookieClockSkew = 300;    // stamps up to five minutes ahead still count

// The server secret. It is never printed: nothing formats it, and no error value of
// parseCookieSecret holds the text it was given.
class CookieSecret {
 public:
  CookieSecret() = default;  // all zero bytes
  explicit CookieSecret(std::span<const uint8_t, kCookieSecretSize> bytes);
  std::span<const uint8_t, kCookieSecretSize> bytes() const { return key_; }
  friend bool operator==(const CookieSecret&, const CookieSecret&) = default;

 private:
  std::array<uint8_t, kCookieSecretSize> key_{};
};

// The client address a cookie is bound to: 4 bytes for IPv4, 16 for IPv6.
struct CookieAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 4 or 16; 0 for a family without an IP address
  std::span<const uint8_t> ip() const { return std::span(bytes.data(), size); }
};

// The address of a datagram's or connection's peer. An IPv4-mapped IPv6 address gives its four
// IPv4 bytes, so a client is hashed alike whichever socket its query reached.
CookieAddress cookieAddress(const sockaddr_storage& peer);

using ServerCookie = std::array<uint8_t, kServerCookieSize>;
using CookieOptionData = std::array<uint8_t, kCookieOptionSize>;

// The server cookie for clientCookie from the client at ip (4 or 16 bytes), stamped now: the low
// 32 bits of the Unix time in seconds.
ServerCookie makeServerCookie(std::span<const uint8_t, dns::kClientCookieSize> clientCookie,
                              std::span<const uint8_t> ip, uint32_t now,
                              const CookieSecret& secret);

// The data of a reply's COOKIE option: the client cookie, then a fresh server cookie for it.
CookieOptionData makeCookieOption(std::span<const uint8_t, dns::kClientCookieSize> clientCookie,
                                  std::span<const uint8_t> ip, uint32_t now,
                                  const CookieSecret& secret);

// What a received server cookie is worth (RFC 9018 §4.3).
enum class CookieVerdict : uint8_t {
  Mismatch,     // not 16 bytes, not version 1, or not hashed for this client under this secret
  OutOfWindow,  // ours, but stamped over an hour ago or over five minutes ahead
  Valid,        // ours and current
  Refresh,      // ours and current, but older than half an hour: the reply carries a new one
};
inline bool cookieValid(CookieVerdict v) {
  return v == CookieVerdict::Valid || v == CookieVerdict::Refresh;
}

// Checks serverCookie, received with clientCookie from the client at ip, at now (as for
// makeServerCookie; timestamps are compared as serial numbers, so the 32-bit wrap is no edge).
// The hash covers the reserved bytes as received.
CookieVerdict checkServerCookie(std::span<const uint8_t, dns::kClientCookieSize> clientCookie,
                                std::span<const uint8_t> serverCookie, std::span<const uint8_t> ip,
                                uint32_t now, const CookieSecret& secret);

// A parsed DNS_COOKIE_SECRET: secret when err is null.
struct ParsedCookieSecret {
  CookieSecret secret;
  zolt::ErrorPtr err;
};

// Fills its buffer with random bytes; false when it cannot.
using RandomSource = std::function<bool(std::span<uint8_t>)>;

// The value of DNS_COOKIE_SECRET: 32 hex digits of either case (the secret replicas share), or
// "random" for 16 bytes drawn from draw, by default the kernel's random source (getrandom).
// Anything else, and a draw that fails, is an error naming the setting, never the text.
ParsedCookieSecret parseCookieSecret(std::string_view text, const RandomSource& draw = {});

}  // namespace ozn
