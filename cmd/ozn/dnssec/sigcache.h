#pragma once
// A bounded cache of RRSIG RDATA by 128-bit key, read by many DNS workers at once.
//
// Set-associative: a key's high half picks one set of kWays entries, and a lookup compares the
// keys of that set only. Each set is guarded by a sequence lock, so a hit writes nothing shared
// (but an entry's reference bit, once after each eviction sweep) and never waits for another
// reader; writers take the set alone for the few stores of one entry. Eviction is CLOCK within the
// set: the hand passes over entries used since it last came by, clearing their bit, and takes the
// first that was not. Each insert evicts at most one entry, so there is never a pause.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/ozn/dnssec/canonical.h"
#include "cmd/ozn/dnssec/siphash.h"

namespace ozn::dnssec {

class SignatureCache {
 public:
  static constexpr size_t kWays = 8;

  // A cache of at most bytes of memory (at least one set, whatever bytes says). The memory is
  // mapped here and comes into use as sets fill. Throws std::bad_alloc when it cannot be mapped.
  explicit SignatureCache(size_t bytes);
  ~SignatureCache();
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  // Copies the entry of key to out and marks it used; false when there is none (out untouched).
  // Never blocks on other readers; waits only while a writer holds the key's set.
  bool lookup(const Hash128& key, RRSIGRdata& out) const noexcept;

  // Stores value under key: over the entry of key when there is one, else in a free way of its
  // set, else over the set's CLOCK victim.
  void insert(const Hash128& key, const RRSIGRdata& value) noexcept;

  // How many entries fit, and the bytes the cache maps for them (at most the bytes asked for,
  // unless that was less than one set).
  size_t capacity() const noexcept;
  size_t memoryBytes() const noexcept;
  // Entries held now, counted over every set (tests and metrics; not cheap).
  size_t size() const noexcept;

 private:
  struct Set;
  Set& setOf(const Hash128& key) const noexcept;

  Set* sets_ = nullptr;  // a private anonymous mapping of setCount_ sets
  size_t setCount_ = 0;
  size_t mappedBytes_ = 0;
};

// The default DNSSEC_CACHE_MB. An entry takes 107 bytes, so 128 MiB hold 1.25 M signatures: one
// for every name of a million-name zone with room for denials. Measured (bench/dnssec_bench,
// BM_CacheHitRatio: 1 M names, Zipf 0.9 popularity, a tenth of queries for new nonexistent names)
// the hit ratio is 0.53, 0.60, 0.68, 0.75 and 0.78 at 16, 32, 64, 128 and 256 MiB: 128 is where
// doubling stops paying, and a million-name zone's 162 MiB plus it stays under 300 MiB.
inline constexpr size_t kDefaultCacheMiB = 128;

// The cache size in bytes from a DNSSEC_CACHE_MB value: a whole number of MiB from 1 to 1048576;
// an empty text gives kDefaultCacheMiB. nullopt for anything else.
std::optional<size_t> cacheBytesFromMiB(std::string_view text);

}  // namespace ozn::dnssec
