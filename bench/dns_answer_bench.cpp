// The cost of one DNS query without sockets: header checks, decoding, the cache lookup,
// answering and encoding, on a cache of 1,000 names (and, for the scaling cases, of 100,000 and
// 1,000,000 names).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "cmd/ozn/dnsservice/answer.h"

namespace {

constexpr int kNames = 1000;

// The number is padded to six digits by adding 1000000 and dropping the leading 1: 500 gives
// 1000500, then name000500. Names have one length and stay distinct for i from 0 to 999999;
// 1000000 would give name000000 again.
std::string label(int i) {
  return "name" + std::to_string(1000000 + i).substr(1);
}

void fill(ozn::NameCache& cache, int names) {
  for (int i = 0; i < names; ++i) {
    auto rec = std::make_shared<ozn::NameRecord>();
    rec->Name = label(i);
    // The last three octets are i in base 256, so each name has an address of its own and a
    // reverse lookup has a single owner: 500 gives 10.0.1.244.
    rec->A = {"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
              std::to_string(i % 256)};
    rec->AAAA = {"2001:db8::" + std::to_string(i)};
    rec->TXT = {"v=bench " + std::to_string(i)};
    cache.write().store(*rec);
  }
}

std::vector<uint8_t> query(const std::string& name, uint16_t type) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each label goes behind its length: name000500.qova. becomes 10, name000500, 4, qova, and the
  // closing 0 follows the loop. A final dot adds no label; an empty label in the middle would
  // write a 0 and end the name early.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  return q;
}

// Runs the listener's path over the given queries in turn.
void serveBench(benchmark::State& state, const std::vector<std::vector<uint8_t>>& queries,
                int names = kNames) {
  // Large caches are filled once and kept for the cases that share their size.
  static std::map<int, std::unique_ptr<ozn::NameCache>> caches;
  // A new size gets a null slot here, which marks it as not yet filled. The harness may call a
  // case several times with growing iteration counts, and the later calls find the cache ready.
  auto& slot = caches[names];
  if (!slot) {
    slot = std::make_unique<ozn::NameCache>();
    fill(*slot, names);
  }
  const ozn::NameCache& cache = *slot;
  std::vector<uint8_t> out(65535);
  size_t i = 0;
  size_t bytes = 0;
  // Read after the cache is filled and out is allocated, so neither counts towards the cost of a
  // query.
  const uint64_t before = ozn::bench::heapAllocations();
  for (auto _ : state) {
    const auto r = ozn::serveMessage(queries[i], cache, out).reply;
    if (!r) state.SkipWithError("no reply");
    bytes += *r;
    benchmark::DoNotOptimize(out.data());
    if (++i == queries.size()) i = 0;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(ozn::bench::heapAllocations() - before),
                         benchmark::Counter::kAvgIterations);
  state.counters["reply_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_AHit(benchmark::State& state) {
  serveBench(state, {query(label(500) + ".qova.", 1)});
}
void BM_AHitSpread(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> qs;
  for (int i = 0; i < kNames; ++i)
    qs.push_back(query(label(i) + ".qova.", 1));
  serveBench(state, qs);
}
void BM_AAAAHit(benchmark::State& state) {
  serveBench(state, {query(label(500) + ".qova.", 28)});
}
void BM_TXTHit(benchmark::State& state) {
  serveBench(state, {query(label(500) + ".qova.", 16)});
}
void BM_NXDomain(benchmark::State& state) {
  serveBench(state, {query("absent.qova.", 1)});
}
void BM_ApexSOA(benchmark::State& state) {
  serveBench(state, {query("qova.", 6)});
}
void BM_Refused(benchmark::State& state) {
  serveBench(state, {query("example.com.", 1)});
}
void BM_PTR(benchmark::State& state) {
  serveBench(state, {query("244.1.0.10.in-addr.arpa.", 12)});
}
// Spread over every name, so the lookups leave the CPU caches as the cache grows.
std::vector<std::vector<uint8_t>> spread(int names, int count, bool reverse) {
  std::vector<std::vector<uint8_t>> qs;
  for (int k = 0; k < count; ++k) {
    // The product is taken in 64 bits, as 32 would wrap from k = 2 on. With 1000 names, k = 1, 2,
    // 3 give 761, 522, 283. The multiplier shares no factor with the sizes used, so no name
    // repeats until k reaches names.
    const int i = static_cast<int>((static_cast<uint64_t>(k) * 2654435761u) % names);
    if (reverse) {
      // The octets are those of fill, last first; a change to one needs the same in the other, or
      // the lookups miss.
      qs.push_back(query(std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i / 65536) + ".10.in-addr.arpa.",
                         12));
    } else {
      qs.push_back(query(label(i) + ".qova.", 1));
    }
  }
  return qs;
}
void BM_AHitSpread1k(benchmark::State& state) {
  serveBench(state, spread(1000, 4096, false), 1000);
}
void BM_AHitSpread1M(benchmark::State& state) {
  serveBench(state, spread(1000000, 4096, false), 1000000);
}
void BM_AHitSpread100k(benchmark::State& state) {
  serveBench(state, spread(100000, 4096, false), 100000);
}
void BM_PTRSpread100k(benchmark::State& state) {
  serveBench(state, spread(100000, 4096, true), 100000);
}

BENCHMARK(BM_AHit);
BENCHMARK(BM_AHitSpread);
BENCHMARK(BM_AAAAHit);
BENCHMARK(BM_TXTHit);
BENCHMARK(BM_NXDomain);
BENCHMARK(BM_ApexSOA);
BENCHMARK(BM_Refused);
BENCHMARK(BM_PTR);
BENCHMARK(BM_AHitSpread1k);
BENCHMARK(BM_AHitSpread100k);
BENCHMARK(BM_PTRSpread100k);
// Cases run in the order registered, so the million-name cache, kept once filled, is not yet in
// memory during the smaller ones.
BENCHMARK(BM_AHitSpread1M);

}  // namespace

BENCHMARK_MAIN();
