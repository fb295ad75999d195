/*
 * Checks how a moment is mapped to a numbered window with a signature inception and expiration
 * time. expectProperties() holds the rules that must be true at any moment, and the tests apply it
 * to chosen edge cases and to 2000 pseudo-random times. The times are 32-bit and wrap, so near()
 * widens them before they are compared.
 */
#include "cmd/ozn/dnssec/window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using ozn::dnssec::kInceptionLead;
using ozn::dnssec::kMinRemaining;
using ozn::dnssec::kWindowPeriod;
using ozn::dnssec::Window;
using ozn::dnssec::windowAt;

// RRSIG times are serial numbers: the 64-bit time they stand for near now.
int64_t near(uint32_t serial, int64_t now) {
  // The subtraction wraps modulo 2^32 and the cast reads the result as a signed distance. With now
  // = 4400000000, whose low 32 bits are 105032704, a serial of 105029104 is 3600 behind and gives
  // 4399996400. This holds only within about 68 years of now.
  return now + static_cast<int32_t>(serial - static_cast<uint32_t>(now));
}

void expectProperties(int64_t now) {
  const Window w = windowAt(now);
  const int64_t inception = near(w.inception, now);
  const int64_t expiration = near(w.expiration, now);
  EXPECT_GE(now - inception, 3600) << "inception at least an hour past";
  EXPECT_GE(expiration - now, 7 * 86400) << "at least seven days left";
  EXPECT_LE(expiration - now, kWindowPeriod + kMinRemaining);
  EXPECT_EQ(expiration - inception, kWindowPeriod + kMinRemaining + kInceptionLead);
  EXPECT_EQ(windowAt(now), w) << "a pure function of the time";
  // One window over its whole period, the next from the period's end.
  const int64_t start = w.index * kWindowPeriod;
  EXPECT_LE(start, now);
  EXPECT_LT(now, start + kWindowPeriod);
  // The first and last second of the period must give the same window as now, and the second after
  // that the next one.
  EXPECT_EQ(windowAt(start), w);
  EXPECT_EQ(windowAt(start + kWindowPeriod - 1), w);
  EXPECT_EQ(windowAt(start + kWindowPeriod).index, w.index + 1);
  EXPECT_EQ(near(windowAt(start + kWindowPeriod).inception, now), inception + kWindowPeriod);
}

TEST(DNSSECWindow, PropertiesAtChosenMoments) {
  struct Case {
    std::string name;
    int64_t now;
    int64_t index;
  } cases[] = {
      {"epoch", 0, 0},
      {"one second before a roll", 20000 * kWindowPeriod - 1, 19999},
      {"at a roll", 20000 * kWindowPeriod, 20000},
      {"one second after a roll", 20000 * kWindowPeriod + 1, 20000},
      {"2026-01-01", 1767225600, 1767225600 / kWindowPeriod},
      {"past 2038", 2200000000, 2200000000 / kWindowPeriod},
      {"past 2106: serial times wrap", 4400000000, 4400000000 / kWindowPeriod},
      {"before 1970", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For -1 the index has to round down: plain integer division would give 0, and the window
    // would then start after the moment it is meant to cover.
    EXPECT_EQ(windowAt(c.now).index, c.index);
    expectProperties(c.now);
  }
}

TEST(DNSSECWindow, PropertiesOverASweepOfTimes) {
  // The fixed seed repeats the same times on each run, and the range spans 2^31, where signed
  // 32-bit time ends.
  std::mt19937_64 rng(21);
  std::uniform_int_distribution<int64_t> any(1'500'000'000, 2'500'000'000);
  for (int i = 0; i < 2000; ++i) {
    const int64_t now = any(rng);
    SCOPED_TRACE(now);
    expectProperties(now);
  }
}

TEST(DNSSECWindow, ReplicasAgreeWithinAPeriod) {
  // Two replicas whose clocks differ but read the same period write the same times.
  const int64_t start = 20500 * kWindowPeriod;
  EXPECT_EQ(windowAt(start + 10), windowAt(start + kWindowPeriod - 10));
  // An hour before the period starts and eight days after it, written out as numbers so that a
  // changed constant shows up here.
  EXPECT_EQ(windowAt(start).inception, static_cast<uint32_t>(start - 3600));
  EXPECT_EQ(windowAt(start).expiration, static_cast<uint32_t>(start + 8 * 86400));
}

}  // namespace
