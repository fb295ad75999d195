// The dnstap queue: records come out whole and in order across many laps of the buffer, a full
// queue refuses at once, a record the reader leaves stays, and many writers at once lose
// nothing they were told was queued.
#include "cmd/ozn/dnstap/ring.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ozn::dnstap::Ring;
using Bytes = std::vector<uint8_t>;

bool pushBytes(Ring& r, const Bytes& b) {
  return r.push(b.size(), [&](uint8_t* dst) { std::memcpy(dst, b.data(), b.size()); });
}

std::vector<Bytes> drainAll(Ring& r) {
  std::vector<Bytes> out;
  r.drain([&](std::span<const uint8_t> rec) {
    out.emplace_back(rec.begin(), rec.end());
    return true;
  });
  return out;
}

Bytes record(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = uint8_t(seed + i * 13);
  return b;
}

TEST(DnstapRing, RoomIsAPowerOfTwoOfAtLeast4KiB) {
  EXPECT_EQ(Ring(1).maxRecord(), 4096 / 2 - 8);
  EXPECT_EQ(Ring(5000).maxRecord(), 8192 / 2 - 8);
  EXPECT_EQ(Ring(65536).maxRecord(), 65536 / 2 - 8);
}

struct SizeCase {
  std::string name;
  size_t size;
  bool taken;
};

TEST(DnstapRing, RecordSizesTakenAndRefused) {
  Ring r(4096);
  const std::vector<SizeCase> cases = {
      {"empty", 0, false},
      {"one byte", 1, true},
      {"largest", r.maxRecord(), true},
      {"one past the largest", r.maxRecord() + 1, false},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    EXPECT_EQ(r.push(c.size,
                     [&](uint8_t* dst) {
                       called = true;
                       std::memset(dst, 0x11, c.size);
                     }),
              c.taken);
    EXPECT_EQ(called, c.taken);
    const auto got = drainAll(r);
    ASSERT_EQ(got.size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(got[0], Bytes(c.size, 0x11));
    }
    EXPECT_TRUE(r.empty());
  }
}

TEST(DnstapRing, RecordsComeOutWholeAndInOrderOverManyLaps) {
  Ring r(4096);
  // Sizes that do not divide the buffer, so records meet its end at every offset.
  const std::vector<size_t> sizes = {1, 7, 8, 9, 100, 333, 1000, 2040};
  uint8_t seed = 0;
  size_t pushed = 0;
  for (int lap = 0; lap < 200; ++lap) {
    std::vector<Bytes> want;
    for (size_t s : sizes) {
      const Bytes b = record(s, seed++);
      if (!pushBytes(r, b)) break;
      want.push_back(b);
    }
    ASSERT_FALSE(want.empty());
    pushed += want.size();
    EXPECT_EQ(drainAll(r), want) << "lap " << lap;
    EXPECT_TRUE(r.empty());
  }
  EXPECT_GT(pushed, 200u * 3);
}

TEST(DnstapRing, AFullQueueRefusesUntilTheReaderFreesRoom) {
  Ring r(4096);
  const Bytes b = record(500, 1);
  size_t taken = 0;
  while (pushBytes(r, b))
    ++taken;
  // 500 bytes and the 8-byte length word, rounded to 8: eight fill 4 KiB exactly.
  EXPECT_EQ(taken, 8u);
  EXPECT_FALSE(pushBytes(r, record(1, 2)));
  EXPECT_EQ(drainAll(r).size(), 8u);
  EXPECT_TRUE(pushBytes(r, b));
}

TEST(DnstapRing, ARecordTheReaderLeavesStaysForTheNextDrain) {
  Ring r(4096);
  for (uint8_t i = 0; i < 5; ++i)
    ASSERT_TRUE(pushBytes(r, record(10, i)));
  size_t seen = 0;
  EXPECT_EQ(r.drain([&](std::span<const uint8_t>) { return ++seen <= 2; }), 2u);
  const auto rest = drainAll(r);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0], record(10, 2));
  EXPECT_EQ(rest[2], record(10, 4));
}

TEST(DnstapRing, ReadableSeesOnlyPublishedRecords) {
  Ring r(4096);
  EXPECT_FALSE(r.readable());
  bool readableDuringFill = true;
  ASSERT_TRUE(r.push(4, [&](uint8_t* dst) {
    readableDuringFill = r.readable();
    std::memset(dst, 0, 4);
  }));
  EXPECT_FALSE(readableDuringFill);
  EXPECT_TRUE(r.readable());
  drainAll(r);
  EXPECT_FALSE(r.readable());
}

// Each writer numbers its records; the reader checks that every record is whole and that each
// writer's numbers rise, and the records taken and refused add up to those pushed: nothing
// queued was lost, torn or reordered.
TEST(DnstapRing, ManyWritersAndOneReader) {
  constexpr int kWriters = 4;
  constexpr uint32_t kEach = 20000;
  Ring r(16384);
  std::atomic<int> running{kWriters};
  std::vector<uint64_t> refused(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t seq = 0; seq < kEach; ++seq) {
        const size_t n = 8 + (seq * 37 + w) % 300;
        const bool ok = r.push(n, [&](uint8_t* dst) {
          dst[0] = uint8_t(w);
          std::memcpy(dst + 1, &seq, 4);
          std::memset(dst + 5, uint8_t(seq), n - 5);
        });
        if (!ok) ++refused[w];
      }
      running.fetch_sub(1);
    });
  }
  std::vector<int64_t> last(kWriters, -1);
  uint64_t taken = 0;
  bool whole = true;
  auto take = [&](std::span<const uint8_t> rec) {
    const int w = rec[0];
    uint32_t seq = 0;
    std::memcpy(&seq, rec.data() + 1, 4);
    whole =
        whole && w < kWriters && rec.size() == 8 + (seq * 37 + w) % 300 && int64_t(seq) > last[w];
    for (size_t i = 5; i < rec.size(); ++i)
      whole = whole && rec[i] == uint8_t(seq);
    if (w < kWriters) last[w] = seq;
    ++taken;
    return true;
  };
  while (running.load() > 0)
    r.drain(take);
  for (auto& t : writers)
    t.join();
  r.drain(take);
  EXPECT_TRUE(whole);
  uint64_t refusedAll = 0;
  for (uint64_t n : refused)
    refusedAll += n;
  EXPECT_EQ(taken + refusedAll, uint64_t(kWriters) * kEach);
  EXPECT_TRUE(r.empty());
}

}  // namespace
