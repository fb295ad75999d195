#pragma once
// The HTTP listener and its connections: reading requests, keep-alive, closing. What to answer
// is decided by handleRequest (httpapi.h); nothing here knows the routes.

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/ozn/heldmemory.h"
#include "cmd/ozn/netlisten.h"
#include "cmd/ozn/settings.h"
#include "cmd/ozn/state.h"
#include "zolt/error.h"

namespace ozn {

// Largest request header block, with the read allowance on top of it.
inline constexpr uint32_t kHTTPHeaderLimit = 1048576 + 4096;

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

  const NameCache& cache_;
  const std::string& mode_;
  const HTTPLimits limits_;
  // Shared by every connection of every loop; declared before the loops, so it outlives them.
  HeldMemory held_;
  EventLoops loops_;
  TcpListener listener_;  // on the first loop; declared after the loops so it goes before them
  zolt::ErrorPtr failure_;
  uint16_t port_ = 0;
};

// Serves on address (":port": every local address) on the calling thread and one more per CPU.
// Returns only when listening fails or the listener ends, with the reason.
zolt::ErrorPtr runHTTPServer(const std::string& address, const NameCache& cache,
                             const std::string& mode);

}  // namespace ozn
