// The cost of answering one request without sockets: routing, query decoding, the cache hold
// and the JSON reply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "cmd/ozn/httpapi.h"

// Every heap allocation of the process is counted, so each case reports how many one reply
// costs (the reply body itself is one).
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

void fill(ozn::NameCache& cache, int records) {
  auto w = cache.write();
  auto known = std::make_shared<ozn::NameRecord>();
  known->Name = "belvix";
  known->A = {"192.0.2.10", "192.0.2.11"};
  known->TXT = {"v=spf1 -all", "hello from belvix"};
  w.store(known);
  for (int i = 0; i < records; ++i) {
    auto rec = std::make_shared<ozn::NameRecord>();
    rec->Name = "name" + std::to_string(i);
    rec->A = {"198.51.100." + std::to_string(i % 250)};
    w.store(rec);
  }
  w.setLastRoot("0000000000000000000000000000000000000000000000000000000000000000");
}

void routeBench(benchmark::State& state, const std::string& target, int records) {
  ozn::NameCache cache;
  fill(cache, records);
  const std::string mode = "light";
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    auto reply = ozn::route(target, cache, mode);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_ResolveHit(benchmark::State& s) {
  routeBench(s, "/resolve?name=belvix.qova", 100);
}
void BM_ResolveMiss(benchmark::State& s) {
  routeBench(s, "/resolve?name=absent", 100);
}
void BM_Health(benchmark::State& s) {
  routeBench(s, "/health", 100);
}
void BM_Names100(benchmark::State& s) {
  routeBench(s, "/names", 100);
}
void BM_Redirect(benchmark::State& s) {
  routeBench(s, "//health?x=1", 100);
}

BENCHMARK(BM_ResolveHit);
BENCHMARK(BM_ResolveMiss);
BENCHMARK(BM_Health);
BENCHMARK(BM_Names100);
BENCHMARK(BM_Redirect);

}  // namespace

BENCHMARK_MAIN();
