#include "cmd/ozn/net/listen.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "zolt/info.h"
#include "zolt/string.h"

namespace ozn {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::optional<ListenAddr> parseListenAddr(std::string_view address, std::string& why) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  ListenAddr a;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  a.host = std::string(host);
  const std::string_view port = address.substr(colon + 1);
  if (port.empty()) return a;
  unsigned v = 0;
  const auto res = std::from_chars(port.data(), port.data() + port.size(), v);
  if (res.ec != std::errc() || res.ptr != port.data() + port.size() || v > 65535) {
    why = zolt::Sprintf("unknown port \"%.*s\"", static_cast<int>(port.size()), port.data());
    return std::nullopt;
  }
  a.port = static_cast<uint16_t>(v);
  return a;
}

bool temporarySocketError(int e) {
  switch (e) {
    case EINTR:
    case EAGAIN:
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

bool temporarySocketError(const error_code& ec) {
  return ec.category() == boost::system::system_category() && temporarySocketError(ec.value());
}

zolt::ErrorPtr socketError(int e) {
  return zolt::SystemError(std::error_code(e, std::system_category()));
}

zolt::ErrorPtr socketError(const error_code& ec) {
  return zolt::TextError(ec.message());
}

std::chrono::milliseconds acceptBackoff(std::chrono::milliseconds previous) {
  return std::clamp<std::chrono::milliseconds>(previous * 2, std::chrono::milliseconds(5),
                                               std::chrono::seconds(1));
}

unsigned cpusAvailable() {
  return static_cast<unsigned>(zolt::NumCPU());
}

UniqueFd::UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);  // a failed close is of no use to anyone
  fd_ = -1;
}

