// What views of the cache keep once stores move on: each state carries the bytes it keeps that no
// newer state shares, which are exactly what letting its views go frees; a state that goes hands
// what an older one keeps too over to it; and the HTTP budget counts a state once for all the
// connections that keep it, closing them together, the largest (then the oldest) first.
#include "cmd/ozn/cache/pinned.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/http/heldmemory.h"

namespace ozn {
namespace {

// Stores names n0..n{count-1}, each with a text of generation gen.
void storeAll(NameCache& cache, int count, int gen) {
  for (int i = 0; i < count; ++i)
    cache.write().store(NameRecord{"n" + std::to_string(i),
                                   {"192.0.2." + std::to_string(i % 200)},
                                   {},
                                   {std::string(100, 'g') + std::to_string(gen)},
                                   {}});
}

uint64_t pinned(const NamesView& v) {
  return v.state() ? v.state()->pinnedBytes() : 0;
}

// What letting go of views frees, on this thread.
int64_t freedBy(std::vector<NamesView*> views) {
  int64_t freed = 0;
  const CountFrees count(freed);
  for (NamesView* v : views)
    *v = NamesView();
  return freed;
}

TEST(CacheStates, EachCarriesWhatOnlyItKeeps) {
  NameCache cache;
  storeAll(cache, 3000, 0);
  NamesView a = cache.read().view();
  NamesView same = cache.read().view();
  EXPECT_EQ(a.state(), same.state()) << "views of one tree share its state";
  EXPECT_EQ(pinned(a), 0u) << "nothing replaced yet";

  // Half replaced: a keeps the old half (and the nodes on their paths).
  for (int i = 0; i < 3000; i += 2)
    cache.write().store(NameRecord{"n" + std::to_string(i), {}, {}, {"h1"}, {}});
  NamesView b = cache.read().view();
  EXPECT_NE(a.state(), b.state());
  const uint64_t aHalf = pinned(a);
  EXPECT_GT(aHalf, 1500u * 100u);
  EXPECT_EQ(pinned(b), 0u);

  // All replaced again: what b keeps no newer state shares is charged to b; a keeps its own.
  storeAll(cache, 3000, 2);
  EXPECT_EQ(pinned(a), aHalf);
  EXPECT_GT(pinned(b), 3000u * 100u);

  // b goes first: what it kept alone is freed, what a keeps too passes to a; then a's figure
  // is what letting a go frees.
  const uint64_t bBefore = pinned(b);
  same = NamesView();
  const int64_t freedB = freedBy({&b});
  EXPECT_GT(freedB, 0);
  EXPECT_LT(static_cast<uint64_t>(freedB), bBefore);
  EXPECT_EQ(pinned(a), aHalf + bBefore - static_cast<uint64_t>(freedB));
  const uint64_t aAll = pinned(a);
  EXPECT_EQ(freedBy({&a}), static_cast<int64_t>(aAll));
}

TEST(CacheStates, TogetherTheyCarryEveryByteTheViewsKeep) {
  NameCache cache;
  std::vector<NamesView> views;
  for (int gen = 0; gen < 6; ++gen) {
    storeAll(cache, 500 + gen * 100, gen);
    views.push_back(cache.read().view());
  }
  storeAll(cache, 1200, 9);
  uint64_t total = 0;
  for (const auto& v : views)
    total += pinned(v);
  // Let them go in a scrambled order: all together they free what they carried.
  std::vector<NamesView*> order = {&views[3], &views[0], &views[5],
                                   &views[1], &views[4], &views[2]};
  EXPECT_EQ(freedBy(order), static_cast<int64_t>(total));
}

TEST(CacheStates, TheWatchSeesTheFigure) {
  NameCache cache;
  storeAll(cache, 200, 0);
  NamesView v = cache.read().view();
  const auto pin = budgetPin(v);
  ASSERT_TRUE(pin);
  EXPECT_EQ(budgetPin(cache.read().view()), pin) << "one pin for the views of a state";
  EXPECT_EQ(pin->bytes(), 0u);
  storeAll(cache, 200, 1);
  EXPECT_EQ(pin->bytes(), pinned(v));
  EXPECT_GT(pin->bytes(), 200u * 100u);
  EXPECT_FALSE(budgetPin(NamesView()));
}

class TestHolder final : public HeldMemory::Holder {
 public:
  int asked() const { return asked_.load(); }

