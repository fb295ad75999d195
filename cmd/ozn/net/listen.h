#pragma once
// What the DNS and HTTP listeners are built from, each written once: the listening address,
// binding (one dual-stack rule, every socket option decided in one place), which socket
// failures pass, the accept back-off, the CPU count, per-thread event loops and the accept chain
// that hands connections to them.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt/error.h"
#include "zolt/string.h"

namespace ozn {

// ---- The listening address ----------------------------------------------------------------

// What the listeners are given: ":port", "host:port" or "[v6]:port".
struct ListenAddr {
  std::string host;   // empty: every local address
  uint16_t port = 0;  // 0 (an empty port text): any free port
};

// The address split into host and port, or nullopt with why set ("missing port in address",
// "unknown port \"X\"").
std::optional<ListenAddr> parseListenAddr(std::string_view address, std::string& why);

// ---- Socket failures ----------------------------------------------------------------------

// True for an errno that comes from load, a client's haste or a passing network state (out of
// descriptors or buffers, an aborted connection, an interrupted call), not from a broken socket:
// the listener waits briefly and goes on.
bool temporarySocketError(int e);
// The same for an Asio failure: only a system error can be a passing one.
bool temporarySocketError(const boost::system::error_code& ec);

// A socket failure as an error value: the system's message for it.
zolt::ErrorPtr socketError(int e);
zolt::ErrorPtr socketError(const boost::system::error_code& ec);
// A socket call's failure as the platform words it: "<what>: <reason>" (what such as
// "accept tcp :5354").
zolt::ErrorPtr socketCallError(std::string_view what, int e);
zolt::ErrorPtr socketCallError(std::string_view what, const boost::system::error_code& ec);

// The wait before the next accept after a passing failure: 5 ms first, then twice the previous
// wait (0 after a connection was taken), at most 1 s.
std::chrono::milliseconds acceptBackoff(std::chrono::milliseconds previous);

// ---- Threads ------------------------------------------------------------------------------

// The number of CPUs this process may run on (its affinity mask), at least 1: the serving
// threads of each transport.
unsigned cpusAvailable();

// ---- Binding ------------------------------------------------------------------------------

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept;
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The listeners there are. The socket options each gets are decided in netlisten.cpp alone.
enum class ListenerKind { DNSUDP, DNSTCP, HTTP };

// Why a listener could not be opened; code 0 when it was.
struct ListenError {
  int code = 0;              // errno of the call that failed
  bool unknownHost = false;  // the host is not an IP address (code is EINVAL then)
};

struct BoundSocket {
  UniqueFd fd;  // bound, and listening for the TCP kinds; none on failure
  int family = AF_UNSPEC;
  ListenError error;
};

// A socket of kind bound to a. An empty host binds "::" with IPv6-only off (one dual-stack
// socket), or "0.0.0.0" where the host has no IPv6 (ipv6Unavailable); an IPv6 host, "::"
// included, is bound IPv6-only; other failures are the caller's.
BoundSocket bindListener(const ListenAddr& a, ListenerKind kind);

// The sockets of a DNS UDP listener on a. An empty host gets an IPv6-only socket on "::" and an
// IPv4 socket on "0.0.0.0" of the same port: together they take exactly the datagrams one
// dual-stack socket would, and an IPv4 datagram costs less on a socket of its own family than
// as a mapped address on a dual-stack one. Where the host has no IPv6 the IPv4 socket serves
// alone; any other host is bindListener's one socket. On failure: one entry, with the error.
std::vector<BoundSocket> bindDatagramListeners(const ListenAddr& a);

// True for the errors of the IPv6 wildcard socket that mean this host has no usable IPv6. A port
// in use or a denied bind is not one: IPv4 alone would then serve while the port's IPv6 side
// belongs to another process.
bool ipv6Unavailable(int e);

// ---- Event loops --------------------------------------------------------------------------

// Sockets and timers bound to one loop's own executor: a connection is served by one thread
// only, so it needs neither a strand nor a type-erased executor.
using LoopExecutor = boost::asio::io_context::executor_type;
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
using LoopTimer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;

// One event loop per serving thread, each running its own connections alone: no scheduler is
// shared between cores.
class EventLoops {
 public:
  // wanted loops (0: cpusAvailable()), but one per 64 descriptors of the descriptor limit at
  // most, and fewer when descriptors or memory run out while they are made. Every loop's
  // descriptors are made here, so a connection never needs one for its loop. The first loop is
  // needed to serve at all: when it cannot be made this throws (std::exception).
  explicit EventLoops(unsigned wanted);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& first();
  // The loop for the next connection: the loops that have a thread, in turn. Called on the
  // first loop only.
  boost::asio::io_context& next();

  // Runs the loops after the first on threads of their own (as many as can be started) and the
  // first on the calling thread, with start posted to it once the loops that serve are known;
  // a handler that throws ends neither. Returns after stop(), once every thread has ended.
  void run(std::function<void()> start);
  // Ends run() from any thread.
  void stop();

  // The loops that serve connections (those with a thread; the first alone before run()), and
  // one of them; from any thread. A task posted to one of these runs while the loops run.
  size_t serving() const { return running_.load(std::memory_order_acquire); }
  boost::asio::io_context& at(size_t i);

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> running_{1};
  unsigned next_ = 0;
};

// A TCP listener on the first loop of a set, handing each connection to the loops in turn.
class TCPListener {
 public:
  using OnConnection = std::function<void(LoopSocket)>;
  using OnFailure = std::function<void(const boost::system::error_code&)>;

  // loops must outlive the listener.
  TCPListener(EventLoops& loops, ListenerKind kind);

  // Binds and listens on a (bindListener); nothing is left open on failure.
  ListenError open(const ListenAddr& a);
  // The port listened on; 0 before open().
  uint16_t port() const;

  // Starts accepting; call on the first loop. Each connection is given to onConnection on its
  // own loop, which from then on is the only thread that touches it; a throw there (no memory)
  // drops that connection alone. Passing failures are waited out (acceptBackoff); any other
  // ends accepting, and onFailure is called once, on the first loop.
  void start(OnConnection onConnection, OnFailure onFailure);
  // Stops accepting for good: call on the first loop. Connections already handed over go on;
  // onFailure is not called for the close.
  void close();

 private:
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, LoopExecutor>;
  void accept();
  void retryLater();
  void handOver(boost::asio::io_context& loop, LoopSocket socket);

  EventLoops& loops_;
  const ListenerKind kind_;
  Acceptor acceptor_;
  LoopTimer retry_;
  std::chrono::milliseconds backoff_{0};
  bool closed_ = false;
  OnConnection onConnection_;
  OnFailure onFailure_;
};

}  // namespace ozn