namespace {

// Every socket option a listener sets, by kind, is decided here and nowhere else.
//
// Address reuse on the TCP listeners: a restarted server binds its port at once, although
// connections of the last run are still in TIME_WAIT. Not on UDP, where it would let a second
// process bind the same port beside ours.
bool reusesAddress(ListenerKind kind) {
  return kind != ListenerKind::DNSUDP;
}

// HTTP connections: no Nagle delay, since every reply leaves in one gather write and nothing is
// gained by holding it back; keep-alive probes, since a keep-alive connection has no idle
// timeout of its own and a client that vanished would hold it forever. DNS connections have
// their own timeouts and keep the defaults.
void setConnectionOptions(LoopSocket& socket, ListenerKind kind) {
  if (kind != ListenerKind::HTTP) return;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

// What an IPv6 socket is told about IPv4: the system's default, both families on one socket,
// or IPv6 alone.
enum class V6Only { Default, Off, On };

// One attempt at binding: the errno of the call that failed, or 0 with out set.
int bindOnce(const asio::ip::address& host, uint16_t port, ListenerKind kind, V6Only v6only,
             BoundSocket& out) {
  const tcp::endpoint ep(host, port);  // the socket address, the same for UDP
  const int family = ep.data()->sa_family;
  const bool stream = kind != ListenerKind::DNSUDP;
  UniqueFd fd(::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno;
  const int off = 0;
  const int on = 1;
  if (v6only != V6Only::Default && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY,
                                                v6only == V6Only::On ? &on : &off, sizeof on) != 0)
    return errno;
  if (reusesAddress(kind) && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return errno;
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return errno;
  if (stream && ::listen(fd.get(), SOMAXCONN) != 0) return errno;
  out.fd = std::move(fd);
  out.family = family;
  return 0;
}

// Each loop holds three descriptors of its own (its poller, its wake-up and its timer): a loop
// is made only for every 64 descriptors of the limit, so nearly all of them stay for
// connections and a small limit keeps a single loop.
unsigned loopBudget() {
  constexpr rlim_t kLimitPerLoop = 64;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<unsigned>::max();
  const rlim_t loops = lim.rlim_cur / kLimitPerLoop;
  return static_cast<unsigned>(std::clamp<rlim_t>(loops, 1, std::numeric_limits<unsigned>::max()));
}

}  // namespace

bool ipv6Unavailable(int e) {
  // No IPv6 in the kernel (the socket), or none configured (the bind of "::").
  return e == EAFNOSUPPORT || e == EPROTONOSUPPORT || e == EADDRNOTAVAIL;
}

BoundSocket bindListener(const ListenAddr& a, ListenerKind kind) {
  BoundSocket out;
  int e = 0;
  if (a.host.empty()) {
    e = bindOnce(asio::ip::address_v6::any(), a.port, kind, V6Only::Off, out);
    if (ipv6Unavailable(e))
      e = bindOnce(asio::ip::address_v4::any(), a.port, kind, V6Only::Default, out);
  } else {
    error_code ec;
    const auto host = asio::ip::make_address(a.host, ec);
    if (ec) {
      out.error = ListenError{EINVAL, true};
      return out;
    }
    // An IPv6 address given is that address alone: "::" next to "0.0.0.0" in a list of
    // addresses must not also take the IPv4 side of the port.
    e = bindOnce(host, a.port, kind, host.is_v6() ? V6Only::On : V6Only::Default, out);
  }
  out.error.code = e;
  return out;
}

std::vector<BoundSocket> bindDatagramListeners(const ListenAddr& a) {
  std::vector<BoundSocket> out;
  const auto failed = [&](int e) {
    out.clear();
    out.emplace_back().error.code = e;
    return std::move(out);
  };
  if (!a.host.empty()) {
    out.push_back(bindListener(a, ListenerKind::DNSUDP));
    return out;
  }
  // A free port is picked by the IPv6 socket; the IPv4 one then needs the same port, which
  // another process may take in between: a few tries.
  constexpr int kTries = 16;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    BoundSocket v6;
    int e = bindOnce(asio::ip::address_v6::any(), a.port, ListenerKind::DNSUDP, V6Only::On, v6);
    if (ipv6Unavailable(e)) {
      out.emplace_back();
      e = bindOnce(asio::ip::address_v4::any(), a.port, ListenerKind::DNSUDP, V6Only::Default,
                   out.back());
      return e != 0 ? failed(e) : std::move(out);
    }
    if (e != 0) return failed(e);
    uint16_t port = a.port;
    if (port == 0) {
      sockaddr_in6 sa{};
      socklen_t len = sizeof sa;
      if (::getsockname(v6.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return failed(errno);
      port = ntohs(sa.sin6_port);
    }
    BoundSocket v4;
    e = bindOnce(asio::ip::address_v4::any(), port, ListenerKind::DNSUDP, V6Only::Default, v4);
    if (e == 0) {
      out.push_back(std::move(v6));
      out.push_back(std::move(v4));
      return out;
    }
    if (e != EADDRINUSE || a.port != 0) return failed(e);
  }
  return failed(EADDRINUSE);
}

// ---- Event loops --------------------------------------------------------------------------

struct EventLoops::Loop {
  asio::io_context ioc{1};
  asio::executor_work_guard<LoopExecutor> work = asio::make_work_guard(ioc);
  // A timer makes the loop create its reactor, and with it its descriptors, now.
  LoopTimer reactor{ioc};

  void run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {  // the loop thread's root: nothing may cross it
        // A handler that threw: the connection it served is gone; serving goes on.
      }
    }
  }
};

EventLoops::EventLoops(unsigned wanted) {
  const unsigned n = std::min(wanted > 0 ? wanted : cpusAvailable(), loopBudget());
  loops_.reserve(n);
  loops_.push_back(std::make_unique<Loop>());
  for (unsigned i = 1; i < n; ++i) {
    try {
      loops_.push_back(std::make_unique<Loop>());
    } catch (const std::exception&) {
      break;  // descriptors or memory ran out: fewer loops serve every connection
    }
  }
}

EventLoops::~EventLoops() {
  // The first loop may still hold an accepted socket of another loop: it goes first.
  for (auto& loop : loops_)
    loop.reset();
}

asio::io_context& EventLoops::first() {
  return loops_.front()->ioc;
}

asio::io_context& EventLoops::next() {
  asio::io_context& loop = loops_[next_]->ioc;
  next_ = (next_ + 1) % running_.load(std::memory_order_relaxed);
  return loop;
}

asio::io_context& EventLoops::at(size_t i) {
  return loops_[i]->ioc;
}

void EventLoops::run(std::function<void()> start) {
  std::vector<std::thread> threads;
  threads.reserve(loops_.size() - 1);
  for (size_t i = 1; i < loops_.size(); ++i) {
    try {
      threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    } catch (const std::exception&) {
      break;  // fewer threads than asked for still serve every connection
    }
  }
  // Only loops with a thread get connections; the count is fixed before the first accept.
  running_.store(static_cast<unsigned>(threads.size()) + 1, std::memory_order_release);
  asio::post(first(), std::move(start));
  loops_.front()->run();
  stop();
  for (auto& t : threads)
    t.join();
}

void EventLoops::stop() {
  for (auto& loop : loops_)
    loop->ioc.stop();
}

// ---- Accepting ----------------------------------------------------------------------------

TCPListener::TCPListener(EventLoops& loops, ListenerKind kind)
    : loops_(loops), kind_(kind), acceptor_(loops.first()), retry_(loops.first()) {}

ListenError TCPListener::open(const ListenAddr& a) {
  BoundSocket bound = bindListener(a, kind_);
  if (bound.error.code != 0) return bound.error;
  error_code ec;
  acceptor_.assign(bound.family == AF_INET6 ? tcp::v6() : tcp::v4(), bound.fd.get(), ec);
  if (ec) return ListenError{ec.value(), false};
  bound.fd.release();  // the acceptor's now
  return {};
}

uint16_t TCPListener::port() const {
  error_code ec;
  return acceptor_.is_open() ? acceptor_.local_endpoint(ec).port() : 0;
}

void TCPListener::start(OnConnection onConnection, OnFailure onFailure) {
  onConnection_ = std::move(onConnection);
  onFailure_ = std::move(onFailure);
  accept();
}

void TCPListener::close() {
  closed_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void TCPListener::accept() {
  if (closed_) return;
  asio::io_context& loop = loops_.next();
  try {
    acceptor_.async_accept(loop, [this, &loop](const error_code& ec, LoopSocket socket) {
      if (!ec) {
        backoff_ = std::chrono::milliseconds(0);
        handOver(loop, std::move(socket));
        return accept();
      }
      if (closed_) return;  // closed on purpose: not a failure
      if (temporarySocketError(ec)) return retryLater();
      onFailure_(ec);
    });
  } catch (const std::exception&) {
    retryLater();  // the accept could not even be started: the chain must not end here
  }
}

// Out of descriptors or memory, a peer gone before accept: wait a little instead of spinning.
void TCPListener::retryLater() {
  backoff_ = acceptBackoff(backoff_);
  retry_.expires_after(backoff_);
  retry_.async_wait([this](const error_code& ec) {
    if (!ec && !closed_) accept();
  });
}

void TCPListener::handOver(asio::io_context& loop, LoopSocket socket) {
  setConnectionOptions(socket, kind_);
  auto begin = [this, s = std::move(socket)]() mutable {
    try {
      onConnection_(std::move(s));
    } catch (const std::exception&) {
      // No memory for this connection: it is closed as its socket goes.
    }
  };
  try {
    // Runs at once when the connection's loop is the first one, else is queued to its loop.
    asio::dispatch(loop, std::move(begin));
  } catch (const std::exception&) {
    // Could not be queued (no memory): the connection is dropped.
  }
}

zolt::ErrorPtr socketCallError(std::string_view what, int e) {
  return zolt::TextError(std::string(what) + ": " + socketError(e)->Error());
}

zolt::ErrorPtr socketCallError(std::string_view what, const boost::system::error_code& ec) {
  return zolt::TextError(std::string(what) + ": " + socketError(ec)->Error());
}

}  // namespace ozn
