#pragma once
// The HTTP server live on a loopback port for one test (raw_http_client.h has the clients).

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/http/server.h"
#include "tests/support/raw_http_client.h"
#include "zolt/error.h"

namespace ozntest {

// The server over cache on a free loopback port, run on a thread of its own and stopped and
// joined when it goes, whatever the test does. The cache must outlive it; check ok() first.
class LiveHTTPServer {
 public:
  explicit LiveHTTPServer(const ozn::NameCache& cache, std::string mode = "light",
                          unsigned threads = 2, const ozn::HTTPLimits& limits = {})
      : mode_(std::move(mode)) {
    zolt::ErrorPtr err;
    server_ =
        ozn::HTTPServer::listen("127.0.0.1:0", ozn::apiHandler(cache, mode_), threads, err, limits);
    if (!server_) {
      error_ = zolt::ErrorText(err);
      return;
    }
    thread_ = std::thread([this] { runResult_ = server_->run(); });
  }
  // The server answering every request with handler.
  explicit LiveHTTPServer(ozn::HTTPHandler handler, unsigned threads = 2) {
    zolt::ErrorPtr err;
    server_ = ozn::HTTPServer::listen("127.0.0.1:0", std::move(handler), threads, err);
    if (!server_) {
      error_ = zolt::ErrorText(err);
      return;
    }
    thread_ = std::thread([this] { runResult_ = server_->run(); });
  }
  ~LiveHTTPServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LiveHTTPServer(const LiveHTTPServer&) = delete;
  LiveHTTPServer& operator=(const LiveHTTPServer&) = delete;

  bool ok() const { return server_ != nullptr; }
  uint16_t port() const { return server_ ? server_->port() : 0; }
  // Why listening failed, when it did.
  const std::string& error() const { return error_; }

 private:
  const std::string mode_;  // borrowed by the server
  std::unique_ptr<ozn::HTTPServer> server_;
  std::thread thread_;
  zolt::ErrorPtr runResult_;
  std::string error_;
};

}  // namespace ozntest
