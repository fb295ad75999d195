// Peer answers near the 64 MiB cap, served by a local fake peer to the built service: decoding
// one raises the service's peak resident memory (VmHWM) by at most four times the answer, and
// what the pass keeps of it costs at most twice the answer. Answers past a decoding bound give
// no data, as an undecodable answer does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/dns_client.h"
#include "tests/support/json_items.h"
#include "tests/support/ozn_process.h"
#include "tools/fakepeer.h"

namespace ozn {
namespace {

using fakepeer::FakePeer;

constexpr double kMiB = 1024.0 * 1024.0;

using ozntest::repeated;

struct Figures {
  size_t peak = 0;  // VmHWM once the first pass is done
  size_t kept = 0;  // VmRSS then
  int names = -1;   // from the pass's "Cache: N names loaded" line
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
  const uint16_t dnsPort = ozntest::servicePort();
  const uint16_t httpPort = ozntest::servicePort();
  ozntest::OznProcess ozn(ozntest::oznBinary(),
                          {"HOME=/tmp", "DAEMON_URL=" + peer.url(), "HSD_URL=" + peer.url() + "/",
                           "DNS_PORT=" + std::to_string(dnsPort),
                           "HTTP_PORT=" + std::to_string(httpPort), "CHECK_INTERVAL=3600"});
  Figures f;
  EXPECT_TRUE(ozn.ok());
  const auto loaded = ozn.waitFor("names loaded", 180000);
  EXPECT_TRUE(loaded) << "no pass ended";
  if (!loaded) return f;
  std::sscanf(loaded->c_str() + loaded->find("Cache: "), "Cache: %d", &f.names);
  // The pass hands freed memory back just before it returns and the listeners start.
  EXPECT_TRUE(ozn.waitFor("HTTP API listening", 60000));
  f.peak = ozn.statusBytes("VmHWM");
  f.kept = ozn.statusBytes("VmRSS");
  return f;
}

TEST(PeerMemory, LargeAnswersStayWithinTheirBounds) {
  const Figures base =
      firstPass(R"({"result":{"aliases":[{"alias":"small","comment":"dns=A:x:192.0.2.1"}]}})", {});
  ASSERT_EQ(base.names, 1);
  ASSERT_GT(base.peak, 0u);

  const std::string daemonAlias =
      R"({"address":"Zx)" + std::string(95, 'a') +
      R"(","alias":"name","comment":"hns=same;dns=A:x:192.0.2.1","tracking_key":")" +
      std::string(64, 'f') + R"("})";
  struct Case {
    std::string name;
    std::string aliases;
    std::vector<std::pair<std::string, std::string>> resources;
    int wantNames;
  };
  const std::vector<Case> cases = {
      {"20 M empty aliases",
       R"({"result":{"aliases":[)" + repeated("{}", 20'000'000) + "]}}",
       {},
       0},
      {"20 M empty TXT strings for one name",
       R"({"result":{"aliases":[{"alias":"big"}]}})",
       {{"big", R"({"result":{"records":[{"type":"TXT","txt":[)" + repeated(R"("")", 20'000'000) +
                    "]}]}}"}},
       0},
      {"65,536 TXT strings of 900 bytes for one name",
       R"({"result":{"aliases":[{"alias":"big"}]}})",
       {{"big", R"({"result":{"records":[{"type":"TXT","txt":[)" +
                    repeated('"' + std::string(900, 't') + '"', 65536) + "]}]}}"}},
       1},
      {"aliases as the daemon writes them",
       R"({"result":{"aliases":[)" + repeated(daemonAlias, 240'000) + "]}}",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t answer = c.aliases.size();
    for (const auto& r : c.resources)
      answer = std::max(answer, r.second.size());
    const Figures f = firstPass(c.aliases, c.resources);
    const double peak = (static_cast<double>(f.peak) - static_cast<double>(base.peak)) / kMiB;
    const double kept = (static_cast<double>(f.kept) - static_cast<double>(base.kept)) / kMiB;
    const double size = static_cast<double>(answer) / kMiB;
    std::printf("%s: answer %.1f MiB, peak +%.1f MiB (%.2fx), kept +%.1f MiB (%.2fx), names %d\n",
                c.name.c_str(), size, peak, peak / size, kept, kept / size, f.names);
    EXPECT_EQ(f.names, c.wantNames);
#if defined(OZN_TEST_SANITIZED)
    // Sanitizer runtimes hold memory of their own: only the outcome is checked there.
#else
    EXPECT_LE(peak, 4 * size);
    EXPECT_LE(kept, 2 * size);
#endif
  }
}

}  // namespace
}  // namespace ozn
