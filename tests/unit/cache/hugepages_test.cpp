#include "cmd/ozn/cache/hugepages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using ozn::hugepages::kHugePage;

// Sizes on both sides of the huge-page line: every byte is writable and reads back, large
// regions start on a huge-page boundary, and each region is given back whole.
TEST(HugePages, RegionsOnEitherSideOfTheLine) {
  for (const size_t bytes :
       {size_t{1}, size_t{4096}, kHugePage - 8, kHugePage, kHugePage + 8, 3 * kHugePage + 1}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<unsigned char*>(ozn::hugepages::allocate(bytes));
    ASSERT_NE(p, nullptr);
    if (bytes >= kHugePage) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePage, 0u);
    }
    std::memset(p, 0xA5, bytes);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[bytes - 1], 0xA5);
    ozn::hugepages::release(p, bytes);
  }
}

TEST(HugePages, VectorGrowsAcrossTheLineAndKeepsItsValues) {
  std::vector<uint64_t, ozn::HugePageAllocator<uint64_t>> v;
  const size_t n = 3 * kHugePage / sizeof(uint64_t);
  for (size_t i = 0; i < n; ++i)
    v.push_back(i * 7);
  for (size_t i = 0; i < n; i += 4099)
    ASSERT_EQ(v[i], i * 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kHugePage, 0u);
  decltype(v) moved = std::move(v);
  EXPECT_EQ(moved[n - 1], (n - 1) * 7);
}

TEST(HugePages, ImpossibleSizesFailAsBadAlloc) {
  ozn::HugePageAllocator<uint64_t> a;
  EXPECT_THROW((void)a.allocate(SIZE_MAX / 4), std::bad_array_new_length);
  EXPECT_THROW((void)ozn::hugepages::allocate(SIZE_MAX - 16), std::bad_alloc);
}

}  // namespace
