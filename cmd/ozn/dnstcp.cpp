#include "cmd/ozn/dnstcp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/ozn/answer.h"
#include "cmd/ozn/counters.h"
#include "zolt/string.h"

namespace ozn {

namespace {

namespace asio = boost::asio;

constexpr size_t kMaxReply = dns::kMaxMessage;
constexpr auto kFirstMessageTimeout = std::chrono::seconds(2);
constexpr auto kIdleTimeout = std::chrono::seconds(8);
constexpr int kMaxTcpMessages = 128;
// A connection's read buffer: room for a run of pipelined queries; grown for one message that
// does not fit, up to its largest size.
constexpr size_t kTcpBuffer = 4096;

// Encoding space for the thread answering a TCP message: the 2-byte length, then the reply.
uint8_t* tcpScratch() {
  thread_local const std::unique_ptr<uint8_t[]> buf =
      std::make_unique_for_overwrite<uint8_t[]>(2 + kMaxReply);
  return buf.get();
}

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(LoopSocket sock, const NameCache& cache)
      : sock_(std::move(sock)), timer_(sock_.get_executor()), cache_(cache) {}

  void start() {
    counters::tcpOpened();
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
      if (self->deadline_ != kNoDeadline && now >= self->deadline_)
        return self->close(counters::TcpClose::IdleTimeout);
      self->watch(self->deadline_ == kNoDeadline ? now + kIdleTimeout : self->deadline_);
    });
  }
  void close(counters::TcpClose why) {
    if (closed_) return;
    closed_ = true;
    counters::tcpClosed(why);
    boost::system::error_code ignored;
    sock_.shutdown(LoopSocket::shutdown_both, ignored);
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
          if (ec) return self->close(counters::TcpClose::PeerClosed);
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
      const WireReply r = serveMessage(msg, cache_, std::span<uint8_t>(buf + 2, kMaxReply));
      counters::dnsMessage(counters::Transport::Tcp, msg,
                           r ? std::span<const uint8_t>(buf + 2, *r) : std::span<const uint8_t>());
      if (r) {
        buf[0] = static_cast<uint8_t>(*r >> 8);
        buf[1] = static_cast<uint8_t>(*r);
        out_.assign(buf, buf + 2 + *r);
        // One write per reply, with no time limit.
        asio::async_write(sock_, asio::buffer(out_),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->close(counters::TcpClose::WriteFailed);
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
      close(counters::TcpClose::MessageLimit);
      return false;
    }
    if (buffered() < needed()) deadline_ = Clock::now() + kIdleTimeout;
    return true;
  }

  LoopSocket sock_;
  LoopTimer timer_;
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

// The listener and its loops; the acceptor lives on the first loop.
class TcpServer {
 public:
  TcpServer(const NameCache& cache, std::string address, unsigned threads)
      : cache_(cache),
        address_(std::move(address)),
        loops_(threads),
        listener_(loops_, ListenerKind::DnsTcp) {}

  // Opens the listener; on failure the error to print.
  zolt::ErrorPtr listen(const ListenAddr& a) {
    const ListenError e = listener_.open(a);
    if (e.code == 0) return nullptr;
    return zolt::E("", "listen tcp " + address_, socketError(e.code));
  }

  // Serves on the calling thread and one more per further loop, for the rest of the process.
  void run() {
    loops_.run([this] {
      listener_.start(
          [this](LoopSocket sock) { std::make_shared<TcpConn>(std::move(sock), cache_)->start(); },
          [this](const boost::system::error_code& ec) {
            printStamped("[%s] DNS TCP error: %s",
                         zolt::E("", "accept tcp " + address_, socketError(ec))->Error());
          });
    });
  }

 private:
  const NameCache& cache_;
  const std::string address_;
  EventLoops loops_;
  TcpListener listener_;  // declared after the loops so it goes before them
};

}  // namespace

void startDNSOverTCP(const ListenAddr& a, const std::string& address, const NameCache& cache,
                     unsigned threads) {
  printStamped("[%s] DNS server listening on %s (TCP)", address);
  auto server = std::make_shared<TcpServer>(cache, address, threads);
  if (auto err = server->listen(a)) {
    printStamped("[%s] DNS TCP error: %s", err->Error());
    return;
  }
  std::thread([server] { server->run(); }).detach();
}

}  // namespace ozn
