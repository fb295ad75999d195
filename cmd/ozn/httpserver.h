#pragma once
// The HTTP listener and its connections: reading requests, keep-alive, closing. What to answer
// is decided by handleRequest (httpapi.h); nothing here knows the routes.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/ozn/state.h"
#include "zolt/error.h"

namespace ozn {

// Largest request header block, with the read allowance on top of it.
inline constexpr uint32_t kHTTPHeaderLimit = 1048576 + 4096;

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned cpusAvailable();

class HTTPServer {
 public:
  // Opens and listens on address: "host:port", where an empty host means every local address
  // (IPv6 and IPv4 on one socket where the host has IPv6, IPv4 alone otherwise) and an empty
  // port or port 0 picks a free one. threads 0 means cpusAvailable(). The cache and mode are
  // borrowed and must outlive the server. Returns null and the reason when listening fails.
  static std::unique_ptr<HTTPServer> listen(const std::string& address, const NameCache& cache,
                                            const std::string& mode, unsigned threads,
                                            zolt::ErrorPtr& err);
  struct Key;  // only listen() constructs a server
  HTTPServer(const Key&, const NameCache& cache, const std::string& mode, unsigned threads);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The port actually listened on.
  uint16_t port() const { return port_; }

  // Serves on the calling thread and threads-1 more until stop() (returns null) or until the
  // listener fails (returns the reason). Call once.
  zolt::ErrorPtr run();

  // Ends run() from any thread; open connections are dropped with the server.
  void stop();

 private:
  zolt::ErrorPtr open(const std::string& address);
  void doAccept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  const NameCache& cache_;
  const std::string& mode_;
  const unsigned threads_;
  boost::asio::io_context ioc_;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
  zolt::ErrorPtr failure_;
  uint16_t port_ = 0;
};

}  // namespace ozn
