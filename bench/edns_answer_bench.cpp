// The socket-free cost of one query on the standards' paths, on a cache of 1,000 names: a query
// with an OPT record answered with EDNS_UDP_SIZE unset, set, and set with cookies (a valid server
// cookie checked and a fresh one made); and A questions in exact against folded letter case.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/ozn/dnsservice/answer.h"

namespace {

constexpr int kNames = 1000;

std::string label(int i) {
  return "name" + std::to_string(1000000 + i).substr(1);
}

const ozn::NameCache& cache() {
  static ozn::NameCache c;
  static const bool filled = [] {
    for (int i = 0; i < kNames; ++i) {
      ozn::NameRecord r;
      r.Name = label(i);
      r.A = {"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)};
      r.TXT = {"v=bench " + std::to_string(i)};
      c.write().store(r);
    }
    return true;
  }();
  (void)filled;
  return c;
}

// An A question for name, with an OPT record (udp 1232, DO) holding cookie when given.
std::vector<uint8_t> query(const std::string& name, bool opt, const std::vector<uint8_t>& cookie) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1,
                            0,    0,    0,    0,    0, static_cast<uint8_t>(opt ? 1 : 0)};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  if (opt) {
    const size_t rdlen = cookie.empty() ? 0 : 4 + cookie.size();
    q.insert(q.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, static_cast<uint8_t>(rdlen >> 8),
                       static_cast<uint8_t>(rdlen)});
    if (!cookie.empty()) {
      q.insert(q.end(), {0, 10, 0, static_cast<uint8_t>(cookie.size())});
      q.insert(q.end(), cookie.begin(), cookie.end());
    }
  }
  return q;
}

sockaddr_storage peer() {
  sockaddr_storage ss{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x7F000001);
  std::memcpy(&ss, &sin, sizeof sin);
  return ss;
}

std::vector<std::vector<uint8_t>> spread(bool opt, bool upper, const std::vector<uint8_t>& cookie) {
  std::vector<std::vector<uint8_t>> qs;
  for (int k = 0; k < 4096; ++k) {
    std::string n = label(static_cast<int>((static_cast<uint64_t>(k) * 2654435761u) % kNames));
    if (upper) n[0] = 'N';  // one capital: the folded path, as a caps-for-id resolver often asks
    qs.push_back(query(n + ".qova.", opt, cookie));
  }
  return qs;
}

void run(benchmark::State& state, const std::vector<std::vector<uint8_t>>& qs,
         const ozn::AnswerOptions& o) {
  const sockaddr_storage from = peer();
  std::vector<uint8_t> out(65535);
  size_t i = 0;
  for (auto _ : state) {
    const ozn::Served s =
        ozn::serveMessage(qs[i], cache(), out, o, {ozn::counters::Transport::UDP, &from});
    if (!s.reply) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(out.data());
    if (++i == qs.size()) i = 0;
  }
}

ozn::AnswerOptions options(uint16_t udp, bool cookies) {
  ozn::DNSStandards s;
  s.ednsUDPSize = udp;
  if (cookies) s.cookieSecret = "00112233445566778899aabbccddeeff";
  std::string problem;
  return *ozn::makeAnswerOptions(s, problem);
}

// A valid full cookie for the bench's client, as the server itself hands it out.
std::vector<uint8_t> validCookie(const ozn::AnswerOptions& o) {
  const std::vector<uint8_t> client = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto q = query(label(1) + ".qova.", true, client);
  const sockaddr_storage from = peer();
  std::vector<uint8_t> out(65535);
  const ozn::Served s =
      ozn::serveMessage(q, cache(), out, o, {ozn::counters::Transport::UDP, &from});
  // The reply's OPT record ends it; its COOKIE option is its last 24 bytes.
  return std::vector<uint8_t>(out.begin() + static_cast<long>(*s.reply) - 24,
                              out.begin() + static_cast<long>(*s.reply));
}

void BM_OptQueryEdnsUnset(benchmark::State& state) {
  run(state, spread(true, false, {}), options(0, false));
}
void BM_OptQueryEdnsSet(benchmark::State& state) {
  run(state, spread(true, false, {}), options(1232, false));
}
void BM_OptQueryCookies(benchmark::State& state) {
  const auto o = options(1232, true);
  run(state, spread(true, false, validCookie(o)), o);
}
void BM_AExactCase(benchmark::State& state) {
  run(state, spread(false, false, {}), options(0, false));
}
void BM_AFoldedCase(benchmark::State& state) {
  run(state, spread(false, true, {}), options(0, false));
}

BENCHMARK(BM_OptQueryEdnsUnset);
BENCHMARK(BM_OptQueryEdnsSet);
BENCHMARK(BM_OptQueryCookies);
BENCHMARK(BM_AExactCase);
BENCHMARK(BM_AFoldedCase);

}  // namespace

BENCHMARK_MAIN();
