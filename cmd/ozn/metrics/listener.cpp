/*
 * Answers scrapes of /metrics from an HTTP server with small limits of its own. startMetricsServer
 * listens first, then caps the connections, turns counting on and hands the server to a detached
 * thread. Requests are answered by metricsReply, which has the text built afresh each time.
 */
#include "cmd/ozn/metrics/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/metrics/metrics.h"

namespace ozn {

namespace {

Reply plain(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = kTextPlain;
  r.body = std::move(body);
  r.route = counters::HTTPRoute::Metrics;
  return r;
}

}  // namespace

Reply metricsReply(const HTTPRequest& request) {
  namespace http = boost::beast::http;
  const bool read = request.method == http::verb::get || request.method == http::verb::head;
  // A scrape job may add parameters; they change nothing.
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  // Without a ? find gives npos and substr keeps the whole target. /metrics?x=1 matches too, while
  // POST /metrics gets 404, not 405.
  if (!read || path != "/metrics") return plain(404, "404 page not found\n");
  try {
    Reply r = plain(200, metrics::exposition());
    r.contentType = metrics::kContentType;
    return r;
  } catch (const std::exception&) {
    Reply r = plain(500, "500 Internal Server Error");
    r.closeConnection = true;
    return r;
  }
}

HTTPLimits metricsLimits(const HTTPLimits& api) {
  HTTPLimits l = api;
  // An API budget of 64 MiB gives 4 MiB; 8 MiB would give 512 KiB and is raised to 1 MiB.
  l.memoryBudget = std::max<size_t>(api.memoryBudget / 16, size_t{1} << 20);
  return l;
}

size_t metricsConnections(uint64_t nofile) {
  // 1024 descriptors give 64 connections, 512 give 32, and 40 would give 2, raised to 4.
  return static_cast<size_t>(std::clamp<uint64_t>(nofile / 16, 4, 64));
}

zolt::ErrorPtr startMetricsServer(const std::string& address, const HTTPLimits& apiLimits) {
  return startMetricsServer(std::vector<std::string>{address}, apiLimits);
}

zolt::ErrorPtr startMetricsServer(const std::vector<std::string>& addresses,
                                  const HTTPLimits& apiLimits) {
  zolt::ErrorPtr err;
  // One thread: a scrape every few seconds needs no more.
  std::shared_ptr<HTTPServer> server =
      HTTPServer::listen(addresses, metricsReply, 1, err, metricsLimits(apiLimits));
  if (!server) return err;
  rlimit nofile{};
  // A descriptor limit that is unlimited or cannot be read counts as 1024.
  const uint64_t limit =
      ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY ? nofile.rlim_cur
                                                                                   : 1024;
  server->limitConnections(metricsConnections(limit));
  counters::enable();
  try {
    // The captured shared_ptr keeps the server alive after this function has returned.
    std::thread([server] {
      // The listener failing later ends only the metrics; the service goes on.
      (void)server->run();
    }).detach();
  } catch (const std::exception& e) {
    return zolt::E("metrics.start", "start the metrics thread", zolt::TextError(e.what()));
  }
  return nullptr;
}

}  // namespace ozn
