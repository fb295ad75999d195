#include "cmd/ozn/dnsservice/rrl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1000 * kSecond;  // the fake clock's first reading

sockaddr_storage address(const std::string& text) {
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &sin.sin_addr), 1) << text;
    std::memcpy(&ss, &sin, sizeof sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr), 1) << text;
    std::memcpy(&ss, &sin6, sizeof sin6);
  }
  return ss;
}

uint64_t prefix(const std::string& text) {
  return ozn::rrlPrefix(address(text));
}

struct Counts {
  int sent = 0, slipped = 0, dropped = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{sent " << c.sent << ", slipped " << c.slipped << ", dropped " << c.dropped << "}";
}

void count(Counts& c, ozn::RrlVerdict v) {
  switch (v) {
    case ozn::RrlVerdict::Send:
      ++c.sent;
      break;
    case ozn::RrlVerdict::Slip:
      ++c.slipped;
      break;
    case ozn::RrlVerdict::Drop:
      ++c.dropped;
      break;
  }
}

TEST(RRL, PrefixOfASource) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "127.0.0.200", true},
      {"127.0.0.2", "127.0.1.2", false},
      {"127.0.0.2", "127.1.0.1", false},
      {"127.0.0.2", "::ffff:127.0.0.9", true},  // IPv4 on the dual-stack socket
      {"2001:db8:0:100::1", "2001:db8:0:1ff:ffff::2", true},
      {"2001:db8:0:100::1", "2001:db8:0:200::1", false},
      {"2001:db8::1", "2001:db9::1", false},
      {"0.0.0.0", "::", false},  // the families never meet
      {"1.2.3.4", "::1.2.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_NE(prefix(c.a), 0u);
    EXPECT_EQ(prefix(c.a) == prefix(c.b), c.same);
  }
}

