/*
 * Runs a Syncer against peers that exist only as functions and checks what each pass leaves
 * behind: the printed lines, the cache contents and the stored tree root. A request goes from the
 * syncer to a canned transport and on to Peers::answer, which picks a reply by URL and body; the
 * parsed records then land in a NameCache that the tests read back. A pass asks for the tree root
 * first, then the aliases, then each name in turn. The fixture fixes the clock and time zone, so
 * printed lines can be compared as whole strings. Tests of the periodic task share counters with
 * its thread and guard them with a mutex.
 */
#include "cmd/ozn/sync/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/canned_transport.h"
#include "tests/support/line_capture.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {
namespace {

// The two addresses must differ, because Peers::answer tells the chain from the node by URL alone.
constexpr const char* kDaemon = "http://127.0.0.1:46941";
constexpr const char* kHsd = "http://127.0.0.1:14037";

struct Lists {
  std::vector<std::string> A, AAAA, TXT, NS;
  // Compares all four lists element by element, so the order of strings within a list matters. The
  // map comparisons in the tests rely on it.
  bool operator==(const Lists&) const = default;
};

// Builds strings of its own, so the result stays usable after the cache's read lock is released.
Lists listsOf(const Record& r) {
  return {r.A().strings(), r.AAAA().strings(), r.TXT().strings(), r.NS().strings()};
}

// Both peers in one canned transport: the chain at kDaemon, the node at kHsd.
struct Peers {
  bool chainUp = true;
  bool hsdUp = true;
  std::string aliasesJSON = "[]";                // the "aliases" member of the chain's answer
  std::string treeRoot = "root1";                // "" answers a null result
  std::map<std::string, std::string> resources;  // name -> "result" JSON

  // Answers one request from the current settings. The chain is matched on its full URL including
  // /json_rpc, and a URL that belongs to neither peer gets the same "connection refused" as a peer
  // that is down.
  HTTPResult answer(const HTTPPost& p) const {
    if (p.url == std::string(kDaemon) + "/json_rpc") {
      if (!chainUp) return ozntest::noResponse(p.url, "connection refused");
      return ozntest::ok(R"({"jsonrpc":"2.0","id":"0","result":{"aliases":)" + aliasesJSON + "}}");
    }
    if (p.url != kHsd || !hsdUp) return ozntest::noResponse(p.url, "connection refused");
    // An empty treeRoot gives a null result, which is an answered request without a root, unlike
    // hsdUp = false, where nothing answers at all.
    if (zolt::Contains(p.body, "getblockchaininfo"))
      return ozntest::ok(treeRoot.empty() ? R"({"result":null})"
                                          : R"({"result":{"treeroot":")" + treeRoot + "\"}}");
    // Names are matched on the whole body, so key order and spacing count. If the request were
    // serialized differently, lookups would fall through to the null result below and the name
    // would seem to have no records.
    for (const auto& [name, raw] : resources)
      if (p.body == R"({"method":"getnameresource","params":[")" + name + "\"]}")
        return ozntest::ok(R"({"result":)" + raw + R"(,"error":null,"id":null})");
    return ozntest::ok(R"({"result":null,"error":null,"id":null})");
  }
};

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The printed time is local time, so the zone is pinned before the clock is. 45296 s is 12 *
    // 3600 + 34 * 60 + 56, which prints as 12:34:56.
    setenv("TZ", "UTC", 1);
    tzset();
    zolt::SetClock([] { return int64_t{45296}; });  // 12:34:56
    settings_.daemonURL = kDaemon;
    settings_.hsdURL = kHsd;
    settings_.hsdKey = "key";
  }
  // The clock is process-wide; without this reset, later tests in the same binary would keep
  // reading the fixed time.
  void TearDown() override { zolt::SetClock(nullptr); }
  std::map<std::string, Lists> contents() const {
    std::map<std::string, Lists> out;
    auto hold = cache_.read();
    hold.forEachRecord([&](const Record& v) {
      EXPECT_EQ(hold.find(v.name()), &v);
      out[std::string(v.name())] = listsOf(v);
    });
    return out;
  }
  void preload(const std::string& name, Lists l) {
    auto rec = std::make_shared<NameRecord>();
    rec->Name = name;
    rec->A = l.A;
    rec->AAAA = l.AAAA;
    rec->TXT = l.TXT;
    rec->NS = l.NS;
    cache_.write().store(*rec);
  }

  Settings settings_;
  NameCache cache_;
  ozntest::LineCapture capture_;  // the lines the pass prints
};

