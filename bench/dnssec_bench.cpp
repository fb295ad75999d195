// Online signing costs: a fresh signature over the compact-denial NSEC of a new name each
// iteration (what a query for a random nonexistent name costs with DO set), the same through the
// cache (hashing and the insert added), a warm cache hit on an A RRset from 1 and 4 threads, and
// the cache's hit ratio at each size under a skewed load over a million names, with the bytes one
// entry takes, from which the default DNSSEC_CACHE_MB is chosen.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/ozn/dnssec/nsec.h"
#include "cmd/ozn/dnssec/signer.h"

namespace {

using namespace ozn::dnssec;

const std::array<uint8_t, 16> kSecret{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const Window kWindow = windowAt(1767225600);

Signer signerFor(uint8_t algorithm) {
  std::vector<uint8_t> priv(kPrivateKeySize);
  RAND_bytes(priv.data(), static_cast<int>(priv.size()));
  priv[0] &= 0x7f;
  std::string problem;
  auto key = SigningKey::fromPrivate(algorithm, priv, problem);
  ZoneKey zk = makeZoneKey(std::move(*key), kFlagZone | kFlagSEP);
  return Signer(KeySet{zk, zk, true});
}

// "n<i>.qova." in wire form into out; returns its length.
size_t nameOf(uint64_t i, uint8_t* out) {
  char label[24];
  const int n = std::snprintf(label, sizeof label, "n%llu", static_cast<unsigned long long>(i));
  out[0] = static_cast<uint8_t>(n);
  std::copy(label, label + n, out + 1);
  std::copy(kZoneWire.begin(), kZoneWire.end(), out + 1 + n);
  return static_cast<size_t>(1 + n) + kZoneWire.size();
}

void BM_SignCompactNSEC(benchmark::State& state) {
  const Signer signer = signerFor(static_cast<uint8_t>(state.range(0)));
  uint64_t i = 0;
  uint8_t owner[64];
  for (auto _ : state) {
    const size_t len = nameOf(i++, owner);
    const auto rdata = compactNXNAMERdata(std::span<const uint8_t>(owner, len));
    const std::span<const uint8_t> view(*rdata);
    const SignResult r = signer.sign({std::span<const uint8_t>(owner, len), kTypeNSEC, 300,
                                      std::span<const std::span<const uint8_t>>(&view, 1)},
                                     kWindow);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Every name new, so every call misses, signs and stores.
void BM_CachedSignCompactNSECMiss(benchmark::State& state) {
  static const CachedSigner cached(signerFor(kAlgECDSAP256SHA256), size_t{64} << 20, kSecret);
  // Names never repeat, over every run the harness makes of this benchmark.
  static std::atomic<uint64_t> counter{0};
  uint8_t owner[64];
  for (auto _ : state) {
    const size_t len = nameOf(counter++, owner);
    const auto rdata = compactNXNAMERdata(std::span<const uint8_t>(owner, len));
    const std::span<const uint8_t> view(*rdata);
    benchmark::DoNotOptimize(cached.sign({std::span<const uint8_t>(owner, len), kTypeNSEC, 300,
                                          std::span<const std::span<const uint8_t>>(&view, 1)},
                                         kWindow));
  }
  state.SetItemsProcessed(state.iterations());
}

// 1,000 A RRsets signed once, then asked for in turn with the question's letter case changed.
void BM_CachedSignAHit(benchmark::State& state) {
  static const CachedSigner cached(signerFor(kAlgECDSAP256SHA256), size_t{64} << 20, kSecret);
  constexpr uint64_t kNames = 1000;
  struct Entry {
    uint8_t owner[64];
    size_t len;
    uint8_t a[4];
  };
  static const std::vector<Entry> names = [] {
    std::vector<Entry> v(kNames);
    for (uint64_t i = 0; i < kNames; ++i) {
      v[i].len = nameOf(i, v[i].owner);
      v[i].owner[1] = 'N';  // as a resolver randomising case would ask
      v[i].a[0] = 10;
      v[i].a[1] = 0;
      v[i].a[2] = static_cast<uint8_t>(i >> 8);
      v[i].a[3] = static_cast<uint8_t>(i);
    }
    return v;
  }();
  auto ask = [&](const Entry& e) {
    const std::span<const uint8_t> view(e.a, 4);
    return cached.sign({std::span<const uint8_t>(e.owner, e.len), 1, 300,
                        std::span<const std::span<const uint8_t>>(&view, 1)},
                       kWindow);
  };
  if (state.thread_index() == 0)
    for (const auto& e : names)
      ask(e);
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state)
    benchmark::DoNotOptimize(ask(names[i++ % kNames]));
  state.SetItemsProcessed(state.iterations());
}

// The raw cache lookup of a present key, without the hashing of an RRset.
void BM_CacheLookupHit(benchmark::State& state) {
  static SignatureCache cache(size_t{64} << 20);
  constexpr uint64_t kKeys = 1000;
  auto keyOf = [](uint64_t i) {
    return Hash128{i * 0x9e3779b97f4a7c15ULL, i * 0xc2b2ae3d27d4eb4fULL};
  };
  if (state.thread_index() == 0)
    for (uint64_t i = 0; i < kKeys; ++i)
      cache.insert(keyOf(i), RRSIGRdata{});
  RRSIGRdata out{};
  uint64_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(cache.lookup(keyOf(i++ % kKeys), out));
  state.SetItemsProcessed(state.iterations());
}

// Hit ratio under load over 1 M names with Zipf-distributed popularity (exponent 0.9; each name
// with two signed RRsets, say A and its denial of AAAA), and a tenth of the queries for random
// nonexistent names, each a new entry. Argument: the cache size in MiB.
void BM_CacheHitRatio(benchmark::State& state) {
  constexpr uint64_t kNames = 1'000'000;
  static const std::vector<double> cdf = [] {
    std::vector<double> c(kNames);
    double sum = 0;
    for (uint64_t i = 0; i < kNames; ++i)
      c[i] = (sum += 1.0 / std::pow(double(i + 1), 0.9));
    for (auto& v : c)
      v /= sum;
    return c;
  }();
  SignatureCache cache(static_cast<size_t>(state.range(0)) << 20);
  uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto keyOf = [](uint64_t i) {
    uint64_t h = i * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
    h ^= h >> 29;
    return Hash128{i, h * 0xbf58476d1ce4e5b9ULL};
  };
  // Warm up with as many queries as measured, so the ratio is the steady one.
  uint64_t hits = 0, lookups = 0, fresh = 1ULL << 40;
  RRSIGRdata out{};
  auto query = [&] {
    const uint64_t r = next();
    uint64_t k;
    if (r % 10 == 0) {
      k = fresh++;
    } else {
      const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
      const uint64_t name =
          static_cast<uint64_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
      k = name * 2 + (r >> 8) % 2;
    }
    const bool hit = cache.lookup(keyOf(k), out);
    if (!hit) cache.insert(keyOf(k), out);
    return hit;
  };
  for (int i = 0; i < 3'000'000; ++i)
    query();
  for (auto _ : state) {
    hits += query();
    ++lookups;
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(lookups);
  state.counters["entries"] = static_cast<double>(cache.capacity());
  state.counters["bytes_per_entry"] =
      static_cast<double>(cache.memoryBytes()) / static_cast<double>(cache.capacity());
}

}  // namespace

BENCHMARK(BM_SignCompactNSEC)->Arg(kAlgECDSAP256SHA256)->Arg(kAlgED25519);
BENCHMARK(BM_CachedSignCompactNSECMiss);
BENCHMARK(BM_CachedSignAHit);
BENCHMARK(BM_CachedSignAHit)->Threads(4);
BENCHMARK(BM_CacheLookupHit);
BENCHMARK(BM_CacheLookupHit)->Threads(4);
BENCHMARK(BM_CacheHitRatio)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Iterations(3'000'000);

BENCHMARK_MAIN();
