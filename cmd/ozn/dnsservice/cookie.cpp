/*
 * Makes and checks the server cookies that tie a DNS client's own cookie to its address, and reads
 * the secret that keys them. Making and checking both run through cookieHash, which takes the
 * cookie's first eight bytes as sent or as received, so a match needs the same client cookie,
 * head, address and secret on both sides. Nothing is kept between calls: the address form comes
 * from cookieAddress, and the clock reading and secret come in as arguments.
 */
#include "cmd/ozn/dnsservice/cookie.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "zolt/siphash.h"
#include "zolt/string.h"

namespace ozn {

namespace {

// Highest byte first, so 0x01020304 is stored as 01 02 03 04; checkServerCookie reads the
// timestamp back in this order.
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The hash of RFC 9018 §4.4 over clientCookie, the first 8 bytes of a server cookie (version,
// reserved, timestamp) and ip, as the 8 bytes the cookie carries.
std::array<uint8_t, 8> cookieHash(std::span<const uint8_t, dns::kClientCookieSize> clientCookie,
                                  const uint8_t* head, std::span<const uint8_t> ip,
                                  const CookieSecret& secret) {
  // Sized for an IPv6 address and left uninitialised. The hash span ends at ipSize, so the unused
  // tail is never read and an IPv4 client is hashed over its four bytes without padding.
  std::array<uint8_t, dns::kClientCookieSize + 8 + 16> in;
  const size_t ipSize = ip.size() <= 16 ? ip.size() : 16;
  std::memcpy(in.data(), clientCookie.data(), dns::kClientCookieSize);
  std::memcpy(in.data() + dns::kClientCookieSize, head, 8);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (ipSize > 0) std::memcpy(in.data() + dns::kClientCookieSize + 8, ip.data(), ipSize);
  const uint64_t h =
      zolt::SipHash64(secret.bytes(), std::span(in.data(), dns::kClientCookieSize + 8 + ipSize));
  std::array<uint8_t, 8> out;
  // Lowest byte first, the opposite of put32: a hash ending in 0x08 puts 08 in out[0].
  for (size_t i = 0; i < 8; ++i)
    out[i] = static_cast<uint8_t>(h >> (8 * i));  // as the reference implementation writes it
  return out;
}

// Fills out from the kernel's random source; the errno of the failure, or 0.
int drawFromKernel(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // A call may give fewer bytes than asked for or be interrupted by a signal, so the loop
    // carries on from got until the span is full.
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

CookieSecret::CookieSecret(std::span<const uint8_t, kCookieSecretSize> bytes) {
  std::memcpy(key_.data(), bytes.data(), kCookieSecretSize);
}

CookieAddress cookieAddress(const sockaddr_storage& peer) {
  CookieAddress a;
  if (peer.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &peer, sizeof sin);
    std::memcpy(a.bytes.data(), &sin.sin_addr, 4);
    a.size = 4;
  } else if (peer.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &peer, sizeof sin6);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      // The last four of the sixteen bytes hold the IPv4 address.
      std::memcpy(a.bytes.data(), sin6.sin6_addr.s6_addr + 12, 4);
      a.size = 4;
    } else {
      std::memcpy(a.bytes.data(), sin6.sin6_addr.s6_addr, 16);
      a.size = 16;
    }
  }
  return a;
}

ServerCookie makeServerCookie(std::span<const uint8_t, dns::kClientCookieSize> clientCookie,
                              std::span<const uint8_t> ip, uint32_t now,
                              const CookieSecret& secret) {
  ServerCookie c{};
  c[0] = kServerCookieVersion;  // c[1..3], the reserved bytes, stay zero
  // The stamp has to be in place before the hash, which covers these first eight bytes.
  put32(c.data() + 4, now);
  const auto h = cookieHash(clientCookie, c.data(), ip, secret);
  std::memcpy(c.data() + 8, h.data(), h.size());
  return c;
}

CookieOptionData makeCookieOption(std::span<const uint8_t, dns::kClientCookieSize> clientCookie,
                                  std::span<const uint8_t> ip, uint32_t now,
                                  const CookieSecret& secret) {
  CookieOptionData out;
  std::memcpy(out.data(), clientCookie.data(), dns::kClientCookieSize);
  const ServerCookie s = makeServerCookie(clientCookie, ip, now, secret);
  std::memcpy(out.data() + dns::kClientCookieSize, s.data(), s.size());
  return out;
}

CookieVerdict checkServerCookie(std::span<const uint8_t, dns::kClientCookieSize> clientCookie,
                                std::span<const uint8_t> serverCookie, std::span<const uint8_t> ip,
                                uint32_t now, const CookieSecret& secret) {
  // The size is tested first: it guards the read of byte 0 on an empty span and the fixed indexes
  // up to 15 below.
  if (serverCookie.size() != kServerCookieSize || serverCookie[0] != kServerCookieVersion)
    return CookieVerdict::Mismatch;
  const auto h = cookieHash(clientCookie, serverCookie.data(), ip, secret);
  // Every byte is compared, so the time taken tells nothing of how much of a forgery matched.
  uint8_t diff = 0;
  for (size_t i = 0; i < h.size(); ++i)
    diff |= static_cast<uint8_t>(h[i] ^ serverCookie[8 + i]);
  if (diff != 0) return CookieVerdict::Mismatch;
  const uint32_t stamp = static_cast<uint32_t>(serverCookie[4]) << 24 |
                         static_cast<uint32_t>(serverCookie[5]) << 16 |
                         static_cast<uint32_t>(serverCookie[6]) << 8 | serverCookie[7];
  // With now at 5 and a stamp of 0xFFFFFFFB, the unsigned difference wraps to 10, an age of ten
  // seconds; a stamp ahead of now gives a negative age.
  const auto age = static_cast<int32_t>(now - stamp);  // serial number arithmetic (RFC 1982)
  // Both bounds are inclusive: ages of 3600 and -300 still pass.
  if (age > kCookieLifetime || age < -kCookieClockSkew) return CookieVerdict::OutOfWindow;
  // An age of 1800 is still Valid, 1801 is Refresh.
  return age > kCookieRefreshAge ? CookieVerdict::Refresh : CookieVerdict::Valid;
}

ParsedCookieSecret parseCookieSecret(std::string_view text, const RandomSource& draw) {
  ParsedCookieSecret out;
  std::array<uint8_t, kCookieSecretSize> bytes{};
  if (text == "random") {
    // A failing draw has no errno to report, so it gives -1 and the error below goes without a
    // system cause.
    const int fault = draw ? (draw(bytes) ? 0 : -1) : drawFromKernel(bytes);
    if (fault != 0) {
      out.err = zolt::E(
          "dns.cookie_secret", "DNS_COOKIE_SECRET=random: no random bytes to be had",
          fault > 0 ? zolt::SystemError(std::error_code(fault, std::generic_category())) : nullptr);
      return out;
    }
    out.secret = CookieSecret(bytes);
    return out;
  }
  // A wrong length ends the loop before its first pass, so text is never indexed past its end.
  bool ok = text.size() == 2 * kCookieSecretSize;
  for (size_t i = 0; ok && i < kCookieSecretSize; ++i) {
    const int hi = zolt::HexDigitValue(text[2 * i]);
    const int lo = zolt::HexDigitValue(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167.
    if (ok) bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) {
    out.err =
        zolt::E("dns.cookie_secret", "DNS_COOKIE_SECRET must be 32 hex digits or random", nullptr);
    return out;
  }
  out.secret = CookieSecret(bytes);
  return out;
}

}  // namespace ozn
