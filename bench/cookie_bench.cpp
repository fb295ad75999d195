// The cost of DNS cookies per query: making a server cookie and checking one (IPv4 and IPv6),
// and the SipHash inside them, own against OpenSSL's EVP_MAC "SIPHASH" fetched once (a context
// made per call, and one context per thread keyed again per call). The cookies use the own one:
// these cases show by how much it is the cheaper.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "cmd/ozn/dnsservice/cookie.h"
#include "zolt/siphash.h"

namespace {

const std::array<uint8_t, 16> kKey = {0xe5, 0xe9, 0x73, 0xe5, 0xa6, 0xb2, 0xa4, 0x3f,
                                      0x48, 0xe7, 0xdc, 0x84, 0x9e, 0x37, 0xbf, 0xcf};
const std::array<uint8_t, 8> kClient = {0x24, 0x64, 0xc4, 0xab, 0xcf, 0x10, 0xc9, 0x57};
const std::array<uint8_t, 4> kIPv4 = {198, 51, 100, 100};
const std::array<uint8_t, 16> kIPv6 = {0x20, 0x01, 0x0d, 0xb8, 0x02, 0x20, 0x00, 0x01,
                                       0x59, 0xde, 0xd0, 0xf4, 0x87, 0x69, 0x82, 0xb8};

// The secret is built before the loop, so only the cookie is timed. The timestamp steps by one
// each iteration, so successive calls hash different input.
void makeCookie(benchmark::State& state, std::span<const uint8_t> ip) {
  const ozn::CookieSecret secret(kKey);
  uint32_t now = 1559731985;
  for (auto _ : state) {
    auto c = ozn::makeServerCookie(kClient, ip, now++, secret);
    benchmark::DoNotOptimize(c);
  }
}

// The cookie is made once with the same client, address, time and secret it is checked with, so
// the timed path is that of acceptance.
void checkCookie(benchmark::State& state, std::span<const uint8_t> ip) {
  const ozn::CookieSecret secret(kKey);
  const uint32_t now = 1559731985;
  const auto cookie = ozn::makeServerCookie(kClient, ip, now, secret);
  int64_t valid = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cookie);
    valid += ozn::cookieValid(ozn::checkServerCookie(kClient, cookie, ip, now, secret));
  }
  // A rejection could cost less than a full check, so one is enough to void the time: 999 valid of
  // 1000 iterations fails the case.
  if (valid != static_cast<int64_t>(state.iterations())) state.SkipWithError("cookie not valid");
}

void BM_CookieMakeIPv4(benchmark::State& state) {
  makeCookie(state, kIPv4);
}
void BM_CookieMakeIPv6(benchmark::State& state) {
  makeCookie(state, kIPv6);
}
void BM_CookieCheckIPv4(benchmark::State& state) {
  checkCookie(state, kIPv4);
}
void BM_CookieCheckIPv6(benchmark::State& state) {
  checkCookie(state, kIPv6);
}

// The hash input of an IPv4 cookie: client cookie, version, reserved, timestamp, address.
std::array<uint8_t, 20> hashInput() {
  std::array<uint8_t, 20> in{};
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<uint8_t>(i * 7);
  return in;
}

void BM_SipHashOwn20(benchmark::State& state) {
  auto in = hashInput();
  for (auto _ : state) {
    // Stepping the first byte, which wraps from 255 to 0, keeps the hash from being computed once
    // and lifted out of the loop.
    ++in[0];
    benchmark::DoNotOptimize(zolt::SipHash64(kKey, in));
  }
}

// params holds pointers to size, c and d of this same object. A copy would point into its source
// and free mac a second time, so copying is deleted, and the object must outlive the calls that
// read params.
struct EvpSipHash {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  // Eight bytes fit the out arrays below. OpenSSL's default for SipHash is 16, and EVP_MAC_final
  // fails when the buffer is smaller than the output size.
  size_t size = 8;
  unsigned c = 2, d = 4;
  OSSL_PARAM params[4] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                          OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                          OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
                          OSSL_PARAM_construct_end()};
  EvpSipHash() = default;
  EvpSipHash(const EvpSipHash&) = delete;
  EvpSipHash& operator=(const EvpSipHash&) = delete;
  ~EvpSipHash() { EVP_MAC_free(mac); }
};

// A new context starts with the default parameters, so they are passed at each init, and their
// handling is timed along with the allocation and the free.
void BM_SipHashEvpMacContextPerCall(benchmark::State& state) {
  const EvpSipHash evp;
  auto in = hashInput();
  std::array<uint8_t, 8> out{};
  size_t len = 0;
  for (auto _ : state) {
    ++in[0];
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(evp.mac);
    if (ctx == nullptr || EVP_MAC_init(ctx, kKey.data(), kKey.size(), evp.params) != 1 ||
        EVP_MAC_update(ctx, in.data(), in.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1)
      std::abort();
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}

void BM_SipHashEvpMacContextRekeyed(benchmark::State& state) {
  const EvpSipHash evp;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(evp.mac);
  // Size and rounds stay with the context across later inits, so the loop passes null for them and
  // only the key again.
  if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, evp.params) != 1) std::abort();
  auto in = hashInput();
  std::array<uint8_t, 8> out{};
  size_t len = 0;
  for (auto _ : state) {
    ++in[0];
    // Init with the key starts a new hash after the last final has ended the previous one.
    if (EVP_MAC_init(ctx, kKey.data(), kKey.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, in.data(), in.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1)
      std::abort();
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
}

BENCHMARK(BM_CookieMakeIPv4);
BENCHMARK(BM_CookieMakeIPv6);
BENCHMARK(BM_CookieCheckIPv4);
BENCHMARK(BM_CookieCheckIPv6);
BENCHMARK(BM_SipHashOwn20);
BENCHMARK(BM_SipHashEvpMacContextPerCall);
BENCHMARK(BM_SipHashEvpMacContextRekeyed);

}  // namespace

BENCHMARK_MAIN();
