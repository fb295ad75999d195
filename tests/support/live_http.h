#pragma once
// The HTTP server live on a loopback port for one test, and a raw client for it.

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
#include "tests/support/dns_client.h"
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

// Sends raw over a new loopback connection to port, says nothing more will follow, and returns
// every byte received until the server closes ("" when the connection fails). Each wait for more
// bytes is bounded, so a server that never closes fails the check instead of hanging it.
inline std::string httpExchange(uint16_t port, std::string_view raw) {
  ozntest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = ozntest::loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  while (!raw.empty()) {
    const ssize_t n = ::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return {};
    raw.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string all;
  char buf[16384];
  while (ozntest::readable(fd.get(), 5000)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

}  // namespace ozntest
