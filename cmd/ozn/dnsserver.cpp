#include "cmd/ozn/dnsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/ozn/answer.h"
#include "cmd/ozn/listenaddr.h"
#include "cmd/ozn/neterrors.h"
#include "zolt/clock.h"
#include "zolt/info.h"
#include "zolt/string.h"

namespace ozn {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kUdpReceive = 512;
// Datagrams taken and answered per pair of system calls: under load a worker drains this many at
// once, so the cost of the calls is shared among them.
constexpr size_t kUdpBatch = 32;
constexpr size_t kMaxReply = dns::kMaxMessage;
constexpr auto kFirstMessageTimeout = std::chrono::seconds(2);
constexpr auto kIdleTimeout = std::chrono::seconds(8);
constexpr int kMaxTcpMessages = 128;
// A connection's read buffer: room for a run of pipelined queries; grown for one message that
// does not fit, up to its largest size.
constexpr size_t kTcpBuffer = 4096;

zolt::ErrorPtr errnoError(int e) {
  return zolt::SystemError(std::error_code(e, std::system_category()));
}

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);  // a failed close is of no use to anyone
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A socket address for the listening address; for every address, IPv6 "::" when the host has
// IPv6 (dual-stack) else IPv4 "0.0.0.0".
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

std::optional<SockAddr> toSockAddr(const ListenAddr& a, bool wildcardV6) {
  SockAddr s;
  if (a.host.empty() ? wildcardV6 : a.host.find(':') != std::string::npos) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(a.port);
    if (!a.host.empty() && inet_pton(AF_INET6, a.host.c_str(), &sin6->sin6_addr) != 1)
      return std::nullopt;
    s.len = sizeof(sockaddr_in6);
    s.family = AF_INET6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&s.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    if (!a.host.empty() && inet_pton(AF_INET, a.host.c_str(), &sin->sin_addr) != 1)
      return std::nullopt;
    s.len = sizeof(sockaddr_in);
    s.family = AF_INET;
  }
  return s;
}

// Opens and binds the UDP socket (no address or port reuse). Dual-stack on every address,
// falling back to IPv4 alone when the host has no IPv6. Returns the errno on failure.
int openUdp(const ListenAddr& a, UniqueFd& out, int& family) {
  for (const bool v6 : {true, false}) {
    if (!v6 && !a.host.empty()) break;
    const auto sa = toSockAddr(a, v6);
    if (!sa) return EINVAL;
    UniqueFd fd(::socket(sa->family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      const int e = errno;
      if (v6 && a.host.empty() && (e == EAFNOSUPPORT || e == EPROTONOSUPPORT)) continue;
      return e;
    }
    if (sa->family == AF_INET6 && a.host.empty()) {
      const int off = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) return errno;
    family = sa->family;
    out = std::move(fd);
    return 0;
  }
  return EAFNOSUPPORT;
}

void printLine(const char* format, const std::string& text) {
  zolt::Println(zolt::Sprintf(format, zolt::LocalTimeOfDay().c_str(), text.c_str()));
}

// One message answered; a failure inside (out of memory on the reverse path, say) drops that
// message alone instead of ending the worker or the connection.
WireReply serveGuarded(std::span<const uint8_t> msg, const NameCache& cache,
                       std::span<uint8_t> out) {
  try {
    return serveMessage(msg, cache, out);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- UDP ----------------------------------------------------------------------------------

struct UdpShared {
  UniqueFd fd;
  int family = AF_INET6;
  const NameCache* cache = nullptr;
  std::string address;
  std::atomic<bool> failed{false};
};

constexpr size_t kCtlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// One worker's buffers for a batch of datagrams.
struct UdpBatch {
  std::array<std::array<uint8_t, kUdpReceive>, kUdpBatch> in{};
  std::array<sockaddr_storage, kUdpBatch> peer{};
  std::array<std::array<uint8_t, kCtlSize>, kUdpBatch> ctlIn{};
  std::array<std::array<uint8_t, kCtlSize>, kUdpBatch> ctlOut{};
  std::array<iovec, kUdpBatch> inIov{};
  std::array<iovec, kUdpBatch> outIov{};
  std::array<mmsghdr, kUdpBatch> inMsg{};
  std::array<mmsghdr, kUdpBatch> outMsg{};
  std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(kUdpBatch * kMaxReply);
};

// Sets the reply's source to the address the query was sent to. Returns the control length.
size_t replySource(msghdr& in, uint8_t* ctl, int family) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && family == AF_INET6) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // IPv4 on the dual-stack socket: let routing pick the interface for the mapped source.
      if (IN6_IS_ADDR_V4MAPPED(&pi.ipi6_addr)) pi.ipi6_ifindex = 0;
      auto* o = reinterpret_cast<cmsghdr*>(ctl);
      o->cmsg_level = IPPROTO_IPV6;
      o->cmsg_type = IPV6_PKTINFO;
      o->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(o), &pi, sizeof pi);
      return CMSG_SPACE(sizeof pi);
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && family == AF_INET) {
      in_pktinfo got{};
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      in_pktinfo pi{};
      pi.ipi_spec_dst = got.ipi_addr;
      auto* o = reinterpret_cast<cmsghdr*>(ctl);
      o->cmsg_level = IPPROTO_IP;
      o->cmsg_type = IP_PKTINFO;
      o->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(o), &pi, sizeof pi);
      return CMSG_SPACE(sizeof pi);
    }
  }
  return 0;
}

