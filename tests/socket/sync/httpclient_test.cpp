#include "cmd/ozn/sync/httpclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "tests/support/no_proxy.h"

namespace ozn {
namespace {

TEST(LoopbackHost, Table) {
  struct Case {
    std::string host;
    bool want;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"a.localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"example.com", false},
      {"notlocalhost", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.example.com", false},
      {"", false},
      {"::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.want);
  }
}

TEST(URLHost, Table) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:46941/json_rpc", "127.0.0.1"},
      {"http://[::1]:14037", "::1"},
      {"https://user:pw@Example.COM/x", "Example.COM"},
      {"http://[::1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlHost(c.url), c.want);
  }
}

// Proxy variables set by one test only: cleared before it, given back after it.
class ProxyEnv : public ::testing::Test {
 protected:
  const ozntest::NoProxy noProxy_;
};

TEST_F(ProxyEnv, ChoiceTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no variables", {}, "http://example.com", ""},
      {"upper-case http", {{"HTTP_PROXY", "http://p:1"}}, "http://example.com", "http://p:1"},
      {"lower-case http", {{"http_proxy", "http://q:1"}}, "http://example.com", "http://q:1"},
      {"upper case first",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:1"}},
       "http://example.com",
       "http://p:1"},
      {"https uses HTTPS_PROXY",
       {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "https://example.com",
       "http://s:1"},
      {"scheme letter case ignored",
       {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "Https://example.com",
       "http://s:1"},
      {"upper-case https",
       {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "HTTPS://example.com",
       "http://s:1"},
      {"mixed-case http",
       {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "hTTp://example.com",
       "http://p:1"},
      {"https without HTTPS_PROXY goes direct",
       {{"HTTP_PROXY", "http://p:1"}},
       "https://example.com",
       ""},
      {"never for 127.0.0.1",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://127.0.0.1:46941/json_rpc",
       ""},
      {"never for localhost", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:14037", ""},
      {"never for ::1", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:14037", ""},
      {"empty variable counts as unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://q:1"}},
       "http://example.com",
       "http://q:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ozntest::NoProxy::clear();
    for (const auto& [k, v] : c.env)
      setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(proxyForURL(c.url), c.want);
  }
}

TEST_F(ProxyEnv, UnbuildableURLIsABadRequest) {
  auto http = newCurlTransport();
  const HTTPResult r = http->post({"http://[::1", "{}", std::nullopt});
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.failure, HTTPFailure::BadRequest);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Error().rfind("Post \"http://[::1\": ", 0), 0u);
}

TEST_F(ProxyEnv, RefusedConnectionIsNoResponse) {
  // Port 1 on loopback: nothing listens there in the test environment.
  setenv("HTTP_PROXY", "http://192.0.2.1:9", 1);  // would hang if used; loopback bypasses it
  auto http = newCurlTransport();
  const HTTPResult r = http->post({"http://user:secret@127.0.0.1:1/json_rpc", "{}", std::nullopt});
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.failure, HTTPFailure::NoResponse);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Error().rfind("Post \"http://user:***@127.0.0.1:1/json_rpc\": ", 0), 0u)
      << r.err->Error();
}

}  // namespace
}  // namespace ozn
