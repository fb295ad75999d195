#pragma once
// The HTTP listener and its connections: reading requests, keep-alive, closing. What to answer
// is decided by the request -> reply function it is given (the query API's is apiHandler,
// api/routes.h); nothing here knows the routes or the cache.

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/http/heldmemory.h"
#include "cmd/ozn/http/reply.h"
#include "cmd/ozn/net/listen.h"
#include "cmd/ozn/settings/settings.h"
#include "zolt/error.h"

namespace ozn {

// Largest request header block, with the read allowance on top of it.
inline constexpr uint32_t kHTTPHeaderLimit = 1048576 + 4096;

// What the answering function is told of a request: its method and its target as sent.
struct HTTPRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string_view target;
};
// Answers one request on the connection's thread; it must not throw. A server calls it from all
// of its threads at once.
using HTTPHandler = std::function<Reply(const HTTPRequest&)>;

class HTTPServer {
 public:
  // Opens and listens on address: "host:port", where an empty host means every local address
  // (IPv6 and IPv4 on one socket where the host has IPv6, IPv4 alone otherwise) and an empty
  // port or port 0 picks a free one. threads 0 means cpusAvailable(); a small descriptor limit
  // allows fewer (one per 64 descriptors of it, at least one). Every request is answered by
  // handler; limits (copied) bound what connections may take of time and memory. Returns null
  // and the reason when listening fails.
  static std::unique_ptr<HTTPServer> listen(const std::string& address, HTTPHandler handler,
                                            unsigned threads, zolt::ErrorPtr& err,
                                            const HTTPLimits& limits = {});
  // The same on each of addresses (at least one), served by the one set of threads under the one
  // budget; fails, with nothing left open, when any of them cannot be listened on.
  static std::unique_ptr<HTTPServer> listen(const std::vector<std::string>& addresses,
                                            HTTPHandler handler, unsigned threads,
                                            zolt::ErrorPtr& err, const HTTPLimits& limits = {});
  struct Key;  // only listen() constructs a server
  HTTPServer(const Key&, HTTPHandler handler, unsigned threads, const HTTPLimits& limits);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The port actually listened on (the first address's).
  uint16_t port() const { return port_; }

  // Serves on the calling thread and threads-1 more until stop() (returns null) or until a
  // listener fails (returns the reason). Call once. While it serves, a stop of the process
  // (drain::stopAll) closes the listeners, ends the connections that wait for a request once
  // their reply is out, and waits for the replies being made or written.
  zolt::ErrorPtr run();

  // Ends run() from any thread; open connections are dropped with the server.
  void stop();

  // At most max connections open at once (0, the default: no cap); one accepted past the cap
  // is closed at once. For a listener that must leave the process's descriptors to others.
  // Call before run().
  void limitConnections(size_t max) { maxConnections_ = max; }

 private:
  zolt::ErrorPtr open(const std::string& address);

  const HTTPHandler handler_;
  const HTTPLimits limits_;
  // Shared by every connection of every loop; declared before the loops, so they outlive them.
  HeldMemory held_;
  std::atomic<size_t> connections_{0};
  size_t maxConnections_ = 0;
  EventLoops loops_;
  // Threads beside the loops for the work a loop must not wait on: making the pieces of a
  // streamed body, and freeing what its source held. They end before the loops do, so no task
  // outlives the loop it posts back to.
  std::unique_ptr<boost::asio::thread_pool> workers_;
  // On the first loop; declared after the loops so they go before them.
  std::vector<std::unique_ptr<TCPListener>> listeners_;
  zolt::ErrorPtr failure_;
  uint16_t port_ = 0;
};

}  // namespace ozn