void udpWorker(const std::shared_ptr<UdpShared>& s) {
  auto b = std::make_unique<UdpBatch>();
  const int fd = s->fd.get();
  while (!s->failed.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < kUdpBatch; ++i) {
      b->inIov[i] = iovec{b->in[i].data(), kUdpReceive};  // longer datagrams are cut
      msghdr& h = b->inMsg[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &b->peer[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &b->inIov[i];
      h.msg_iovlen = 1;
      h.msg_control = b->ctlIn[i].data();
      h.msg_controllen = kCtlSize;
      b->inMsg[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, b->inMsg.data(), kUdpBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      const int e = errno;
      if (temporarySocketError(e)) continue;
      if (!s->failed.exchange(true))
        printLine("[%s] DNS UDP error: %s",
                  zolt::E("", "read udp " + s->address, errnoError(e))->Error());
      return;
    }
    size_t replies = 0;
    for (int i = 0; i < n; ++i) {
      const size_t len = std::min<size_t>(b->inMsg[i].msg_len, kUdpReceive);
      uint8_t* out = b->out.get() + replies * kMaxReply;
      const WireReply r = serveGuarded(std::span<const uint8_t>(b->in[i].data(), len), *s->cache,
                                       std::span<uint8_t>(out, kMaxReply));
      if (!r) continue;
      b->outIov[replies] = iovec{out, *r};
      msghdr& o = b->outMsg[replies].msg_hdr;
      o = msghdr{};
      o.msg_name = &b->peer[i];
      o.msg_namelen = b->inMsg[i].msg_hdr.msg_namelen;
      o.msg_iov = &b->outIov[replies];
      o.msg_iovlen = 1;
      const size_t ctl = replySource(b->inMsg[i].msg_hdr, b->ctlOut[replies].data(), s->family);
      o.msg_control = ctl ? b->ctlOut[replies].data() : nullptr;
      o.msg_controllen = ctl;
      ++replies;
    }
    // A reply whose send fails is dropped; the rest still go.
    size_t sent = 0;
    while (sent < replies) {
      const int m =
          ::sendmmsg(fd, b->outMsg.data() + sent, static_cast<unsigned>(replies - sent), 0);
      if (m < 0) {
        if (errno == EINTR) continue;
        ++sent;
      } else {
        sent += static_cast<size_t>(m);
      }
    }
  }
}

void runUdp(const std::shared_ptr<UdpShared>& s, unsigned threads) {
  printLine("[%s] DNS server listening on %s (UDP)", s->address);
  const int on = 1;
  const bool v6 = s->family == AF_INET6;
  const int rc = v6 ? ::setsockopt(s->fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                    : ::setsockopt(s->fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (rc != 0) {
    printLine("[%s] DNS UDP error: %s",
              zolt::E("", "listen udp " + s->address, errnoError(errno))->Error());
    return;
  }
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([s] {
      try {
        udpWorker(s);
      } catch (...) {
        // Nothing crosses the thread boundary; the other workers go on.
      }
    }).detach();
  }
}

// ---- TCP ----------------------------------------------------------------------------------

// Encoding space for the thread answering a TCP message: the 2-byte length, then the reply.
uint8_t* tcpScratch() {
  thread_local const std::unique_ptr<uint8_t[]> buf =
      std::make_unique_for_overwrite<uint8_t[]>(2 + kMaxReply);
  return buf.get();
}

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(tcp::socket sock, const NameCache& cache)
      : sock_(std::move(sock)), timer_(sock_.get_executor()), cache_(cache) {}

  tcp::socket::executor_type executor() { return sock_.get_executor(); }

  void start() {
    deadline_ = Clock::now() + kFirstMessageTimeout;
    watch(deadline_);
    readMore();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  // One timer per connection, armed for the current deadline and re-armed only when it fires
  // early, so a message costs a clock reading instead of a timer cancel and re-arm. While a
  // message is being answered and its reply written there is no deadline.
  void watch(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_) return;
      const auto now = Clock::now();
      if (self->deadline_ != kNoDeadline && now >= self->deadline_) return self->close();
      self->watch(self->deadline_ == kNoDeadline ? now + kIdleTimeout : self->deadline_);
    });
  }
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    timer_.cancel();
  }

  size_t buffered() const { return end_ - begin_; }

  // Bytes the message at the front of the buffer needs, its length prefix included; the prefix
  // alone while that is incomplete.
  size_t needed() const {
    if (buffered() < 2) return 2;
    return 2 + (static_cast<size_t>(in_[begin_]) << 8 | in_[begin_ + 1]);
  }

  // Reads whatever the peer has sent, up to the free space: pipelined queries arrive together
  // and are taken with one call instead of two per message.
  void readMore() {
    const size_t have = buffered();
    const size_t need = needed();
    if (need > capacity_) {
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(need);
      std::memcpy(grown.get(), in_.get() + begin_, have);
      in_ = std::move(grown);
      capacity_ = need;
    } else if (have == 0 && capacity_ > kTcpBuffer) {
      // A large message has been dealt with: give the room back.
      in_ = std::make_unique_for_overwrite<uint8_t[]>(kTcpBuffer);
      capacity_ = kTcpBuffer;
    } else if (begin_ > 0) {
      // Only the front of one message is left: move it down so the rest can follow it.
      std::memmove(in_.get(), in_.get() + begin_, have);
    }
    begin_ = 0;
    end_ = have;
    sock_.async_read_some(
        asio::buffer(in_.get() + end_, capacity_ - end_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (ec) return self->close();
          self->end_ += n;
          self->serveBuffered();
        });
  }

  // Answers the complete messages in the buffer one after another, each reply written before
  // the next message is looked at; reads on once only part of a message is left.
  void serveBuffered() {
    while (buffered() >= needed()) {
      const size_t need = needed();
      const std::span<const uint8_t> msg(in_.get() + begin_ + 2, need - 2);
      begin_ += need;
      deadline_ = kNoDeadline;
      ++served_;
      uint8_t* buf = tcpScratch();
      const WireReply r = serveGuarded(msg, cache_, std::span<uint8_t>(buf + 2, kMaxReply));
      if (r) {
        buf[0] = static_cast<uint8_t>(*r >> 8);
        buf[1] = static_cast<uint8_t>(*r);
        out_.assign(buf, buf + 2 + *r);
        // One write per reply, with no time limit.
        asio::async_write(sock_, asio::buffer(out_),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->close();
                            if (!self->more()) return;
                            self->serveBuffered();
                          });
        return;
      }
      // Short, dropped or unencodable: no reply, the connection goes on.
      if (!more()) return;
    }
    readMore();
  }

  // After a message: false once the connection has served its last one and is closed (whatever
  // of a further message was read ahead goes with it); otherwise the next one is due in time.
  bool more() {
    if (served_ >= kMaxTcpMessages) {
      close();
      return false;
    }
    if (buffered() < needed()) deadline_ = Clock::now() + kIdleTimeout;
    return true;
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  const NameCache& cache_;
  std::unique_ptr<uint8_t[]> in_ = std::make_unique_for_overwrite<uint8_t[]>(kTcpBuffer);
  size_t capacity_ = kTcpBuffer;
  size_t begin_ = 0;  // the front of the first message not yet answered
  size_t end_ = 0;    // the end of what has been read
  std::vector<uint8_t> out_;
  Clock::time_point deadline_ = kNoDeadline;
  bool closed_ = false;
  int served_ = 0;
};

