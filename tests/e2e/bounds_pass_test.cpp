// A sync pass of the built service reading answers of every shape near the 64 MiB answer cap:
// its peak memory (VmHWM) stays within a small multiple of the answer, the comment's dns= field
// is held to the node's per-name bounds, and the documented alias bound is reachable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/json_items.h"
#include "tests/support/ozn_process.h"
#include "tools/fakepeer.h"

namespace ozn {
namespace {

using fakepeer::FakePeer;
using ozntest::repeated;

constexpr double kMiB = 1024.0 * 1024.0;

struct Figures {
  size_t peak = 0;      // VmHWM once the first pass is done
  int names = -1;       // from the pass's "Cache: N names loaded" line
  std::string syncing;  // its "Syncing ..." line, less the time
};

// One start of the service against a peer answering aliasesBody for the listing and
// resources[name] for each name: its figures after the first pass.
Figures firstPass(const std::string& aliasesBody,
                  const std::vector<std::pair<std::string, std::string>>& resources) {
  FakePeer peer;
  EXPECT_TRUE(peer.ok());
  peer.setRecording(false);
  peer.setRpc("get_all_alias_details", aliasesBody);
  peer.setRpc("getblockchaininfo", R"({"result":{"treeroot":"r"}})");
  for (const auto& [name, body] : resources)
    peer.setNameResource(name, body);
  ozntest::OznProcess ozn(
      ozntest::oznBinary(),
      {"HOME=/tmp", "DAEMON_URL=" + peer.url(), "HSD_URL=" + peer.url() + "/",
       "DNS_PORT=" + std::to_string(ozntest::servicePort()),
       "HTTP_PORT=" + std::to_string(ozntest::servicePort()), "CHECK_INTERVAL=3600"});
  Figures f;
  EXPECT_TRUE(ozn.ok());
  if (const auto line = ozn.waitFor("Syncing", 180000))
    f.syncing = line->substr(line->find(']') + 2);
  const auto loaded = ozn.waitFor("names loaded", 300000);
  EXPECT_TRUE(loaded) << "no pass ended";
  if (!loaded) return f;
  std::sscanf(loaded->c_str() + loaded->find("Cache: "), "Cache: %d", &f.names);
  EXPECT_TRUE(ozn.waitFor("HTTP API listening", 60000));
  f.peak = ozn.statusBytes("VmHWM");
  return f;
}

// Aliases with their alias member alone, names cycling through two letters: count of them in
// one listing answer, and how many distinct names that makes.
std::pair<std::string, int> shortAliases(size_t count) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string body = R"({"result":{"aliases":[)";
  body.reserve(count * 15 + 64);
  for (size_t i = 0; i < count; ++i) {
    if (i) body += ',';
    body += R"({"alias":")";
    body += kLetters[i % kLetters.size()];
    body += kLetters[(i / kLetters.size()) % kLetters.size()];
    body += "\"}";
  }
  body += "]}}";
  const size_t distinct = std::min(count, kLetters.size() * kLetters.size());
  return {std::move(body), static_cast<int>(distinct)};
}

TEST(BoundsPass, PeakStaysWithinASmallMultipleOfTheAnswer) {
  const Figures base =
      firstPass(R"({"result":{"aliases":[{"alias":"small","comment":"dns=A:x:192.0.2.1"}]}})", {});
  ASSERT_EQ(base.names, 1);
  ASSERT_GT(base.peak, 0u);

  const std::string bigAlias = R"({"result":{"aliases":[{"alias":"big"}]}})";
  // A comment's dns= field: texts entries of TXT:x:t.
  const auto dnsComment = [](size_t texts) {
    return R"({"result":{"aliases":[{"alias":"big","comment":"dns=)" + repeated("TXT:x:t", texts) +
           R"("}]}})";
  };
  const auto [aliases4M, distinct4M] = shortAliases(size_t{4} << 20);
  const auto [aliasesOver, distinctOver] = shortAliases((size_t{4} << 20) + 1);
  (void)distinctOver;
  struct Case {
    std::string name;
    std::string aliases;
    std::vector<std::pair<std::string, std::string>> resources;
    int wantNames;
    std::string wantSyncing;  // "" when not checked
  };
  const std::vector<Case> cases = {
      {"one TXT text of 40 MiB of <",
       bigAlias,
       {{"big", R"({"result":{"records":[{"type":"TXT","txt":[")" + std::string(40 << 20, '<') +
                    R"("]}]}})"}},
       1,
       ""},
      {"a dns= field of 5.2 M texts", dnsComment(5'242'880), {}, 0, ""},
      {"a dns= field of 65,536 texts", dnsComment(65536), {}, 1, ""},
      {"a dns= field of 65,537 texts", dnsComment(65537), {}, 0, ""},
      {"4,194,304 aliases with their alias member alone",
       aliases4M,
       {},
       0,
       "Syncing " + std::to_string(distinct4M) + " names (0 with dns=, " +
           std::to_string(distinct4M) + " in aliasMap)"},
      {"4,194,305 aliases", aliasesOver, {}, 0, "Syncing 18 names (0 with dns=, 0 in aliasMap)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t answer = c.aliases.size();
    for (const auto& r : c.resources)
      answer = std::max(answer, r.second.size());
    const Figures f = firstPass(c.aliases, c.resources);
    const double peak = (static_cast<double>(f.peak) - static_cast<double>(base.peak)) / kMiB;
    const double size = static_cast<double>(answer) / kMiB;
    std::printf("%s: answer %.1f MiB, peak +%.1f MiB (%.2fx), names %d, [%s]\n", c.name.c_str(),
                size, peak, peak / size, f.names, f.syncing.c_str());
    EXPECT_EQ(f.names, c.wantNames);
    if (!c.wantSyncing.empty()) {
      EXPECT_EQ(f.syncing, c.wantSyncing);
    }
#if !defined(OZN_TEST_SANITIZED)
    // A small multiple of the answer, and a few MiB for the buffers any pass takes.
    EXPECT_LE(peak, 4 * size + 8);
#endif
  }
}

}  // namespace
}  // namespace ozn
