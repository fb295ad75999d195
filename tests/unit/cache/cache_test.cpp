#include "cmd/ozn/cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ozn::NameCache;
using ozn::NameRecord;
using ozn::Record;
using ozn::RecordPtr;
using Names = std::vector<std::string>;

RecordPtr record(std::string name, std::vector<std::string> a) {
  NameRecord r;
  r.Name = std::move(name);
  r.A = std::move(a);
  return ozn::makeRecord(r);
}

// The holders of text the way a full walk finds them: one Name per equal A entry, sorted.
Names scanHolders(const NameCache::ReadHold& hold, const std::string& text) {
  Names out;
  hold.forEachRecord([&](const Record& rec) {
    for (const auto a : rec.A()) {
      if (a == text) out.emplace_back(rec.name());
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

Names indexHolders(const NameCache::ReadHold& hold, const std::string& text) {
  Names out;
  hold.forEachAHolder(text, [&](const Record& rec) { out.emplace_back(rec.name()); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NameCacheIndex, Table) {
  struct Case {
    std::string name;
    std::vector<RecordPtr> stores;
    std::string text;
    Names want;
  };
  const std::vector<Case> cases = {
      {"empty cache", {}, "192.0.2.1", {}},
      {"one holder", {record("example", {"192.0.2.1"})}, "192.0.2.1", {"example"}},
      {"listed twice gives two",
       {record("example", {"192.0.2.1", "192.0.2.1"})},
       "192.0.2.1",
       {"example", "example"}},
      {"two names give two",
       {record("a", {"192.0.2.1"}), record("b", {"198.51.100.7", "192.0.2.1"})},
       "192.0.2.1",
       {"a", "b"}},
      {"replacement drops the old entries",
       {record("a", {"192.0.2.1"}), record("a", {"192.0.2.2"})},
       "192.0.2.1",
       {}},
      {"replacement adds the new entries",
       {record("a", {"192.0.2.1"}), record("a", {"192.0.2.2"})},
       "192.0.2.2",
       {"a"}},
      {"replacement keeps other holders",
       {record("a", {"192.0.2.1"}), record("b", {"192.0.2.1"}), record("a", {})},
       "192.0.2.1",
       {"b"}},
      {"text that is no address", {record("x", {"d.c.b.a"})}, "d.c.b.a", {"x"}},
      {"byte-exact, no numeric reading", {record("x", {"192.0.2.1"})}, "192.0.2.01", {}},
      {"empty entry", {record("x", {""})}, "", {"x"}},
      {"capitals kept", {record("Example", {"192.0.2.1"})}, "192.0.2.1", {"Example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NameCache cache;
    for (const auto& r : c.stores)
      cache.write().store(r);
    const auto hold = cache.read();
    EXPECT_EQ(indexHolders(hold, c.text), c.want);
    EXPECT_EQ(scanHolders(hold, c.text), c.want);
  }
}

TEST(NameCacheIndex, OnlyAListsCount) {
  NameCache cache;
  NameRecord r;
  r.Name = "x";
  r.AAAA = {"192.0.2.1"};
  r.TXT = {"192.0.2.1"};
  r.NS = {"192.0.2.1"};
  cache.write().store(r);
  EXPECT_EQ(indexHolders(cache.read(), "192.0.2.1"), Names{});
}

TEST(NameCacheIndex, StoringTheSameRecordAgainChangesNothing) {
  NameCache cache;
  const RecordPtr r = record("a", {"192.0.2.1", "192.0.2.1", "192.0.2.9"});
  cache.write().store(r);
  cache.write().store(r);
  const auto hold = cache.read();
  EXPECT_EQ(indexHolders(hold, "192.0.2.1"), (Names{"a", "a"}));
  EXPECT_EQ(indexHolders(hold, "192.0.2.9"), Names{"a"});
  EXPECT_EQ(hold.size(), 1u);
}

// Random inserts and replacements over a small pool of labels and texts, with duplicates,
// shared addresses and texts that are no address: after every store the index answers every
// text exactly as the walk does.
TEST(NameCacheIndex, MatchesTheScanOverRandomReplacements) {
  const std::vector<std::string> labels = {"a", "b", "c", "d", "E", "f", "g", "h"};
  const std::vector<std::string> texts = {"192.0.2.1", "192.0.2.2",   "10.0.0.1",   "d.c.b.a",
                                          "",          "2001:db8::1", "192.0.2.01", "x"};
  for (const uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    NameCache cache;
    std::vector<RecordPtr> kept;  // replaced records a reader might still hold
    for (int step = 0; step < 400; ++step) {
      std::vector<std::string> a(rng() % 5);
      for (auto& t : a)
        t = texts[rng() % texts.size()];
      auto rec = record(labels[rng() % labels.size()], std::move(a));
      if (rng() % 8 == 0) kept.push_back(rec);
      cache.write().store(rec);
      if (rng() % 16 == 0 && !kept.empty())  // a stored record stored once more
        cache.write().store(kept[rng() % kept.size()]);
      const auto hold = cache.read();
      for (const auto& t : texts) {
        SCOPED_TRACE(t);
        ASSERT_EQ(indexHolders(hold, t), scanHolders(hold, t)) << "step " << step;
      }
      ASSERT_EQ(indexHolders(hold, "absent"), Names{});
      std::map<std::string, const Record*> walked;
      hold.forEachRecord([&](const Record& r) { walked[std::string(r.name())] = &r; });
      for (const auto& l : labels) {
        const auto it = walked.find(l);
        ASSERT_EQ(hold.find(l), it == walked.end() ? nullptr : it->second) << l;
      }
    }
  }
}

// Many names on one address, replaced one at a time in random order, some moving to another
// address and back, others kept by a reader past their replacement: the index answers as the
// walk does at every step, and a kept record stays whole.
TEST(NameCacheIndex, ManyHoldersOfOneAddress) {
  constexpr int kNames = 300;
  NameCache cache;
  auto name = [](int i) { return "h" + std::to_string(i); };
  for (int i = 0; i < kNames; ++i)
    cache.write().store(record(name(i), {"192.0.2.1"}));
  std::mt19937 rng(7);
  std::vector<RecordPtr> kept;
  for (int step = 0; step < 3 * kNames; ++step) {
    const int i = static_cast<int>(rng() % kNames);
    if (step % 50 == 0) kept.push_back(cache.read().get(name(i)));
    std::vector<std::string> a = {"192.0.2.1"};
    if (rng() % 3 == 0) a = {"198.51.100.1", "192.0.2.1", "198.51.100.1"};
    if (rng() % 5 == 0) a = {"198.51.100.1"};
    cache.write().store(record(name(i), a));
    if (step % 37 != 0) continue;
    const auto hold = cache.read();
    for (const std::string t : {"192.0.2.1", "198.51.100.1", "203.0.113.1"})
      ASSERT_EQ(indexHolders(hold, t), scanHolders(hold, t)) << "step " << step << " " << t;
  }
  // Every name back on the first address alone: one holder each, and the other one has none.
  for (int i = 0; i < kNames; ++i)
    cache.write().store(record(name(i), {"192.0.2.1"}));
  const auto hold = cache.read();
  EXPECT_EQ(indexHolders(hold, "192.0.2.1").size(), static_cast<size_t>(kNames));
  EXPECT_EQ(indexHolders(hold, "198.51.100.1"), Names{});
  for (const auto& r : kept) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name().substr(0, 1), "h");
    EXPECT_FALSE(r->A().empty());
  }
}

// Readers on more threads than the lock has slots see every record whole and the index in step
// with the entries, while one writer keeps replacing the records.
// Lookups by label through growth of the table: every stored label finds its latest record,
// byte-exact, and nothing else is found.
std::string label(int i) {
  std::string l = "n";
  l += std::to_string(i);
  return l;
}

TEST(NameCacheFind, ManyLabelsAndReplacements) {
  NameCache cache;
  constexpr int kNames = 5000;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNames; ++i) {
      if (round == 1 && i % 3 != 0) continue;
      cache.write().store(record(label(i), {std::to_string(round)}));
    }
  }
  const auto hold = cache.read();
  ASSERT_EQ(hold.size(), static_cast<size_t>(kNames));
  for (int i = 0; i < kNames; ++i) {
    const std::string l = label(i);
    const Record* r = hold.find(l);
    ASSERT_NE(r, nullptr) << l;
    EXPECT_EQ(r, hold.get(l).get()) << l;
    EXPECT_EQ(r->name(), l);
    EXPECT_EQ(r->A().strings(), std::vector<std::string>{i % 3 == 0 ? "1" : "0"}) << l;
  }
  for (const char* absent : {"", "n", "N1", "n5000", "n1 ", "n01"})
    EXPECT_EQ(hold.find(absent), nullptr) << absent;
}

// Views walk the records in byte order of their names and keep the state they were taken in,
// through inserts in random order, replacements and growth of the tree by several levels; the
// listed length a view reports is the sum over the records it walks.
TEST(NameCacheView, OrderedAndUnchangedByLaterStores) {
  NameCache cache;
  std::map<std::string, std::string> model;  // name -> its A entry
  std::vector<std::pair<ozn::NamesView, std::map<std::string, std::string>>> views;
  std::mt19937 rng(99);
  for (int step = 0; step < 6000; ++step) {
    const std::string n = "k" + std::to_string(rng() % 4000);
    const std::string a = std::to_string(step);
    cache.write().store(record(n, {a}));
    model[n] = a;
    if (step % 700 == 0) views.emplace_back(cache.read().view(), model);
  }
  views.emplace_back(cache.read().view(), model);
  for (const auto& [view, want] : views) {
    ASSERT_EQ(view.size(), want.size());
    auto cursor = view.cursor();
    auto it = want.begin();
    uint64_t listed = 0;
    for (const Record* r = cursor.next(); r; r = cursor.next(), ++it) {
      ASSERT_NE(it, want.end());
      ASSERT_EQ(r->name(), it->first);
      ASSERT_EQ(r->A().strings(), std::vector<std::string>{it->second});
      listed += r->listedSize();
    }
    EXPECT_EQ(it, want.end());
    EXPECT_EQ(view.listedBytes(), listed);
  }
}

TEST(NameCacheLock, ReadersSeeOneStateWhileTheWriterStores) {
  NameCache cache;
  auto makeRec = [](int gen) {
    return record("n", {std::to_string(gen), std::to_string(gen), "shared"});
  };
  cache.write().store(makeRec(0));
  constexpr int kGenerations = 2000;
  constexpr int kReaders = ozn::SpreadLock::kSlots + 8;
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto hold = cache.read();
        const Record* r = hold.find("n");
        const std::vector<std::string> a = r ? r->A().strings() : std::vector<std::string>{};
        if (!r || a.size() != 3 || a[0] != a[1]) {
          ++violations;
          continue;
        }
        int same = 0;
        hold.forEachAHolder(a[0], [&](const Record& h) { same += &h == r; });
        int shared = 0;
        hold.forEachAHolder("shared", [&](const Record&) { ++shared; });
        if (same != 2 || shared != 1 || hold.size() != 1) ++violations;
      }
    });
  }
  for (int gen = 1; gen <= kGenerations; ++gen)
    cache.write().store(makeRec(gen));
  done = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(violations.load(), 0);
  const auto hold = cache.read();
  EXPECT_EQ(indexHolders(hold, std::to_string(kGenerations)), (Names{"n", "n"}));
  EXPECT_EQ(indexHolders(hold, "0"), Names{});
}

TEST(NameCacheLock, RootAndEntriesComeFromOneState) {
  NameCache cache;
  {
    auto w = cache.write();
    w.store(record("a", {"192.0.2.1"}));
    w.setLastRoot("root-1");
  }
  const auto hold = cache.read();
  EXPECT_EQ(hold.lastRoot(), "root-1");
  EXPECT_EQ(hold.size(), 1u);
  ASSERT_NE(hold.get("a"), nullptr);
  EXPECT_EQ(hold.find("b"), nullptr);
}

}  // namespace