// Bursts at one instant and steady streams, from one source, against the fake clock.
TEST(RRL, RatesAndSlips) {
  struct Case {
    std::string name;
    uint32_t rate, slip;
    int queries;
    int64_t gapNs;  // between two queries
    Counts want;
  };
  const std::vector<Case> cases = {
      {"burst, slip 2: every second limited reply slips", 5, 2, 20, 0, {5, 7, 8}},
      {"burst, slip 0: all limited replies dropped", 5, 0, 20, 0, {5, 0, 15}},
      {"burst, slip 1: all limited replies slip", 5, 1, 20, 0, {5, 15, 0}},
      {"burst, slip 3", 1, 3, 10, 0, {1, 3, 6}},
      {"burst within the bucket", 100, 2, 100, 0, {100, 0, 0}},
      // 20 queries/s for 10 s against 10/s: a bucket's worth, then one per 100 ms.
      {"twice the rate for 10 s", 10, 2, 200, kSecond / 20, {109, 45, 46}},
      {"just under the rate for a minute", 10, 2, 540, kSecond / 9, {540, 0, 0}},
      {"exactly the rate for a minute", 10, 2, 600, kSecond / 10, {600, 0, 0}},
      {"a high rate never reached", 10'000'000, 2, 100'000, 1000, {100'000, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ozn::ResponseLimiter rrl(c.rate, c.slip, 42);
    const uint64_t p = prefix("127.0.0.2");
    Counts got;
    for (int i = 0; i < c.queries; ++i)
      count(got, rrl.decide(p, kStart + i * c.gapNs));
    EXPECT_EQ(got, c.want);
  }
}

TEST(RRL, BucketRefillsWhileQuiet) {
  ozn::ResponseLimiter rrl(4, 2, 1);
  const uint64_t p = prefix("192.0.2.1");
  auto burst = [&](int64_t at) {
    Counts c;
    for (int i = 0; i < 10; ++i)
      count(c, rrl.decide(p, at));
    return c;
  };
  EXPECT_EQ(burst(kStart), (Counts{4, 3, 3}));
  EXPECT_EQ(burst(kStart + kSecond / 2), (Counts{2, 4, 4}));   // half a bucket back
  EXPECT_EQ(burst(kStart + 10 * kSecond), (Counts{4, 3, 3}));  // full, never more
}

TEST(RRL, PrefixesHaveTheirOwnBuckets) {
  ozn::ResponseLimiter rrl(3, 1, 7);
  Counts limitedOne, other, v6, sameV6;
  for (int i = 0; i < 10; ++i) {
    count(limitedOne, rrl.decide(prefix(i % 2 ? "127.0.0.2" : "127.0.0.77"), kStart));
    count(v6, rrl.decide(prefix("2001:db8:0:100::1"), kStart));
  }
  for (int i = 0; i < 3; ++i) {
    count(other, rrl.decide(prefix("127.1.0.1"), kStart));
    count(sameV6, rrl.decide(prefix("2001:db8:0:1ab::5"), kStart));
  }
  EXPECT_EQ(limitedOne, (Counts{3, 7, 0}));  // one /24
  EXPECT_EQ(other, (Counts{3, 0, 0}));
  EXPECT_EQ(v6, (Counts{3, 7, 0}));
  EXPECT_EQ(sameV6, (Counts{0, 3, 0}));  // the same /56 as the one limited
}

// Two prefixes in one slot: the second shares the first one's bucket while that is not full,
// and takes the slot over once it is.
TEST(RRL, CollidingPrefixesShareUntilTheBucketIsFull) {
  ozn::ResponseLimiter rrl(5, 1, 99);
  const uint64_t p = prefix("198.51.100.1");
  uint64_t q = 0;
  for (uint32_t i = 1; q == 0 && i < (1u << 24); ++i) {
    const uint64_t c = prefix(std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." +
                              std::to_string(i & 255) + ".1");
    if (c != p && rrl.slotOf(c) == rrl.slotOf(p)) q = c;
  }
  ASSERT_NE(q, 0u);
  Counts first, shared, later;
  for (int i = 0; i < 5; ++i)
    count(first, rrl.decide(p, kStart));
  for (int i = 0; i < 5; ++i)
    count(shared, rrl.decide(q, kStart + kSecond / 5));  // one token back in 200 ms
  for (int i = 0; i < 6; ++i)
    count(later, rrl.decide(q, kStart + 3 * kSecond));
  EXPECT_EQ(first, (Counts{5, 0, 0}));
  EXPECT_EQ(shared, (Counts{1, 4, 0}));
  EXPECT_EQ(later, (Counts{5, 1, 0}));
  // The slot is q's now; p, quiet since, finds it partly spent and shares it in turn.
  EXPECT_EQ(rrl.decide(p, kStart + 3 * kSecond), ozn::RrlVerdict::Slip);
}

TEST(RRL, ManySourcesFitTheFixedTable) {
  // A million sources at one query each: slots are shared, none is short of tokens at 100/s.
  ozn::ResponseLimiter rrl(100, 0, 3);
  Counts c;
  for (uint32_t i = 0; i < 1'000'000; ++i) {
    sockaddr_storage ss{};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(i << 8);
    std::memcpy(&ss, &sin, sizeof sin);
    count(c, rrl.decide(ozn::rrlPrefix(ss), kStart + i));
  }
  EXPECT_EQ(c, (Counts{1'000'000, 0, 0}));
}

// Every worker thread decides on one table: at a frozen clock the bucket is spent exactly once
// whatever the interleaving, and the slip counter counts every limited reply once.
TEST(RRL, ThreadsShareOneBucketExactly) {
  ozn::ResponseLimiter rrl(1000, 2, 5);
  const uint64_t p = prefix("127.0.0.2");
  constexpr int kThreads = 8, kEach = 5000;
  std::atomic<int> sent{0}, slipped{0}, dropped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Counts c;
      for (int i = 0; i < kEach; ++i)
        count(c, rrl.decide(p, kStart));
      sent += c.sent;
      slipped += c.slipped;
      dropped += c.dropped;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(sent.load(), 1000);
  EXPECT_EQ(slipped.load(), (kThreads * kEach - 1000) / 2);
  EXPECT_EQ(dropped.load(), (kThreads * kEach - 1000) / 2);
}

}  // namespace
