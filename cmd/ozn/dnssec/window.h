#pragma once
// Signature validity windows: a pure function of the time, so that every replica signing with the
// same keys writes the same inception and expiration.

#include <cstdint>

namespace ozn::dnssec {

// Windows roll once per period, at multiples of it since the epoch (00:00 UTC each day).
inline constexpr int64_t kWindowPeriod = 86400;
// Inception lies this far before the period's start, so a validator whose clock is behind by up
// to an hour still accepts a signature made at the very start of a period.
inline constexpr int64_t kInceptionLead = 3600;
// The least validity left at any moment of a period: expiration is this long after its end.
inline constexpr int64_t kMinRemaining = 7 * 86400;

struct Window {
  int64_t index = 0;       // the period: floor(now / kWindowPeriod)
  uint32_t inception = 0;  // RRSIG times: seconds since the epoch modulo 2^32 (RFC 4034 3.1.5)
  uint32_t expiration = 0;

  friend bool operator==(const Window&, const Window&) = default;
};

// The window in force at unixSeconds: index = floor(unixSeconds / kWindowPeriod), inception its
// start less kInceptionLead, expiration its end plus kMinRemaining. So at any moment inception is
// at least an hour past and at least seven days are left.
Window windowAt(int64_t unixSeconds);

}  // namespace ozn::dnssec
