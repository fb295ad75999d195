/*
 * Tests the metrics endpoint from the bare reply function up to a listener started from an
 * address. metricsReply is first called directly, then given to an HTTPServer whose run() blocks
 * on a thread of its own while the test sends raw requests to it. Each such test calls stop()
 * before joining, as the join would otherwise wait on a server still running. The last two tests
 * cover startMetricsServer, which reports failure as an error and turns on the counters when it
 * succeeds.
 */
#include "cmd/ozn/metrics/listener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/metrics/metrics.h"
#include "tests/support/live_http.h"
#include "tests/support/metrics_text.h"

namespace ozn {
namespace {

namespace http = boost::beast::http;

TEST(MetricsServer, ReplyTable) {
  struct Case {
    std::string name;
    http::verb method;
    std::string target;
    unsigned status;
  };
  // The path must match exactly once a query string is set aside: "/metrics?module=ozn" is served,
  // while "/metrics/" and the absolute form are not. A wrong method gets the same 404 as a wrong
  // path.
  const std::vector<Case> cases = {
      {"GET", http::verb::get, "/metrics", 200},
      {"HEAD", http::verb::head, "/metrics", 200},
      {"a scrape job's parameters", http::verb::get, "/metrics?module=ozn", 200},
      {"POST", http::verb::post, "/metrics", 404},
      {"the root", http::verb::get, "/", 404},
      {"a longer path", http::verb::get, "/metrics/x", 404},
      {"a trailing slash", http::verb::get, "/metrics/", 404},
      {"the API's routes are not here", http::verb::get, "/health", 404},
      {"absolute form", http::verb::get, "http://h/metrics", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = metricsReply({c.method, c.target});
    EXPECT_EQ(r.status, c.status);
    // The route stays Metrics on a 404 too, so stray requests are counted under this handler.
    EXPECT_EQ(r.route, counters::HTTPRoute::Metrics);
    // HEAD takes this branch as well: at this level its reply still carries the full text.
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, metrics::kContentType);
      EXPECT_NE(r.body.find("# HELP ozn_dns_queries_total "), std::string::npos);
      EXPECT_NE(r.body.find("# TYPE ozn_sync_pass_duration_seconds histogram"), std::string::npos);
    } else {
      EXPECT_EQ(r.contentType, kTextPlain);
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

// A server runs whatever request -> reply function it is given, told the method and the target
// as sent.
TEST(MetricsServer, ServerAnswersWithTheGivenFunction) {
  zolt::ErrorPtr err;
  // Port 0 lets the kernel choose a free port, which server->port() then gives to the client.
  auto server = HTTPServer::listen(
      "127.0.0.1:0",
      [](const HTTPRequest& req) {
        Reply r;
        r.contentType = kTextPlain;
        r.body = std::string(http::to_string(req.method)) + " " + std::string(req.target);
        return r;
      },
      1, err);
  ASSERT_NE(server, nullptr) << zolt::ErrorText(err);
  std::thread t([&] { (void)server->run(); });
  const std::string got = ozntest::httpExchange(
      server->port(), "DELETE /a/../b?c=%20d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  server->stop();
  t.join();
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  // The dot segments and the %20 come back untouched, so the function sees the target without
  // normalising or decoding.
  EXPECT_TRUE(got.ends_with("\r\n\r\nDELETE /a/../b?c=%20d")) << got;
}

// The metrics listener over a real socket: the exposition with its content type, 404 elsewhere,
// and its own requests counted as the metrics handler's.
TEST(MetricsServer, ServedOverHTTP) {
  counters::enable();
  zolt::ErrorPtr err;
  auto server = HTTPServer::listen("127.0.0.1:0", metricsReply, 1, err);
  ASSERT_NE(server, nullptr) << zolt::ErrorText(err);
  std::thread t([&] { (void)server->run(); });
  const auto get = [&](const std::string& target) {
    return ozntest::httpExchange(server->port(), "GET " + target +
                                                     " HTTP/1.1\r\nHost: x\r\n"
                                                     "Connection: close\r\n\r\n");
  };
  const std::string first = get("/metrics");
  const std::string missing = get("/other");
  const std::string second = get("/metrics");
  server->stop();
  t.join();

  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_EQ(missing.substr(0, 22), "HTTP/1.1 404 Not Found");
  // Skips the four bytes of the blank line that ends the headers.
  const auto body = second.substr(second.find("\r\n\r\n") + 4);
  const auto s = ozntest::exposedSamples(body);
  // Two requests for /metrics got a 200, yet the value is 1: the second body was rendered before
  // its own request was counted.
  EXPECT_EQ(ozntest::exposedValue(s, R"(ozn_http_requests_total{code="200",handler="metrics"})"),
            1);
  EXPECT_EQ(ozntest::exposedValue(s, R"(ozn_http_requests_total{code="404",handler="metrics"})"),
            1);
}

// An address that cannot be listened on is the caller's to report; nothing is counted then.
TEST(MetricsServer, StartFailsWithoutCounting) {
  // A port that is not a number, one above 65535, and an address with no colon.
  for (const std::string bad : {":abc", ":70000", "no-port"}) {
    SCOPED_TRACE(bad);
    const auto err = startMetricsServer(bad);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find(bad), std::string::npos) << err->Error();
  }
  EXPECT_FALSE(counters::enabled());
}

TEST(MetricsServer, StartTurnsCountingOn) {
  // Only an error comes back, nullptr on success, so the test holds no server to stop.
  ASSERT_EQ(startMetricsServer("127.0.0.1:0"), nullptr);
  EXPECT_TRUE(counters::enabled());
}

}  // namespace
}  // namespace ozn
