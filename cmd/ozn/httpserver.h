#pragma once
// The HTTP listener and its connections: reading requests, keep-alive, closing. What to answer
// is decided by handleRequest (httpapi.h); nothing here knows the routes.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/heldmemory.h"
#include "cmd/ozn/settings.h"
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
  // port or port 0 picks a free one. threads 0 means cpusAvailable(); a small descriptor limit
  // allows fewer (one per 64 descriptors of it, at least one). The cache and mode are
  // borrowed and must outlive the server; limits are copied. Returns null and the reason when
  // listening fails.
  static std::unique_ptr<HTTPServer> listen(const std::string& address, const NameCache& cache,
                                            const std::string& mode, unsigned threads,
                                            zolt::ErrorPtr& err, const HTTPLimits& limits = {});
  struct Key;  // only listen() constructs a server
  HTTPServer(const Key&, const NameCache& cache, const std::string& mode, unsigned threads,
             const HTTPLimits& limits);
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
  // One event loop and the thread that runs it; a connection lives on one loop for its life.
  struct Loop;
  using AcceptTimer =
      boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                        boost::asio::wait_traits<std::chrono::steady_clock>,
                                        boost::asio::io_context::executor_type>;
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                      boost::asio::io_context::executor_type>;

  zolt::ErrorPtr open(const std::string& address);
  void doAccept();
  void stopLoops();

  const NameCache& cache_;
  const std::string& mode_;
  const HTTPLimits limits_;
  // Shared by every connection of every loop; declared before the loops, so it outlives them.
  HeldMemory held_;
  const unsigned threads_;
  // Every loop and its resources exist from the start, so a connection never needs a new
  // descriptor before it can be served. The first loop also accepts.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<Acceptor> acceptor_;  // on the first loop; optional so it goes before its loop
  std::optional<AcceptTimer> retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
  unsigned running_ = 1;  // loops with a thread; connections go round-robin over these
  unsigned next_ = 0;
  zolt::ErrorPtr failure_;
  uint16_t port_ = 0;
};

}  // namespace ozn
