// The opt-in DNS standards' settings: EDNS_UDP_SIZE, NSID, DNS_COOKIE_SECRET and ZONE_NS, each
// checked at start with one line naming the variable, and the cookie secret never printed.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/settings/settings.h"

namespace {

using Env = std::map<std::string, std::string>;

// One environment and what start should make of it. The loop never looks at problem for an
// accepted row, so those rows leave it empty.
struct Case {
  std::string name;
  Env env;
  bool ok;
  std::string problem;  // a part of the line, when not ok
};

// Each row passes through readDNSStandards and then makeAnswerOptions, and counts as accepted only
// if both succeed. Several rows sit right at a limit: for EDNS_UDP_SIZE, 512 and 4096 are taken
// while 511 and 4097 are refused.
TEST(StandardsSettings, Validation) {
  // 32 hex digits with A to F in upper case, so the accepted row also shows that upper case is
  // read.
  const std::string secret = "00112233445566778899AABBCCDDEEFF";
  const std::vector<Case> cases = {
      {"nothing set", {}, true, ""},
      {"EDNS_UDP_SIZE 1232", {{"EDNS_UDP_SIZE", "1232"}}, true, ""},
      {"EDNS_UDP_SIZE 512", {{"EDNS_UDP_SIZE", "512"}}, true, ""},
      {"EDNS_UDP_SIZE 4096", {{"EDNS_UDP_SIZE", "4096"}}, true, ""},
      {"EDNS_UDP_SIZE 0", {{"EDNS_UDP_SIZE", "0"}}, false, "EDNS_UDP_SIZE must be a whole number"},
      {"EDNS_UDP_SIZE 511", {{"EDNS_UDP_SIZE", "511"}}, false, "from 512 to 4096"},
      {"EDNS_UDP_SIZE 4097", {{"EDNS_UDP_SIZE", "4097"}}, false, "EDNS_UDP_SIZE"},
      {"EDNS_UDP_SIZE text", {{"EDNS_UDP_SIZE", "big"}}, false, "EDNS_UDP_SIZE"},
      {"NSID", {{"EDNS_UDP_SIZE", "1232"}, {"NSID", "ns1 at site a"}}, true, ""},
      {"NSID without EDNS", {{"NSID", "ns1"}}, false, "NSID needs EDNS_UDP_SIZE"},
      {"NSID too long",
       {{"EDNS_UDP_SIZE", "1232"}, {"NSID", std::string(256, 'x')}},
       false,
       "NSID must be"},
      {"NSID with a control byte",
       {{"EDNS_UDP_SIZE", "1232"}, {"NSID", "a\tb"}},
       false,
       "NSID must be"},
      {"cookie secret", {{"EDNS_UDP_SIZE", "1232"}, {"DNS_COOKIE_SECRET", secret}}, true, ""},
      {"cookie secret random",
       {{"EDNS_UDP_SIZE", "1232"}, {"DNS_COOKIE_SECRET", "random"}},
       true,
       ""},
      {"cookie secret without EDNS",
       {{"DNS_COOKIE_SECRET", secret}},
       false,
       "DNS_COOKIE_SECRET needs EDNS_UDP_SIZE"},
      {"cookie secret short",
       {{"EDNS_UDP_SIZE", "1232"}, {"DNS_COOKIE_SECRET", "00112233"}},
       false,
       "DNS_COOKIE_SECRET must be 32 hex digits"},
      {"cookie secret not hex",
       {{"EDNS_UDP_SIZE", "1232"}, {"DNS_COOKIE_SECRET", "zz112233445566778899aabbccddeeff"}},
       false,
       "DNS_COOKIE_SECRET"},
      {"ZONE_NS in and out of the zone",
       {{"ZONE_NS", "ns1.qova.=192.0.2.53 2001:db8::53,ns2.example.net."}},
       true,
       ""},
      {"ZONE_NS names without dots, spaces around",
       {{"ZONE_NS", " ns1.qova=192.0.2.53 , ns.x "}},
       true,
       ""},
      {"ZONE_NS bad address",
       {{"ZONE_NS", "ns1.qova.=192.0.2.300"}},
       false,
       "address that does not parse"},
      {"ZONE_NS name= with none", {{"ZONE_NS", "ns1.qova.="}}, false, "lists no address"},
      {"ZONE_NS addresses outside the zone",
       {{"ZONE_NS", "ns.example.net.=192.0.2.1"}},
       false,
       "outside qova."},
      {"ZONE_NS in-zone without addresses",
       {{"ZONE_NS", "ns1.qova."}},
       false,
       "needs its addresses"},
      {"ZONE_NS empty item", {{"ZONE_NS", "ns.x.,,ns.y."}}, false, "ZONE_NS"},
      {"ZONE_NS not a host name", {{"ZONE_NS", "ns..x."}}, false, "is no host name"},
      {"ZONE_NS the apex", {{"ZONE_NS", "qova.=192.0.2.1"}}, false, "apex"},
      {"ZONE_NS a label over 63",
       {{"ZONE_NS", std::string(64, 'a') + ".net."}},
       false,
       "no host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the place of the process environment. An unset name gives an empty string, so the
    // reader cannot tell a variable that is unset from one set to nothing.
    const auto env = [&](std::string_view key) {
      const auto it = c.env.find(std::string(key));
      return it == c.env.end() ? std::string() : it->second;
    };
    // Fresh for each row, so a line left by an earlier failure cannot satisfy the checks below.
    std::string problem;
    const auto s = ozn::readDNSStandards(env, problem);
    // Stays empty if either stage fails. The second stage runs only when the first returned
    // settings, and both report through the same problem string.
    std::optional<ozn::AnswerOptions> o;
    if (s) o = ozn::makeAnswerOptions(*s, problem);
    EXPECT_EQ(o.has_value(), c.ok) << problem;
    if (c.ok) continue;
    // A part of the line is enough, so a row can pin the variable's name or the reason: the 511
    // row asks only for "from 512 to 4096".
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // A backward search from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(problem.rfind("ozn: ", 0), 0u) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos);
    // The secret's text never appears in the line.
    const auto it = c.env.find("DNS_COOKIE_SECRET");
    // This holds for malformed secrets too: the refused value 00112233 must not be quoted back in
    // the line about it.
    if (it != c.env.end()) {
      EXPECT_EQ(problem.find(it->second), std::string::npos) << problem;
    }
  }
}

// Commas separate the servers, and spaces separate the addresses of one server.
TEST(StandardsSettings, ZoneNSParsed) {
  std::string problem;
  const auto ns =
      ozn::parseZoneNS("ns1.qova.=192.0.2.53 2001:db8::53 192.0.2.54,ns2.example.net", problem);
  // Stops the test on failure, because the checks below read through ns and index into it.
  ASSERT_TRUE(ns) << problem;
  ASSERT_EQ(ns->size(), 2u);
  EXPECT_EQ((*ns)[0].name, "ns1.qova.");
  EXPECT_TRUE((*ns)[0].inZone);
  // Addresses are grouped by family wherever they stand: the two IPv4 ones count together although
  // an IPv6 one lies between them.
  EXPECT_EQ((*ns)[0].ipv4.size(), 2u);
  EXPECT_EQ((*ns)[0].ipv6.size(), 1u);
  // The input has no final dot on this name; the parsed name gains one.
  EXPECT_EQ((*ns)[1].name, "ns2.example.net.");
  EXPECT_FALSE((*ns)[1].inZone);
  // "xqova." is not inside qova.
  const auto outside = ozn::parseZoneNS("ns.xqova.=192.0.2.1", problem);
  // The name ends in the letters "qova.", so a suffix match that ignored the label boundary would
  // take it as in the zone and accept its address.
  EXPECT_FALSE(outside);
}

}  // namespace