// A node result with one NS record and nothing else. A name loaded from it has an empty A, AAAA
// and TXT list, which sets it apart from one built from an alias comment.
const std::string kNS = R"({"records":[{"type":"NS","ns":"ns.hsd."}]})";

// Each case runs one pass over its own cache and compares lines, records and root. The "Syncing"
// line counts the names to ask for, while the "Cache" line counts what the cache holds afterwards,
// including earlier entries.
TEST_F(Sync, PassTable) {
  struct Case {
    std::string name;
    Peers peers;
    std::map<std::string, Lists> before;
    std::vector<std::string> wantLines;
    std::map<std::string, Lists> wantCache;
    std::string wantRoot;
  };
  Peers noAliases;
  // "bar" has records but is not among the known names, so with no aliases it is never asked for
  // and only two names load.
  noAliases.resources = {{"vorlane", kNS}, {"trading", kNS}, {"bar", kNS}};

  // How hns= picks the name: "bar.qova" loses its suffix and gives bar; ".qova" and an empty value
  // leave nothing, so the alias itself (a2, a3) is used, as it is for a4 without a comment. The
  // suffix match is case-sensitive, so X.QOVA stays whole, and one suffix is removed at most, so
  // y.qova.qova gives y.qova.
  Peers hnsChoice;
  hnsChoice.aliasesJSON =
      R"([{"alias":"a1","comment":"hns=bar.qova"},{"alias":"a2","comment":"hns=.qova"},)"
      R"({"alias":"a3","comment":"hns="},{"alias":"a4"},{"alias":"a5","comment":"hns=X.QOVA"},)"
      R"({"alias":"a6","comment":"hns=y.qova.qova"}])";
  hnsChoice.resources = {{"bar", kNS}, {"a2", kNS},     {"a3", kNS},
                         {"a4", kNS},  {"X.QOVA", kNS}, {"y.qova", kNS}};

  Peers firstAliasWins;
  firstAliasWins.aliasesJSON =
      R"([{"alias":"foo","comment":"hns=bar;dns=A:x:192.0.2.1"},{"alias":"bar","comment":"dns=A:x:192.0.2.9"}])";

  // The dns= count looks at aliases, not at distinct names, and matches anywhere in the comment,
  // so xdns= counts too and the total is 3. Reading records is stricter: n2 gets none, and only n1
  // is loaded, from its first comment.
  Peers dnsCounting;
  dnsCounting.aliasesJSON =
      R"([{"alias":"n1","comment":"dns=A:x:1.1.1.1"},{"alias":"n1","comment":"dns=A:x:2.2.2.2"},)"
      R"({"alias":"n2","comment":"xdns=A:x:192.0.2.1"}])";

  Peers hsdWins;
  hsdWins.aliasesJSON = R"([{"alias":"h","comment":"dns=A:x:192.0.2.1"}])";
  hsdWins.resources = {{"h", kNS}};

  // With no node records, the comment supplies them. c1 names no TXT value, so its whole comment
  // becomes the TXT record; c2 gives TXT itself and keeps just "hello".
  Peers commentFallback;
  commentFallback.aliasesJSON =
      R"([{"alias":"c1","comment":"dns=A:x:192.0.2.1"},{"alias":"c2","comment":"hns=bar;dns=TXT:x:hello"}])";

  // A copy of the settings above with the node switched off, to show that comments are used when
  // the node fails just as when it answers null.
  Peers hsdDown = commentFallback;
  hsdDown.hsdUp = false;

  Peers bothDown;
  bothDown.hsdUp = false;
  bothDown.chainUp = false;

  Peers chainDown;
  chainDown.chainUp = false;
  chainDown.resources = {{"ferumel", kNS}};

  Peers nullRoot;
  nullRoot.treeRoot = "";

  // The URL and cause come from the transport's error text, and the prefix comes from the pass.
  // This line is printed before "Syncing", since the alias request precedes the count.
  const std::string refused =
      "[discover] Chain RPC failed: Post \"http://127.0.0.1:46941/json_rpc\": connection refused\n";
  const std::vector<Case> cases = {
      {"no aliases loads the known names",
       noAliases,
       {},
       {"[12:34:56] Syncing 18 names (0 with dns=, 0 in aliasMap)\n",
        "[12:34:56] Cache: 2 names loaded\n"},
       {{"vorlane", {{}, {}, {}, {"ns.hsd."}}}, {"trading", {{}, {}, {}, {"ns.hsd."}}}},
       "root1"},
      {"hns choice",
       hnsChoice,
       {},
       {"[12:34:56] Syncing 6 names (0 with dns=, 6 in aliasMap)\n",
        "[12:34:56] Cache: 6 names loaded\n"},
       {{"bar", {{}, {}, {}, {"ns.hsd."}}},
        {"a2", {{}, {}, {}, {"ns.hsd."}}},
        {"a3", {{}, {}, {}, {"ns.hsd."}}},
        {"a4", {{}, {}, {}, {"ns.hsd."}}},
        {"X.QOVA", {{}, {}, {}, {"ns.hsd."}}},
        {"y.qova", {{}, {}, {}, {"ns.hsd."}}}},
       "root1"},
      {"first alias decides the comment",
       firstAliasWins,
       {},
       {"[12:34:56] Syncing 1 names (2 with dns=, 1 in aliasMap)\n",
        "[12:34:56] Cache: 1 names loaded\n"},
       {{"bar", {{"192.0.2.1"}, {}, {"hns=bar;dns=A:x:192.0.2.1"}, {}}}},
       "root1"},
      {"dns count includes duplicates and xdns",
       dnsCounting,
       {},
       {"[12:34:56] Syncing 2 names (3 with dns=, 2 in aliasMap)\n",
        "[12:34:56] Cache: 1 names loaded\n"},
       {{"n1", {{"1.1.1.1"}, {}, {"dns=A:x:1.1.1.1"}, {}}}},
       "root1"},
      {"hsd records beat the comment",
       hsdWins,
       {},
       {"[12:34:56] Syncing 1 names (1 with dns=, 1 in aliasMap)\n",
        "[12:34:56] Cache: 1 names loaded\n"},
       {{"h", {{}, {}, {}, {"ns.hsd."}}}},
       "root1"},
      {"comment records, txt defaulting to the comment",
       commentFallback,
       {},
       {"[12:34:56] Syncing 2 names (2 with dns=, 2 in aliasMap)\n",
        "[12:34:56] Cache: 2 names loaded\n"},
       {{"c1", {{"192.0.2.1"}, {}, {"dns=A:x:192.0.2.1"}, {}}}, {"bar", {{}, {}, {"hello"}, {}}}},
       "root1"},
      {"hsd down: comment records replace, others stay, root empties",
       hsdDown,
       {{"c1", {{"9.9.9.9"}, {}, {}, {}}}, {"old", {{}, {}, {"kept"}, {}}}},
       {"[12:34:56] Syncing 2 names (2 with dns=, 2 in aliasMap)\n",
        "[12:34:56] Cache: 3 names loaded\n"},
       {{"c1", {{"192.0.2.1"}, {}, {"dns=A:x:192.0.2.1"}, {}}},
        {"bar", {{}, {}, {"hello"}, {}}},
        {"old", {{}, {}, {"kept"}, {}}}},
       ""},
      {"both down: cache unchanged",
       bothDown,
       {{"old", {{"1.2.3.4"}, {}, {}, {}}}},
       {refused, "[12:34:56] Syncing 18 names (0 with dns=, 0 in aliasMap)\n",
        "[12:34:56] Cache: 1 names loaded\n"},
       {{"old", {{"1.2.3.4"}, {}, {}, {}}}},
       ""},
      {"both down at start: empty cache",
       bothDown,
       {},
       {refused, "[12:34:56] Syncing 18 names (0 with dns=, 0 in aliasMap)\n",
        "[12:34:56] Cache: 0 names loaded\n"},
       {},
       ""},
      {"chain down: known names from hsd",
       chainDown,
       {},
       {refused, "[12:34:56] Syncing 18 names (0 with dns=, 0 in aliasMap)\n",
        "[12:34:56] Cache: 1 names loaded\n"},
       {{"ferumel", {{}, {}, {}, {"ns.hsd."}}}},
       "root1"},
      {"null tree root",
       nullRoot,
       {},
       {"[12:34:56] Syncing 18 names (0 with dns=, 0 in aliasMap)\n",
        "[12:34:56] Cache: 0 names loaded\n"},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NameCache fresh;
    // Each case on a cache of its own, preloaded with `before`.
    for (const auto& [k, v] : c.before) {
      auto rec = std::make_shared<NameRecord>();
      rec->Name = k;
      rec->A = v.A;
      rec->AAAA = v.AAAA;
      rec->TXT = v.TXT;
      rec->NS = v.NS;
      fresh.write().store(*rec);
    }
    // A root that no peer returns. Cases that want "" therefore prove that the pass overwrites the
    // old root when none was obtained, and does not merely leave it alone.
    fresh.write().setLastRoot("previous");
    // The transport's function captures its own copy of the peers, so it does not depend on the
    // lifetime of the loop's variables.
    const Peers peers = c.peers;
    auto http = std::make_shared<ozntest::CannedTransport>(
        [peers](const HTTPPost& p) { return peers.answer(p); });
    Syncer syncer(settings_, fresh, http);
    syncer.syncCache();
    // Whole vectors are compared, so an extra line, a missing one or a changed order fails the
    // case.
    EXPECT_EQ(capture_.take(), c.wantLines);
    std::map<std::string, Lists> got;
    {
      auto hold = fresh.read();
      hold.forEachRecord([&](const Record& v) {
        // Compares addresses, not contents: looking a name up must lead to the very record that
        // iteration visits, so the index and the stored records agree.
        EXPECT_EQ(hold.find(v.name()), &v);
        got[std::string(v.name())] = listsOf(v);
      });
      EXPECT_EQ(hold.lastRoot(), c.wantRoot);
    }
    EXPECT_EQ(got, c.wantCache);
  }
}

TEST_F(Sync, PassHookReportsEachPassAfterItsLines) {
  struct Case {
    std::string name;
    Peers peers;
    std::vector<std::string> before;  // names already cached
    size_t wantNames;
    bool wantTreeRoot;
  };
  Peers twoNames;
  twoNames.resources = {{"vorlane", kNS}, {"trading", kNS}};
  Peers hsdDown;
  hsdDown.hsdUp = false;
  hsdDown.aliasesJSON = R"([{"alias":"c1","comment":"dns=A:x:192.0.2.1"}])";
  Peers nullRoot;
  nullRoot.treeRoot = "";
  const std::vector<Case> cases = {
      {"names and tree root", twoNames, {}, 2, true},
      {"hsd down: earlier names count, no root", hsdDown, {"old"}, 2, false},
      {"null tree root", nullRoot, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NameCache fresh;
    for (const auto& name : c.before) {
      // A record with a name and no lists still counts as a cached name, which is how "hsd down"
      // reaches 2: "old" plus c1 from its comment.
      NameRecord rec;
      rec.Name = name;
      fresh.write().store(rec);
    }
    const Peers peers = c.peers;
    auto http = std::make_shared<ozntest::CannedTransport>(
        [peers](const HTTPPost& p) { return peers.answer(p); });
    Syncer syncer(settings_, fresh, http);
    std::vector<PassSummary> seen;
    std::vector<std::string> linesAtHook;
    syncer.setPassHook([&](const PassSummary& pass) {
      seen.push_back(pass);
      // Taking the lines inside the hook splits the output in two: what was printed before the
      // hook ran is kept here, and the check after the pass shows that nothing followed.
      linesAtHook = capture_.take();
    });
    syncer.syncCache();
    // Must be an ASSERT, because the checks below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].names, c.wantNames);
    EXPECT_EQ(seen[0].treeRoot, c.wantTreeRoot);
    // The hook comes last: the pass's closing line is already out.
    ASSERT_FALSE(linesAtHook.empty());
    EXPECT_EQ(linesAtHook.back(),
              zolt::Sprintf("[12:34:56] Cache: %zu names loaded\n", c.wantNames));
    EXPECT_TRUE(capture_.take().empty());
  }
}

TEST_F(Sync, PassHookRunsForPeriodicPasses) {
  // The mutex, condition variable and counter are declared outside the inner block so that they
  // outlive the syncer, whose task calls the hook that uses them.
  std::mutex m;
  std::condition_variable cv;
  int passes = 0;
  auto http = std::make_shared<ozntest::CannedTransport>(
      [](const HTTPPost& p) { return Peers{}.answer(p); });
  {
    Syncer syncer(settings_, cache_, http);
    syncer.setPassHook([&](const PassSummary& pass) {
      EXPECT_TRUE(pass.treeRoot);
      std::lock_guard<std::mutex> lock(m);
      ++passes;
      cv.notify_all();
    });
    syncer.startPeriodic(1);
    // Declared after the syncer, so it is destroyed first and releases m before the syncer's
    // destructor runs. Otherwise a hook waiting for m could not finish while the task is being
    // stopped.
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers passes that finished before the wait began. The 30 seconds only bound a
    // failing run; a passing one ends at the second pass.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= 2; }));
  }
}

TEST_F(Sync, KnownNamesAskedInOrderAfterRootAndAliases) {
  auto http = std::make_shared<ozntest::CannedTransport>(
      [](const HTTPPost& p) { return Peers{}.answer(p); });
  Syncer syncer(settings_, cache_, http);
  syncer.syncCache();
  const auto seen = http->seen();
  // One request for the root, one for the aliases and one per known name: 2 + 18 = 20.
  ASSERT_EQ(seen.size(), 2u + kKnownNames.size());
  EXPECT_EQ(seen[0].body, R"({"method":"getblockchaininfo","params":null})");
  EXPECT_EQ(seen[1].url, std::string(kDaemon) + "/json_rpc");
  // Spelled out and not taken from kKnownNames, so that reordering or renaming an entry there
  // fails the test.
  const std::vector<std::string> want = {"vorlane",  "quelby",  "tonsk",   "belvix",  "ferumel",
                                         "explorer", "testnet", "builder", "develop", "miners",
                                         "relayer",  "gateway", "monitor", "network", "storage",
                                         "support",  "trade",   "trading"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[2 + i].body, R"({"method":"getnameresource","params":[")" + want[i] + "\"]}");
    EXPECT_EQ(seen[2 + i].url, kHsd);
    EXPECT_EQ(seen[2 + i].basicPassword, std::optional<std::string>("key"));
  }
}