// One event loop per serving thread, each running its own connections alone: no strand, and no
// scheduler shared between cores. The acceptor lives on the first loop and hands connections to
// the loops in turn.
class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  TcpServer(const NameCache& cache, std::string address, unsigned threads)
      : cache_(cache), address_(std::move(address)) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    acceptor_.emplace(*loops_[0]);
    retry_.emplace(*loops_[0]);
    // Each loop's descriptors are made now, not at its first connection, where a lack of
    // descriptors would fail the accept; loops that cannot be made are done without.
    for (unsigned i = 1; i < threads; ++i) {
      try {
        auto loop = std::make_unique<asio::io_context>(1);
        asio::steady_timer{*loop};
        tcp::socket{*loop};
        loops_.push_back(std::move(loop));
      } catch (...) {
        break;
      }
    }
  }

  // Opens the listener; on failure the error to print.
  zolt::ErrorPtr listen(const ListenAddr& a) {
    tcp::acceptor& acceptor = *acceptor_;
    boost::system::error_code ec;
    for (const bool v6 : {true, false}) {
      if (!v6 && !a.host.empty()) break;
      ec.clear();
      tcp::endpoint ep;
      if (a.host.empty()) {
        ep = tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), a.port);
      } else {
        const auto addr = asio::ip::make_address(a.host, ec);
        if (ec) break;
        ep = tcp::endpoint(addr, a.port);
      }
      acceptor.open(ep.protocol(), ec);
      if (ec) {
        if (v6 && a.host.empty() && ec == boost::system::errc::address_family_not_supported)
          continue;
        break;
      }
      if (v6 && a.host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
      acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) acceptor.close();
      break;
    }
    if (!ec) return nullptr;
    return zolt::E("", "listen tcp " + address_, zolt::TextError(ec.message()));
  }

  void run() {
    accept();
    auto self = shared_from_this();
    for (auto& loop : loops_) {
      asio::io_context* ioc = loop.get();
      std::thread([self, ioc] {
        auto guard = asio::make_work_guard(*ioc);
        while (true) {
          try {
            ioc->run();
          } catch (...) {
            // A handler that threw: the connection it served is gone; serving goes on.
            continue;
          }
          break;
        }
      }).detach();
    }
  }

 private:
  void accept() {
    asio::io_context& loop = *loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    try {
      acceptor_->async_accept(loop, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                tcp::socket sock) {
        if (!ec) {
          self->backoff_ = std::chrono::milliseconds(0);
          try {
            auto conn = std::make_shared<TcpConn>(std::move(sock), self->cache_);
            // Started on its own loop, which from then on is the only thread that touches it.
            asio::post(conn->executor(), [conn] { conn->start(); });
          } catch (...) {
            // No memory for this connection: it is closed as its socket goes.
          }
          return self->accept();
        }
        if (temporarySocketError(ec.value()) || ec == asio::error::operation_aborted)
          return self->retryLater();
        printLine(
            "[%s] DNS TCP error: %s",
            zolt::E("", "accept tcp " + self->address_, zolt::TextError(ec.message()))->Error());
      });
    } catch (...) {
      retryLater();  // the accept could not even be started: the chain must not end here
    }
  }

  // Out of descriptors or memory, a peer gone before accept: wait a little, try again.
  void retryLater() {
    backoff_ = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(backoff_ * 2, std::chrono::milliseconds(5)),
        std::chrono::seconds(1));
    retry_->expires_after(backoff_);
    retry_->async_wait(
        [self = shared_from_this()](const boost::system::error_code&) { self->accept(); });
  }

  const NameCache& cache_;
  std::string address_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  size_t next_ = 0;
  std::chrono::milliseconds backoff_{0};
};

