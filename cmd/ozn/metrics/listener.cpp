#include "cmd/ozn/metrics/listener.h"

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

zolt::ErrorPtr startMetricsServer(const std::string& address) {
  return startMetricsServer(std::vector<std::string>{address});
}

zolt::ErrorPtr startMetricsServer(const std::vector<std::string>& addresses) {
  zolt::ErrorPtr err;
  // One thread: a scrape every few seconds needs no more.
  std::shared_ptr<HTTPServer> server = HTTPServer::listen(addresses, metricsReply, 1, err);
  if (!server) return err;
  counters::enable();
  try {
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
