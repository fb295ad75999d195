/*
 * Runs HeldMemory through scripted steps and then through random traffic on four threads, using
 * holders that just count how often they are asked to close. A holder joins once, reports its
 * bytes with set and goes out with leave; after a scripted set the names asked so far are compared
 * with the step's list. An asked holder does nothing about it here, so its bytes stay held until a
 * later step changes them. Both tests end by requiring a total of zero.
 */
#include "cmd/ozn/http/heldmemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ozn {
namespace {

class TestHolder final : public HeldMemory::Holder {
 public:
  int asked() const { return asked_.load(); }

 private:
  void askToClose() override { ++asked_; }
  // Atomic because in ManyThreads a set on one thread can lead to an ask of a holder that another
  // thread owns and reads.
  std::atomic<int> asked_{0};
};

// Steps of holders taking and giving back memory; after each, who has been asked to close.
TEST(HeldMemory, LargestHoldersGoFirst) {
  struct Step {
    std::string holder;
    // The holder's new amount, not an addition: a at 40 and then at 10 holds 10, which leaves room
    // for c's 30 beside b's 60.
    long bytes;  // -1: the holder leaves
    std::vector<std::string> asked;
  };
  struct Case {
    std::string name;
    size_t budget;
    std::vector<Step> steps;
  };
  // In the 6400 case a, b and c hold 5760, and d's 1920 makes 7680, so a is asked; without a's
  // 2560 the rest is 5120. While a is still leaving, e's 64 passes but f's 200 gets f itself
  // asked. Once both are gone 5184 remains, and g's 200 fits.
  const std::vector<Case> cases = {
      {"within the budget", 100, {{"a", 40, {}}, {"b", 60, {}}, {"a", 10, {}}, {"c", 30, {}}}},
      {"the largest goes, the rest stay",
       100,
       {{"a", 40, {}}, {"b", 30, {}}, {"c", 20, {}}, {"d", 30, {"a"}}}},
      {"memory on its way out is not counted twice, but only small newcomers use it",
       6400,
       {{"a", 2560, {}},
        {"b", 1920, {}},
        {"c", 1280, {}},
        {"d", 1920, {"a"}},
        {"e", 64, {"a"}},
        {"f", 200, {"a", "f"}},
        {"a", -1, {"a", "f"}},
        {"f", -1, {"a", "f"}},
        {"g", 200, {"a", "f"}}}},
      {"gone holders free their share",
       100,
       {{"a", 60, {}},
        {"b", 50, {"a"}},
        {"a", -1, {"a"}},
        {"c", 45, {"a"}},
        {"d", 10, {"a", "b"}}}},
      {"several at once when one takes much",
       100,
       {{"a", 30, {}}, {"b", 25, {}}, {"c", 20, {}}, {"d", 15, {}}, {"e", 90, {"e"}}}},
      {"each newcomer past the budget sends the largest away",
       10,
       {{"a", 8, {}}, {"b", 7, {"a"}}, {"c", 6, {"a", "b"}}, {"d", 5, {"a", "b", "c"}}}},
      {"giving back never asks", 10, {{"a", 8, {}}, {"a", 2, {}}, {"b", 8, {}}, {"b", 0, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldMemory budget(c.budget);
    std::map<std::string, std::unique_ptr<TestHolder>> holders;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.holder + " " + std::to_string(step.bytes));
      auto& h = holders[step.holder];
      if (!h) {
        h = std::make_unique<TestHolder>();
        budget.join(*h);
      }
      if (step.bytes < 0) {
        budget.leave(*h);
        continue;  // kept, so an ask it had stays visible
      }
      budget.set(*h, static_cast<size_t>(step.bytes));
      std::vector<std::string> asked;
      // The map goes by name, so the expected lists have to be in alphabetical order, not in the
      // order of asking.
      for (const auto& [name, holder] : holders) {
        EXPECT_LE(holder->asked(), 1) << name;
        if (holder->asked() > 0) asked.push_back(name);
      }
      EXPECT_EQ(asked, step.asked);
    }
    // Holders that left during the steps are still in the map, so leave has to accept a holder
    // that is already out.
    for (auto& [name, h] : holders)
      if (h) budget.leave(*h);
    EXPECT_EQ(budget.total(), 0u);
  }
}

// Holders on several threads at once: the count comes back to zero and nothing is asked twice.
TEST(HeldMemory, ManyThreads) {
  // Up to 32 holders of about 128 KiB on average want some 4 MiB, far beyond this 1 MiB, so asks
  // do happen.
  HeldMemory budget(1 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&budget, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int round = 0; round < 200; ++round) {
        std::vector<std::unique_ptr<TestHolder>> mine(8);
        for (auto& h : mine) {
          h = std::make_unique<TestHolder>();
          budget.join(*h);
        }
        for (int i = 0; i < 50; ++i)
          budget.set(*mine[rng() % mine.size()], rng() % (256 * 1024));
        for (auto& h : mine) {
          EXPECT_LE(h->asked(), 1);
          budget.leave(*h);
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(budget.total(), 0u);
}

}  // namespace
}  // namespace ozn
