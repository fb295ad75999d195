#include "cmd/ozn/settings/settings.h"
#include "zolt/string.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// An environment reader over env: an unset key reads as empty.
auto envFrom(const std::map<std::string, std::string>& env) {
  return [&env](std::string_view key) {
    const auto it = env.find(std::string(key));
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(Settings, CheckInterval) {
  struct Case {
    std::string in;
    std::optional<long> want;
  };
  const std::vector<Case> cases = {
      {"15", 15},
      {"1", 1},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"abc", std::nullopt},
      {"10s", std::nullopt},
      {" 5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Up to one year: longer pauses would not fit the clock's deadline arithmetic.
      {"31536000", 31536000},
      {"31536001", std::nullopt},
      {"9223372036", std::nullopt},
      {"10000000000", std::nullopt},
      {"9223372036854775807", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ozn::checkIntervalSeconds(c.in), c.want);
  }
}

TEST(Settings, DNSLimits) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<ozn::DNSLimits> want;
    std::string problem;
  };
  const auto limits = [](uint32_t rate, uint32_t slip, long write) {
    ozn::DNSLimits l;
    l.rrlRate = rate;
    l.rrlSlip = slip;
    l.tcpWriteTimeout = std::chrono::seconds(write);
    return l;
  };
  const std::vector<Case> cases = {
      {{}, limits(0, 2, 15), ""},
      {{{"RRL_RATE", ""}, {"RRL_SLIP", ""}, {"DNS_TCP_WRITE_TIMEOUT", ""}}, limits(0, 2, 15), ""},
      {{{"RRL_RATE", "0"}}, limits(0, 2, 15), ""},
      {{{"RRL_RATE", "20"}, {"RRL_SLIP", "0"}}, limits(20, 0, 15), ""},
      {{{"RRL_RATE", "100000000"}, {"RRL_SLIP", "100"}, {"DNS_TCP_WRITE_TIMEOUT", "3600"}},
       limits(100'000'000, 100, 3600),
       ""},
      {{{"DNS_TCP_WRITE_TIMEOUT", "1"}}, limits(0, 2, 1), ""},
      {{{"RRL_RATE", "-1"}},
       std::nullopt,
       "ozn: RRL_RATE must be a whole number of responses per second from 0 to 100000000, got "
       "\"-1\""},
      {{{"RRL_RATE", "100000001"}},
       std::nullopt,
       "ozn: RRL_RATE must be a whole number of responses per second from 0 to 100000000, got "
       "\"100000001\""},
      {{{"RRL_RATE", "10/s"}},
       std::nullopt,
       "ozn: RRL_RATE must be a whole number of responses per second from 0 to 100000000, got "
       "\"10/s\""},
      {{{"RRL_SLIP", "101"}},
       std::nullopt,
       "ozn: RRL_SLIP must be a whole number of limited replies per truncated one from 0 to 100, "
       "got \"101\""},
      {{{"RRL_RATE", "5"}, {"RRL_SLIP", " 2"}},
       std::nullopt,
       "ozn: RRL_SLIP must be a whole number of limited replies per truncated one from 0 to 100, "
       "got \" 2\""},
      {{{"DNS_TCP_WRITE_TIMEOUT", "0"}},
       std::nullopt,
       "ozn: DNS_TCP_WRITE_TIMEOUT must be a whole number of seconds from 1 to 3600, got \"0\""},
      {{{"DNS_TCP_WRITE_TIMEOUT", "15s"}},
       std::nullopt,
       "ozn: DNS_TCP_WRITE_TIMEOUT must be a whole number of seconds from 1 to 3600, got "
       "\"15s\""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env)
      trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    std::string problem;
    const auto got = ozn::readDnsLimits(envFrom(c.env), problem);
    EXPECT_EQ(problem, c.problem);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->rrlRate, c.want->rrlRate);
    EXPECT_EQ(got->rrlSlip, c.want->rrlSlip);
    EXPECT_EQ(got->tcpWriteTimeout, c.want->tcpWriteTimeout);
  }
}

TEST(Settings, HTTPLimits) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<ozn::HTTPLimits> want;
    std::string problem;
  };
  const auto limits = [](long header, long idle, long write, size_t mib) {
    return ozn::HTTPLimits{seconds(header), seconds(idle), seconds(write), mib << 20};
  };
  const std::vector<Case> cases = {
      {"defaults", {}, limits(60, 75, 60, 256), ""},
      {"empty counts as unset", {{"HTTP_IDLE_TIMEOUT", ""}}, limits(60, 75, 60, 256), ""},
      {"each one set",
       {{"HTTP_HEADER_TIMEOUT", "1"},
        {"HTTP_IDLE_TIMEOUT", "2"},
        {"HTTP_WRITE_TIMEOUT", "3"},
        {"HTTP_MEMORY_BUDGET", "16"}},
       limits(1, 2, 3, 16),
       ""},
      {"at the tops of their ranges",
       {{"HTTP_HEADER_TIMEOUT", "86400"}, {"HTTP_MEMORY_BUDGET", "1048576"}},
       limits(86400, 75, 60, 1048576),
       ""},
      {"zero",
       {{"HTTP_WRITE_TIMEOUT", "0"}},
       std::nullopt,
       "ozn: HTTP_WRITE_TIMEOUT must be a whole number of seconds from 1 to 86400, got \"0\""},
      {"a unit",
       {{"HTTP_HEADER_TIMEOUT", "60s"}},
       std::nullopt,
       "ozn: HTTP_HEADER_TIMEOUT must be a whole number of seconds from 1 to 86400, got \"60s\""},
      {"budget in bytes",
       {{"HTTP_MEMORY_BUDGET", "268435456"}},
       std::nullopt,
       "ozn: HTTP_MEMORY_BUDGET must be a whole number of MiB from 1 to 1048576, got "
       "\"268435456\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    const auto got = ozn::readHTTPLimits(envFrom(c.env), problem);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    EXPECT_EQ(problem, c.problem);
    if (!got) continue;
    EXPECT_EQ(got->headerTimeout, c.want->headerTimeout);
    EXPECT_EQ(got->idleTimeout, c.want->idleTimeout);
    EXPECT_EQ(got->writeTimeout, c.want->writeTimeout);
    EXPECT_EQ(got->memoryBudget, c.want->memoryBudget);
  }
}

TEST(Settings, MaskURLPassword) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:46941", "http://127.0.0.1:46941"},
      {"http://user:secret@host:1/x", "http://user:***@host:1/x"},
      {"http://user@host", "http://user@host"},
      {"http://u:p@ss@host/", "http://u:***@host/"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"u:p@host", "u:***@host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zolt::MaskURLPassword(c.in), c.want);
  }
}

TEST(Settings, BannerValuesStartAtColumnFourteen) {
  ozn::Settings s{"http://a", "http://b", "key", "53", "15", "full", "80", ""};
  const auto lines = ozn::bannerLines(s);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Vorlane Name Server (OZN)");
  EXPECT_EQ(lines[1], "  Mode:      full");
  EXPECT_EQ(lines[4], "  HTTP port: 80");
  EXPECT_EQ(lines[5], "  DNS port:  53");
  EXPECT_EQ(lines[6], "");
  for (size_t i = 1; i <= 5; ++i)
    EXPECT_EQ(lines[i].find_first_not_of(' ', 12), 13u) << lines[i];
  for (const auto& l : lines)
    EXPECT_EQ(l.find("key"), std::string::npos);
}

}  // namespace