TEST_F(Sync, EntriesSurviveLaterPasses) {
  Peers first;
  first.aliasesJSON = R"([{"alias":"gone","comment":"dns=A:x:192.0.2.1"}])";
  Peers second;
  second.aliasesJSON = R"([{"alias":"other"}])";
  second.resources = {{"other", kNS}};
  Peers current = first;
  std::mutex m;
  auto http = std::make_shared<ozntest::CannedTransport>([&](const HTTPPost& p) {
    // The answers change between passes, so both the read here and the switch below take the
    // mutex.
    std::lock_guard<std::mutex> lock(m);
    return current.answer(p);
  });
  Syncer syncer(settings_, cache_, http);
  syncer.syncCache();
  // The read lock ends with this statement, while the shared record stays usable. Holding it also
  // lets the later check compare identity.
  const RecordPtr firstRecord = cache_.read().get("gone");
  ASSERT_TRUE(firstRecord);
  {
    std::lock_guard<std::mutex> lock(m);
    current = second;
  }
  // Empties the capture, so the lines taken next come from the second pass alone.
  capture_.take();
  syncer.syncCache();
  EXPECT_EQ(capture_.take().back(), "[12:34:56] Cache: 2 names loaded\n");
  // The second pass no longer sees this alias, yet the cache must keep the same record object, not
  // an equal rebuilt one.
  EXPECT_EQ(cache_.read().get("gone"), firstRecord);
  EXPECT_EQ(firstRecord->A().strings(), std::vector<std::string>{"192.0.2.1"});
}

