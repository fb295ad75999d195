#include "cmd/ozn/settings/startup.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/ozn/settings/table.h"

namespace {

using Env = std::map<std::string, std::string>;

auto envFrom(const Env& env) {
  return [&env](std::string_view key) {
    const auto it = env.find(std::string(key));
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(StartupSettings, PortNumbers) {
  struct Case {
    std::string in;
    std::optional<uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"53", 53},    {"1", 1},      {"65535", 65535}, {"05354", 5354},  {"0", {}},
      {"65536", {}}, {"70000", {}}, {"abc", {}},      {"-1", {}},       {"+53", {}},
      {" 53", {}},   {"53 ", {}},   {"", {}},         {"5353/udp", {}}, {"99999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ozn::portNumber(c.in), c.want);
  }
}

TEST(StartupSettings, AddressLists) {
  struct Case {
    std::string name, in;
    std::optional<std::vector<std::string>> want;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"one IPv4", "127.0.0.1", std::vector<std::string>{"127.0.0.1"}, ""},
      {"IPv6 bare and bracketed, spaces around", " ::1 ,[2001:DB8:0::5]\t, 192.0.2.1",
       std::vector<std::string>{"::1", "2001:db8::5", "192.0.2.1"}, ""},
      {"the wildcards", "0.0.0.0,::", std::vector<std::string>{"0.0.0.0", "::"}, ""},
      {"a host name", "localhost", std::nullopt,
       "ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "
       "\"localhost\" in \"localhost\""},
      {"a port", "127.0.0.1:53", std::nullopt,
       "ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "
       "\"127.0.0.1:53\" in \"127.0.0.1:53\""},
      {"an empty entry", "127.0.0.1,,::1", std::nullopt,
       "ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got \"\" in "
       "\"127.0.0.1,,::1\""},
      {"a trailing comma", "::1,", std::nullopt,
       "ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got \"\" in "
       "\"::1,\""},
      {"a zone index", "fe80::1%eth0", std::nullopt,
       "ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "
       "\"fe80::1%eth0\" in \"fe80::1%eth0\""},
      {"a short IPv4", "127.1", std::nullopt,
       "ozn: DNS_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got \"127.1\" in "
       "\"127.1\""},
      {"the same address twice, written two ways", "::1, 0::1", std::nullopt,
       "ozn: DNS_ADDRESSES lists ::1 twice, in \"::1, 0::1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    const auto got = ozn::addressList("DNS_ADDRESSES", c.in, problem);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(StartupSettings, ListenAddresses) {
  EXPECT_EQ(ozn::listenAddresses({}, "5354"), std::vector<std::string>{":5354"});
  EXPECT_EQ(ozn::listenAddresses({"127.0.0.1", "::1", "::"}, "53"),
            (std::vector<std::string>{"127.0.0.1:53", "[::1]:53", "[::]:53"}));
}

TEST(StartupSettings, ReadAndCheckInStartUpOrder) {
  struct Case {
    std::string name;
    Env env;
    std::string problem;
    std::vector<std::string> dns = {}, http = {}, metrics = {};
  };
  const std::vector<Case> cases = {
      {"nothing set: every address, no metrics", {}, "", {":5354"}, {":5553"}, {}},
      {"ports and lists",
       {{"DNS_PORT", "53"},
        {"DNS_ADDRESSES", "192.0.2.1,2001:db8::1"},
        {"HTTP_PORT", "8080"},
        {"HTTP_ADDRESSES", "127.0.0.1"},
        {"METRICS_PORT", "9553"},
        {"METRICS_ADDRESSES", "::1"}},
       "",
       {"192.0.2.1:53", "[2001:db8::1]:53"},
       {"127.0.0.1:8080"},
       {"[::1]:9553"}},
      {"metrics on every address", {{"METRICS_PORT", "9553"}}, "", {":5354"}, {":5553"}, {":9553"}},
      {"empty values count as unset",
       {{"DNS_PORT", ""}, {"DNS_ADDRESSES", ""}, {"METRICS_PORT", ""}, {"METRICS_ADDRESSES", ""}},
       "",
       {":5354"},
       {":5553"},
       {}},
      {"a bad DNS_PORT",
       {{"DNS_PORT", "abc"}},
       "ozn: DNS_PORT must be a port number from 1 to 65535, got \"abc\""},
      {"a bad HTTP_PORT",
       {{"HTTP_PORT", "70000"}},
       "ozn: HTTP_PORT must be a port number from 1 to 65535, got \"70000\""},
      {"a bad METRICS_PORT",
       {{"METRICS_PORT", "0"}},
       "ozn: METRICS_PORT must be a port number from 1 to 65535, got \"0\""},
      {"a bad list",
       {{"HTTP_ADDRESSES", "example.org"}},
       "ozn: HTTP_ADDRESSES must be IPv4 or IPv6 addresses separated by commas, got "
       "\"example.org\" in \"example.org\""},
      {"metrics addresses without a metrics port",
       {{"METRICS_ADDRESSES", "127.0.0.1"}},
       "ozn: METRICS_ADDRESSES is set but METRICS_PORT is not"},
      // The checks start-up made before keep their place ahead of the new ones.
      {"CHECK_INTERVAL first",
       {{"CHECK_INTERVAL", "0"}, {"RRL_RATE", "-1"}, {"DNS_PORT", "x"}},
       "ozn: CHECK_INTERVAL must be a positive whole number of seconds, got \"0\""},
      {"then the DNS limits",
       {{"RRL_RATE", "-1"}, {"HTTP_IDLE_TIMEOUT", "0"}, {"DNS_PORT", "x"}},
       "ozn: RRL_RATE must be a whole number of responses per second from 0 to 100000000, got "
       "\"-1\""},
      {"then the HTTP limits",
       {{"HTTP_IDLE_TIMEOUT", "0"}, {"DNS_PORT", "x"}},
       "ozn: HTTP_IDLE_TIMEOUT must be a whole number of seconds from 1 to 86400, got \"0\""},
      {"then the ports, before the lists",
       {{"DNS_ADDRESSES", "x"}, {"METRICS_PORT", "x"}},
       "ozn: METRICS_PORT must be a port number from 1 to 65535, got \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ozn::StartupSettings s = ozn::readStartupSettings(envFrom(c.env));
    EXPECT_EQ(s.problem, c.problem);
    if (!c.problem.empty()) continue;
    EXPECT_EQ(s.dnsListen, c.dns);
    EXPECT_EQ(s.httpListen, c.http);
    EXPECT_EQ(s.metricsListen, c.metrics);
  }
}

// DNSTAP_SOCKET: any path a Unix socket address holds, blanks around it trimmed; whether a reader
// listens there is not asked (it may come later). Checked after everything else.
TEST(StartupSettings, DnstapSocket) {
  const std::string longest = "/" + std::string(ozn::kMaxUnixSocketPath - 1, 's');
  struct Case {
    std::string name;
    Env env;
    std::string want, problem;
  };
  const std::vector<Case> cases = {
      {"unset: off", {}, "", ""},
      {"empty: off", {{"DNSTAP_SOCKET", ""}}, "", ""},
      {"an absolute path", {{"DNSTAP_SOCKET", "/run/dnstap/ozn.sock"}}, "/run/dnstap/ozn.sock", ""},
      {"a relative path, blanks trimmed", {{"DNSTAP_SOCKET", " \ttap.sock "}}, "tap.sock", ""},
      {"a socket that is not there",
       {{"DNSTAP_SOCKET", "/nonexistent/x.sock"}},
       "/nonexistent/x.sock",
       ""},
      {"the longest path", {{"DNSTAP_SOCKET", longest}}, longest, ""},
      {"blanks alone",
       {{"DNSTAP_SOCKET", " \t "}},
       "",
       "ozn: DNSTAP_SOCKET must be a Unix socket path of 1 to 107 bytes, got \" \t \""},
      {"one byte too long",
       {{"DNSTAP_SOCKET", longest + "s"}},
       "",
       "ozn: DNSTAP_SOCKET must be a Unix socket path of 1 to 107 bytes, got \"" + longest + "s\""},
      {"after the other settings",
       {{"DNSTAP_SOCKET", " "}, {"METRICS_ADDRESSES", "::1"}},
       "",
       "ozn: METRICS_ADDRESSES is set but METRICS_PORT is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ozn::StartupSettings s = ozn::readStartupSettings(envFrom(c.env));
    EXPECT_EQ(s.problem, c.problem);
    EXPECT_EQ(s.dnstapSocket, c.want);
  }
}

TEST(StartupSettings, CarriesWhatStartUpUses) {
  const Env env = {{"CHECK_INTERVAL", "30"},
                   {"RRL_RATE", "20"},
                   {"HTTP_WRITE_TIMEOUT", "9"},
                   {"OZN_MODE", "full"},
                   {"JOURNAL_STREAM", "8:1234"}};
  const ozn::StartupSettings s = ozn::readStartupSettings(envFrom(env));
  ASSERT_EQ(s.problem, "");
  EXPECT_EQ(s.checkInterval, 30);
  EXPECT_EQ(s.dnsLimits.rrlRate, 20u);
  EXPECT_EQ(s.httpLimits.writeTimeout, std::chrono::seconds(9));
  EXPECT_EQ(s.settings.mode, "full");
  EXPECT_EQ(s.journalStream, "8:1234");
}

// Every variable the settings code reads is a row of the table that --help and the documents
// list, and every row read by the service is read: the table cannot drift from the code.
TEST(StartupSettings, ReadsExactlyTheTablesVariables) {
  std::set<std::string> asked;
  // Each value set to something valid where a value matters, so no check stops the reading.
  const auto recording = [&asked](std::string_view key) -> std::string {
    asked.insert(std::string(key));
    if (key == "METRICS_PORT") return "9553";
    if (key.ends_with("_ADDRESSES")) return "127.0.0.1";
    return "";
  };
  const ozn::StartupSettings s = ozn::readStartupSettings(recording);
  ASSERT_EQ(s.problem, "");
  std::set<std::string> service, all;
  for (const ozn::SettingRow& row : ozn::settingsTable()) {
    EXPECT_TRUE(all.insert(std::string(row.name)).second) << "listed twice: " << row.name;
    if (row.reader == ozn::SettingReader::Service) service.insert(std::string(row.name));
    EXPECT_FALSE(row.meaning.empty()) << row.name;
    EXPECT_FALSE(row.fallback.empty()) << row.name;
  }
  // JOURNAL_STREAM is set by the manager and read by the service.
  service.insert("JOURNAL_STREAM");
  EXPECT_EQ(asked, service);
}

}  // namespace
