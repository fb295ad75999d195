#pragma once
// Signing RRsets of qova. with the zone's keys, with the signature cache in front: what the
// answering path calls for a query with DO set.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cmd/ozn/dnssec/canonical.h"
#include "cmd/ozn/dnssec/keyfile.h"
#include "cmd/ozn/dnssec/sigcache.h"
#include "cmd/ozn/dnssec/window.h"

namespace ozn::dnssec {

struct SignResult {
  SignError error = SignError::None;
  RRSIGRdata rrsig{};  // the whole RRSIG RDATA when error is None

  bool ok() const { return error == SignError::None; }
};

// The zone's keys and what is made from them; immutable, cheap to copy (copies share the keys),
// safe to use from many threads at once. Signs afresh on every call.
class Signer {
 public:
  explicit Signer(KeySet keys);

  const KeySet& keys() const;
  // The DNSKEY RRset's RDATAs, in KeySet::published() order; they live as long as the signer.
  std::span<const std::span<const uint8_t>> dnskeyRdatas() const;
  // The key that signs RRsets of type: the DNSKEY signer for DNSKEY, the zone signer otherwise.
  const ZoneKey& keyFor(uint16_t type) const;

  // The RRSIG RDATA over rrset for the window: the type, the key's algorithm and tag, the owner's
  // labels, rrset.ttl as original TTL, the window's times, signer qova., and the signature over
  // signedData(). On failure the error says why (BadOwner, OutOfZone, Empty, BadRdata, Crypto).
  SignResult sign(const RRset& rrset, const Window& window) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// A Signer with a bounded SignatureCache in front. Positive RRsets, per-name NSECs and the SOA
// alike are kept by a key hashing all that the signature covers (window, key, type, TTL, the owner
// lower-cased, each RDATA), so a record replaced by new content never meets an old signature, and
// a new window never meets one of the last. Safe to use from many threads at once.
class CachedSigner {
 public:
  // A cache within cacheBytes (see SignatureCache), keyed with a secret from the system's random
  // source. Throws std::bad_alloc when the cache cannot be mapped, std::runtime_error when the
  // random source fails (both at start only).
  CachedSigner(Signer signer, size_t cacheBytes);
  // The same with a given hash secret (tests and benchmarks).
  CachedSigner(Signer signer, size_t cacheBytes, const std::array<uint8_t, 16>& secret);

  // Signer::sign's result, from the cache when this content was signed before in this window.
  // Failures are not cached.
  SignResult sign(const RRset& rrset, const Window& window) const;

  // The apex DNSKEY RRset with the given TTL and its RRSIG by the DNSKEY signer, cached as above.
  struct DNSKEYAnswer {
    std::span<const std::span<const uint8_t>> rdatas;  // as Signer::dnskeyRdatas()
    SignResult rrsig;
  };
  DNSKEYAnswer dnskey(uint32_t ttl, const Window& window) const;

  const Signer& signer() const { return signer_; }
  const SignatureCache& cache() const { return cache_; }

 private:
  Signer signer_;
  std::array<uint8_t, 16> secret_;
  // Thread-safe on its own; what it holds is not part of this object's value.
  mutable SignatureCache cache_;
};

}  // namespace ozn::dnssec