TEST_F(Sync, LockIsNotHeldWhileTalkingToPeers) {
  // Every call to a peer checks that a reader can take the lock at that moment.
  std::atomic<int> calls{0};
  auto http = std::make_shared<ozntest::CannedTransport>([&](const HTTPPost& p) {
    ++calls;
    // The read lock is taken on another thread and joined inside the request. If the pass held the
    // write lock here, the join would never return and the test would hang instead of failing a
    // check.
    std::thread reader([&] { (void)cache_.read().size(); });
    reader.join();
    Peers peers;
    peers.resources = {{"vorlane", kNS}, {"tonsk", kNS}};
    return peers.answer(p);
  });
  Syncer syncer(settings_, cache_, http);
  syncer.syncCache();
  // Root, aliases and 18 names make 20 requests, which shows that the lock check ran for each of
  // them.
  EXPECT_EQ(calls.load(), 20);
  EXPECT_EQ(cache_.read().size(), 2u);
}

TEST_F(Sync, PeriodicTaskRepeatsPasses) {
  std::mutex m;
  std::condition_variable cv;
  int rootCalls = 0;
  auto http = std::make_shared<ozntest::CannedTransport>([&](const HTTPPost& p) {
    if (zolt::Contains(p.body, "getblockchaininfo")) {
      std::lock_guard<std::mutex> lock(m);
      ++rootCalls;
      cv.notify_all();
    }
    return Peers{}.answer(p);
  });
  {
    Syncer syncer(settings_, cache_, http);
    syncer.startPeriodic(1);
    syncer.startPeriodic(1);  // a second start is ignored
    std::unique_lock<std::mutex> lock(m);
    // The root request opens a pass, so the second one arrives before that pass has printed
    // anything. The four lines checked below therefore also need the destructor to let the running
    // pass finish.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return rootCalls >= 2; }));
  }  // the destructor stops the task
  const auto lines = capture_.take();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[12:34:56] Syncing 18 names (0 with dns=, 0 in aliasMap)\n");
  EXPECT_EQ(lines[1], "[12:34:56] Cache: 0 names loaded\n");
  EXPECT_EQ(cache_.read().lastRoot(), "root1");
}

TEST_F(Sync, StopDuringPauseEndsPromptly) {
  auto http = std::make_shared<ozntest::CannedTransport>(
      [](const HTTPPost& p) { return Peers{}.answer(p); });
  {
    Syncer syncer(settings_, cache_, http);
    // An hour's pause: the destructor at the end of this block has to interrupt it, or the test
    // would sit here for that hour.
    syncer.startPeriodic(3600);
  }
  EXPECT_TRUE(http->seen().empty());  // the pause comes before the first periodic pass
}

}  // namespace
}  // namespace ozn
