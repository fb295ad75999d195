#pragma once
// The signature cache's keyed content hash: SipHash-2-4 in its 128-bit form (zolt/siphash.h).
// Keyed with a secret, so a zone's contents cannot be chosen to make two RRsets share a key.

#include <array>
#include <cstdint>

#include "zolt/siphash.h"

namespace ozn::dnssec {

using Hash128 = zolt::SipHash128Value;

class SipHash128 : public zolt::SipHash {
 public:
  explicit SipHash128(const std::array<uint8_t, 16>& key)
      : zolt::SipHash(key, zolt::SipHash::Width::Bits128) {}
  Hash128 finish() const { return finish128(); }
};

}  // namespace ozn::dnssec
