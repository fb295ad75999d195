#include "cmd/ozn/dnssec/sigcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ozn::dnssec::Hash128;
using ozn::dnssec::RRSIGRdata;
using ozn::dnssec::SignatureCache;

Hash128 keyOf(uint64_t i) {
  // Spread over the sets as a real hash is.
  uint64_t x = i * 0x9e3779b97f4a7c15ULL + 1;
  x ^= x >> 31;
  return Hash128{i, x * 0xbf58476d1ce4e5b9ULL};
}

// A value that tells which key it was stored under, in every one of its bytes.
RRSIGRdata valueOf(const Hash128& k) {
  RRSIGRdata v{};
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>(k.lo * 31 + k.hi + i);
  return v;
}

TEST(DNSSECSignatureCache, HitsMissesAndReplacement) {
  SignatureCache cache(1 << 20);
  RRSIGRdata out{};
  out.fill(7);
  EXPECT_FALSE(cache.lookup(keyOf(1), out));
  EXPECT_EQ(out[0], 7) << "a miss leaves out as it was";
  cache.insert(keyOf(1), valueOf(keyOf(1)));
  ASSERT_TRUE(cache.lookup(keyOf(1), out));
  EXPECT_EQ(out, valueOf(keyOf(1)));
  // Another key that differs in one half only is another entry.
  EXPECT_FALSE(cache.lookup(Hash128{keyOf(1).lo ^ 1, keyOf(1).hi}, out));
  // Storing under a key again replaces its value.
  RRSIGRdata other{};
  other.fill(0x5a);
  cache.insert(keyOf(1), other);
  ASSERT_TRUE(cache.lookup(keyOf(1), out));
  EXPECT_EQ(out, other);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(DNSSECSignatureCache, StaysWithinItsBound) {
  struct Case {
    std::string name;
    size_t bytes;
  } cases[] = {{"less than a set", 100}, {"64 KiB", 64 << 10}, {"1 MiB", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureCache cache(c.bytes);
    if (c.bytes >= 1024) {
      EXPECT_LE(cache.memoryBytes(), c.bytes);
    }
    EXPECT_EQ(cache.capacity() % SignatureCache::kWays, 0u);
    EXPECT_GE(cache.capacity(), SignatureCache::kWays);
    // Ten times as many entries as fit: every insert still lands, the count never passes the
    // capacity, and the entry just stored is always there.
    const uint64_t n = cache.capacity() * 10;
    RRSIGRdata out{};
    for (uint64_t i = 0; i < n; ++i) {
      cache.insert(keyOf(i), valueOf(keyOf(i)));
      ASSERT_TRUE(cache.lookup(keyOf(i), out));
      ASSERT_EQ(out, valueOf(keyOf(i)));
    }
    EXPECT_LE(cache.size(), cache.capacity());
    EXPECT_GE(cache.size(), cache.capacity() * 9 / 10) << "sets fill evenly";
    size_t found = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (!cache.lookup(keyOf(i), out)) continue;
      ++found;
      ASSERT_EQ(out, valueOf(keyOf(i)));
    }
    EXPECT_EQ(found, cache.size());
  }
}

TEST(DNSSECSignatureCache, ClockKeepsEntriesInUse) {
  // Under a set's worth of memory the cache is one set: every key meets every other.
  SignatureCache cache(1);
  ASSERT_EQ(cache.capacity(), SignatureCache::kWays);
  RRSIGRdata out{};
  for (uint64_t i = 0; i < 8; ++i)
    cache.insert(keyOf(i), valueOf(keyOf(i)));
  for (uint64_t i = 0; i < 4; ++i)
    ASSERT_TRUE(cache.lookup(keyOf(i), out));
  // Four new entries take the places of the four not used since they came in.
  for (uint64_t i = 100; i < 104; ++i)
    cache.insert(keyOf(i), valueOf(keyOf(i)));
  for (uint64_t i = 0; i < 4; ++i)
    EXPECT_TRUE(cache.lookup(keyOf(i), out)) << i;
  for (uint64_t i = 4; i < 8; ++i)
    EXPECT_FALSE(cache.lookup(keyOf(i), out)) << i;
  for (uint64_t i = 100; i < 104; ++i)
    EXPECT_TRUE(cache.lookup(keyOf(i), out)) << i;
  // Once the hand has passed, used entries too give way when nothing else is left.
  for (uint64_t i = 200; i < 216; ++i)
    cache.insert(keyOf(i), valueOf(keyOf(i)));
  for (uint64_t i = 0; i < 4; ++i)
    EXPECT_FALSE(cache.lookup(keyOf(i), out)) << i;
  EXPECT_EQ(cache.size(), 8u);
}

TEST(DNSSECSignatureCache, ReadersNeverSeeATornEntry) {
  // Few sets, so readers and writers meet on the same ones all the time.
  SignatureCache cache(16 * 1024);
  constexpr uint64_t kKeys = 2000;
  constexpr int kOps = 100'000;
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      uint64_t x = static_cast<uint64_t>(t) * 7919 + 1;
      RRSIGRdata out{};
      for (int i = 0; i < kOps; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const Hash128 k = keyOf((x >> 33) % kKeys);
        // Two threads write, four only read.
        if (t < 2) {
          cache.insert(k, valueOf(k));
        } else if (cache.lookup(k, out)) {
          ++hits;
          if (out != valueOf(k)) ++torn;
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(hits.load(), 0u);
}

TEST(DNSSECSignatureCache, SizeFromTheSetting) {
  struct Case {
    std::string in;
    std::optional<size_t> want;
  } cases[] = {
      {"", size_t{ozn::dnssec::kDefaultCacheMiB} << 20},
      {"1", size_t{1} << 20},
      {"256", size_t{256} << 20},
      {"1048576", size_t{1} << 40},
      {"0", std::nullopt},
      {"1048577", std::nullopt},
      {"-1", std::nullopt},
      {"64MB", std::nullopt},
      {" 64", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ozn::dnssec::cacheBytesFromMiB(c.in), c.want);
  }
}

}  // namespace