 private:
  void askToClose() override { ++asked_; }
  std::atomic<int> asked_{0};
};

TEST(HeldMemoryPins, APinCountsOnceAndItsHoldersCloseTogether) {
  HeldMemory budget(1000);
  std::map<std::string, TestHolder> h;
  for (const char* n : {"a1", "a2", "a3", "b", "c"})
    budget.join(h[n]);
  const auto pa = std::make_shared<HeldMemory::Pin>(1);
  for (const char* n : {"a1", "a2", "a3"})
    budget.attach(h[n], pa);
  pa->set(300);
  EXPECT_EQ(budget.total(), 300u) << "three holders, counted once";
  EXPECT_TRUE(budget.set(h["b"], 500));
  EXPECT_EQ(budget.total(), 800u);
  for (auto& [n, holder] : h)
    EXPECT_EQ(holder.asked(), 0) << n;
  // The pin grows past the budget (a pass replacing what it keeps): its holders go together.
  pa->set(600);
  EXPECT_EQ(h["a1"].asked() + h["a2"].asked() + h["a3"].asked(), 3);
  EXPECT_EQ(h["b"].asked(), 0);
  // As they go the pin leaves the count with the last of them.
  budget.leave(h["a1"]);
  budget.leave(h["a2"]);
  EXPECT_EQ(budget.total(), 1100u);
  budget.leave(h["a3"]);
  EXPECT_EQ(budget.total(), 500u);
  EXPECT_TRUE(budget.set(h["c"], 400));
  EXPECT_EQ(h["c"].asked(), 0);
  budget.leave(h["b"]);
  budget.leave(h["c"]);
}

TEST(HeldMemoryPins, ANewcomerToAPinOnItsWayOutKeepsItCounted) {
  HeldMemory budget(1000);
  TestHolder first, other, late;
  for (TestHolder* h : {&first, &other, &late})
    budget.join(*h);
  const auto pin = std::make_shared<HeldMemory::Pin>(1);
  budget.attach(first, pin);
  EXPECT_TRUE(budget.set(other, 500));
  pin->set(700);
  EXPECT_EQ(first.asked(), 1);
  EXPECT_EQ(other.asked(), 0);
  // A new reader of the same state keeps it alive: still over the budget, the state is chosen
  // again, and the newcomer with it.
  budget.attach(late, pin);
  EXPECT_EQ(late.asked(), 1);
  EXPECT_EQ(other.asked(), 0);
  for (TestHolder* h : {&first, &other, &late})
    budget.leave(*h);
  EXPECT_EQ(budget.total(), 0u);
}

TEST(HeldMemoryPins, LargestFirstAndOfEqualOnesTheOldest) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> pins;  // age, bytes: one holder each
    uint64_t plain;                                   // a holder without a pin
    std::vector<int> asked;                           // by index, the plain one last
  };
  const std::vector<Case> cases = {
      {"the largest state", {{1, 300}, {2, 500}, {3, 100}}, 200, {0, 1, 0, 0}},
      {"equal states: the oldest", {{5, 400}, {2, 400}, {9, 400}}, 0, {0, 1, 0, 0}},
      {"a plain holder larger than any state", {{1, 100}, {2, 100}}, 900, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldMemory budget(1000);
    std::vector<TestHolder> holders(c.pins.size() + 1);
    std::vector<std::shared_ptr<HeldMemory::Pin>> pins;
    for (auto& holder : holders)
      budget.join(holder);
    for (size_t i = 0; i < c.pins.size(); ++i) {
      pins.push_back(std::make_shared<HeldMemory::Pin>(c.pins[i].first));
      budget.attach(holders[i], pins.back());
    }
    // Everything at once past the budget: the last figure set makes the choice.
    for (size_t i = 0; i < c.pins.size(); ++i)
      if (i + 1 < c.pins.size() || c.plain > 0) pins[i]->set(c.pins[i].second);
    if (c.plain > 0) {
      budget.set(holders.back(), c.plain);
    } else {
      pins.back()->set(c.pins.back().second);
    }
    std::vector<int> asked;
    for (const auto& holder : holders)
      asked.push_back(holder.asked());
    if (c.asked.size() < asked.size()) asked.resize(c.asked.size());
    EXPECT_EQ(asked, c.asked);
    for (auto& holder : holders)
      budget.leave(holder);
  }
}

}  // namespace
}  // namespace ozn