void runTcp(const NameCache& cache, const std::string& address, const ListenAddr& a,
            unsigned threads) {
  printLine("[%s] DNS server listening on %s (TCP)", address);
  auto server = std::make_shared<TcpServer>(cache, address, threads);
  if (auto err = server->listen(a)) {
    printLine("[%s] DNS TCP error: %s", err->Error());
    return;
  }
  server->run();
}

}  // namespace

unsigned dnsServingThreads() {
  return static_cast<unsigned>(zolt::NumCPU());
}

zolt::ErrorPtr startDNSServer(const std::string& address, const NameCache& cache) {
  const auto fail = [&](zolt::ErrorPtr cause) {
    return zolt::E("dns.bind", zolt::Sprintf("bind %s failed", address.c_str()), std::move(cause));
  };
  std::string why;
  const auto a = parseListenAddr(address, why);
  if (!a) return fail(zolt::TextError(why));

  // The probe socket is kept and served on, so no other process can take the port in between.
  auto udp = std::make_shared<UdpShared>();
  if (const int e = openUdp(*a, udp->fd, udp->family)) return fail(errnoError(e));
  udp->cache = &cache;
  udp->address = address;

  const unsigned threads = dnsServingThreads();
  try {
    runUdp(udp, threads);
    runTcp(cache, address, *a, threads);
  } catch (...) {
    // Thread creation failed: whatever started keeps serving; start-up is not stopped.
  }
  return nullptr;
}

}  // namespace ozn
