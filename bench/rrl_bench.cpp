// The cost of one rate-limiting decision per UDP reply: one source at a rate never reached (what
// every reply pays with RRL_RATE set), many sources, one source past its rate, and one source
// from several threads at once (the slot every worker then updates).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "cmd/ozn/dnsservice/rrl.h"

namespace {

uint64_t prefixOf(uint32_t ipv4) {
  sockaddr_storage ss{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ipv4);
  std::memcpy(&ss, &sin, sizeof sin);
  return ozn::rrlPrefix(ss);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void run(benchmark::State& state, ozn::ResponseLimiter& rrl, uint32_t sources) {
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
  int64_t sent = 0;
  const int64_t now = nowNs();  // one reading per batch in the listener: a fixed one here
  for (auto _ : state) {
    const uint64_t p = prefixOf(0x7F000001u + ((i++ % sources) << 8));
    sent += rrl.decide(p, now) == ozn::RrlVerdict::Send;
  }
  state.counters["sent"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
}

void BM_RrlOneSourceNeverLimited(benchmark::State& state) {
  static ozn::ResponseLimiter rrl(100'000'000, 2, 1);
  run(state, rrl, 1);
}
void BM_RrlManySources(benchmark::State& state) {
  static ozn::ResponseLimiter rrl(100'000'000, 2, 2);
  run(state, rrl, 1'000'000);
}
void BM_RrlOneSourceLimited(benchmark::State& state) {
  static ozn::ResponseLimiter rrl(20, 2, 3);
  run(state, rrl, 1);
}

BENCHMARK(BM_RrlOneSourceNeverLimited);
BENCHMARK(BM_RrlOneSourceNeverLimited)->Threads(4);
BENCHMARK(BM_RrlManySources);
BENCHMARK(BM_RrlOneSourceLimited);
BENCHMARK(BM_RrlOneSourceLimited)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
