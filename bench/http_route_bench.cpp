// The cost of answering one request without sockets: routing, query decoding, the cache hold
// and the JSON reply.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/sample_cache.h"
#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"

namespace {

void routeBench(benchmark::State& state, const std::string& target, int records) {
  ozn::NameCache cache{ozn::listedSize};
  ozn::bench::fillSampleCache(cache, records);
  const std::string mode = "light";
  const uint64_t before = ozn::bench::heapAllocations();
  for (auto _ : state) {
    auto reply = ozn::route(target, cache, mode);
    // A streamed body (/names) is made here in full, as the server would send it.
    const std::string body = ozn::takeBody(reply);
    benchmark::DoNotOptimize(body);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(ozn::bench::heapAllocations() - before),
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
void BM_Names100k(benchmark::State& s) {
  routeBench(s, "/names", 100000);
}
void BM_Redirect(benchmark::State& s) {
  routeBench(s, "//health?x=1", 100);
}

BENCHMARK(BM_ResolveHit);
BENCHMARK(BM_ResolveMiss);
BENCHMARK(BM_Health);
BENCHMARK(BM_Names100);
BENCHMARK(BM_Names100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redirect);

}  // namespace

BENCHMARK_MAIN();
