#include "cmd/ozn/dnsservice/tcp.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/dnstap/sink.h"
#include "cmd/ozn/net/drain.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {

namespace {

namespace asio = boost::asio;

constexpr auto kFirstMessageTimeout = std::chrono::seconds(2);
constexpr auto kIdleTimeout = std::chrono::seconds(8);
constexpr int kMaxTcpMessages = 128;
// After the server has decided to close: how long it waits for the client to close its side,
// reading and throwing away what it still sends, so the replies written before are delivered.
constexpr auto kCloseLinger = std::chrono::seconds(2);
// A connection's read buffer: room for a run of pipelined queries; grown for one message that
// does not fit, up to its largest size.
constexpr size_t kTcpBuffer = 4096;

// Encoding space for the thread answering a TCP message: the 2-byte length, then the reply.
uint8_t* tcpScratch() {
  thread_local const std::unique_ptr<uint8_t[]> buf =
      std::make_unique_for_overwrite<uint8_t[]>(2 + kMaxReply);
  return buf.get();
}

// The bytes queued in the kernel for the peer and not yet acknowledged, or -1.
long sendQueue(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The client's address family, for the counters.
counters::Family clientFamily(const LoopSocket& sock) {
  boost::system::error_code ec;
  const auto peer = sock.remote_endpoint(ec).address();
  if (ec) return counters::Family::Unknown;
  return peer.is_v4() || peer.to_v6().is_v4_mapped() ? counters::Family::IPv4
                                                     : counters::Family::IPv6;
}

// While open, a connection is work in flight of its loop for a stop, and hears of the stop: an
// idle one is closed in order at once, a busy one after the replies it owes.
class TCPConnection : public std::enable_shared_from_this<TCPConnection>, public LoopDrain::Member {
 public:
  TCPConnection(LoopSocket sock, const NameCache& cache, std::chrono::seconds writeTimeout,
                const AnswerOptions& answers, dnstap::Sink* dnstap)
      : sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        cache_(cache),
        answers_(answers),
        writeTimeout_(writeTimeout),
        drain_(LoopDrain::of(sock_.get_executor().context())),
        tap_(dnstap) {
    // The peer's address, which only cookies use.
    if (answers_.cookieSecret) {
      socklen_t len = sizeof peer_;
      if (::getpeername(sock_.native_handle(), reinterpret_cast<sockaddr*>(&peer_), &len) != 0)
        peer_ = sockaddr_storage{};
    }
  }

  void start() {
    counters::tcpOpened();
    if (counters::enabled()) family_ = clientFamily(sock_);
    if (tap_) tapEnds();
    drain_.join(*this);
    drain_.beginWork();
    // Replies are written at once while the kernel takes them; only one it cannot take waits.
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) return close(counters::TCPClose::WriteFailed);  // a blocking write would stall the loop
    expect(Wait::Read, Clock::now() + kFirstMessageTimeout);
    watch(deadline_);
    if (drain_.stopping()) return finish(counters::TCPClose::Shutdown);  // came in as it stopped
    readMore();
  }

  // Waiting for a message: closed in order now. Writing a reply: closed once it is out.
  void windDown() override {
    if (closed_ || lingering_) return;
    if (waiting_ == Wait::Read) finish(counters::TCPClose::Shutdown);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  // What the connection waits for, and so what its deadline means: a message (past it, the
  // connection is closed in order), room for a reply (a check of the write's progress), or the
  // client's close (past it, the socket is closed).
  enum class Wait : uint8_t { Nothing, Read, Write, Linger };

  void expect(Wait w, Clock::time_point at) {
    waiting_ = w;
    deadline_ = at;
  }

  // One timer per connection, armed for the current deadline and re-armed only when it fires
  // early, so a message costs a clock reading instead of a timer cancel and re-arm. While a
  // message is being answered there is no deadline.
  void watch(Clock::time_point at) {
    armedAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_) return;
      const auto now = Clock::now();
      if (self->deadline_ != kNoDeadline && now >= self->deadline_) {
        self->armedAt_ = kNoDeadline;  // nothing is armed now; what comes next arms again
        return self->expired(now);
      }
      self->watch(self->deadline_ == kNoDeadline ? now + kIdleTimeout : self->deadline_);
    });
  }
  // For the deadlines that may come before the armed one (a waiting write, the linger).
  void watchSoon() {
    if (deadline_ < armedAt_) watch(deadline_);
  }

  void expired(Clock::time_point now) {
    switch (waiting_) {
      case Wait::Read:
        return finish(counters::TCPClose::IdleTimeout);
      case Wait::Write:
        return checkWrite(now);
      case Wait::Linger:
      case Wait::Nothing:
        return close(closeWhy_);
    }
  }

  // The server's own decision to end the connection: the replies already written go first. The
  // sending side is shut down, so the client reads them and then the end of the stream; what it
  // still sends is read and thrown away, so closing never finds unread input (which would make
  // the kernel reset the connection and drop what is still queued for the client).
  void finish(counters::TCPClose why) {
    if (closed_ || lingering_) return;
    lingering_ = true;
    closeWhy_ = why;
    boost::system::error_code ignored;
    sock_.shutdown(LoopSocket::shutdown_send, ignored);
    expect(Wait::Linger, Clock::now() + kCloseLinger);
    watchSoon();
    if (!reading_) discard();
  }

  void discard() {
    reading_ = true;
    sock_.async_read_some(asio::buffer(in_.get(), capacity_),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            self->reading_ = false;
                            // The client's close, or the linger's end.
                            if (ec) return self->close(self->closeWhy_);
                            self->discard();
                          });
  }

  // The connection's two ends for dnstap, read once.
  void tapEnds() {
    boost::system::error_code ec;
    const auto client = sock_.remote_endpoint(ec);
    if (!ec) tapClient_ = dnstap::endpointFrom(client.data(), client.size());
    const auto server = sock_.local_endpoint(ec);
    if (!ec) tapServer_ = dnstap::endpointFrom(server.data(), server.size());
  }

  // why: what decided it, counted once.
  void close(counters::TCPClose why) {
    if (closed_) return;
    closed_ = true;
    drain_.leave(*this);
    drain_.endWork();
    counters::tcpClosed(why);
    boost::system::error_code ignored;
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
    reading_ = true;
    sock_.async_read_some(
        asio::buffer(in_.get() + end_, capacity_ - end_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->reading_ = false;
          if (ec)
            return self->close(self->lingering_ ? self->closeWhy_ : counters::TCPClose::PeerClosed);
          // The time limit ran out meanwhile: this is input to throw away.
          if (self->lingering_) return self->discard();
          self->end_ += n;
          self->serveBuffered();
        });
  }

  // Answers the complete messages in the buffer one after another, each reply written before
  // the next message is looked at; reads on once only part of a message is left.
  void serveBuffered() {
    // dnstap's one reading for the messages read together, as when each came and went.
    const timespec tapTime = tap_ ? dnstap::wallClock() : timespec{};
    while (buffered() >= needed()) {
      const size_t need = needed();
      const std::span<const uint8_t> msg(in_.get() + begin_ + 2, need - 2);
      begin_ += need;
      expect(Wait::Nothing, kNoDeadline);
      ++served_;
      if (tap_) tap_->logQuery(tapClient_, tapServer_, dnstap::Transport::TCP, msg, tapTime);
      uint8_t* buf = tcpScratch();
      const Served served = serveMessage(msg, cache_, std::span<uint8_t>(buf + 2, kMaxReply),
                                         answers_, {counters::Transport::TCP, &peer_});
      const WireReply r = served.reply;
      if (r)
        counters::dnsReplied(counters::Transport::TCP, msg, std::span<const uint8_t>(buf + 2, *r),
                             family_, served.extendedRcode);
      else
        counters::dnsDropped(counters::Transport::TCP, served.dropped, msg, family_);
      if (tap_ && r)
        tap_->logResponse(tapClient_, tapServer_, dnstap::Transport::TCP,
                          std::span<const uint8_t>(buf + 2, *r), tapTime, tapTime);
      // Short, dropped or unencodable: no reply, the connection goes on.
      if (r && !writeReply(buf, 2 + *r)) return;
      if (!more()) return;
    }
    readMore();
  }

  // Writes one framed reply in one write. True when the kernel took it whole; otherwise the rest
  // waits for room (or the connection is closed on a failed write) and serving resumes after it.
  bool writeReply(uint8_t* frame, size_t len) {
    frame[0] = static_cast<uint8_t>((len - 2) >> 8);
    frame[1] = static_cast<uint8_t>(len - 2);
    boost::system::error_code ec;
    const size_t n = sock_.write_some(asio::buffer(frame, len), ec);
    if (ec && ec != asio::error::would_block) {
      close(counters::TCPClose::WriteFailed);
      return false;
    }
    if (!ec && n == len) return true;
    const size_t done = ec ? 0 : n;
    pending_.assign(frame + done, frame + len);
    written_ = 0;
    const auto now = Clock::now();
    lastProgress_ = now;
    lastQueue_ = sendQueue(sock_.native_handle());
    expect(Wait::Write, now + checkEvery());
    watchSoon();
    writePending();
    return false;
  }

  void writePending() {
    sock_.async_write_some(
        asio::buffer(pending_.data() + written_, pending_.size() - written_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (ec) return self->close(counters::TCPClose::WriteFailed);
          self->written_ += n;
          self->lastProgress_ = Clock::now();
          if (self->written_ < self->pending_.size()) return self->writePending();
          self->pending_ = {};
          if (!self->more()) return;
          self->serveBuffered();
        });
  }

  // While a reply waits for room: the client is taking it when the kernel's queue for it has
  // shrunk since the last look, or the write went on. No progress for the write time limit
  // resets the connection, so what is queued for a client that reads nothing is dropped at once
  // instead of being held.
  std::chrono::milliseconds checkEvery() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout_) / 4;
  }
  void checkWrite(Clock::time_point now) {
    const long queue = sendQueue(sock_.native_handle());
    if (queue >= 0 && queue < lastQueue_) lastProgress_ = now;
    lastQueue_ = queue;
    if (now - lastProgress_ >= writeTimeout_) {
      boost::system::error_code ignored;
      sock_.set_option(asio::socket_base::linger(true, 0), ignored);
      return close(counters::TCPClose::WriteTimeout);
    }
    expect(Wait::Write, now + checkEvery());
    watchSoon();
  }

  // After a message: false once the connection has served its last one and is being closed
  // (whatever of a further message was read ahead goes unanswered); otherwise the next one is
  // due in time.
  bool more() {
    if (served_ >= kMaxTcpMessages) {
      finish(counters::TCPClose::MessageLimit);
      return false;
    }
    if (buffered() < needed()) {
      // Stopping: the messages already read were answered; no more are read.
      if (drain_.stopping()) {
        finish(counters::TCPClose::Shutdown);
        return false;
      }
      expect(Wait::Read, Clock::now() + kIdleTimeout);
    }
    return true;
  }

  LoopSocket sock_;
  LoopTimer timer_;
  const NameCache& cache_;
  const AnswerOptions& answers_;
  sockaddr_storage peer_{};
  const std::chrono::seconds writeTimeout_;
  std::unique_ptr<uint8_t[]> in_ = std::make_unique_for_overwrite<uint8_t[]>(kTcpBuffer);
  size_t capacity_ = kTcpBuffer;
  size_t begin_ = 0;              // the front of the first message not yet answered
  size_t end_ = 0;                // the end of what has been read
  std::vector<uint8_t> pending_;  // what the kernel could not take of the last reply yet
  size_t written_ = 0;            // of pending_
  Clock::time_point lastProgress_{};
  long lastQueue_ = -1;
  Clock::time_point deadline_ = kNoDeadline;
  Clock::time_point armedAt_ = kNoDeadline;
  Wait waiting_ = Wait::Nothing;
  bool reading_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  counters::TCPClose closeWhy_ = counters::TCPClose::PeerClosed;
  int served_ = 0;
  LoopDrain& drain_;
  counters::Family family_ = counters::Family::Unknown;
  dnstap::Sink* const tap_;  // null when dnstap is off
  dnstap::Endpoint tapClient_, tapServer_;
};

// The listener and its loops; the acceptor lives on the first loop.
class TCPServer {
 public:
  TCPServer(const NameCache& cache, std::string address, unsigned threads,
            std::chrono::seconds writeTimeout, const AnswerOptions& answers, dnstap::Sink* dnstap)
      : cache_(cache),
        answers_(answers),
        address_(std::move(address)),
        writeTimeout_(writeTimeout),
        dnstap_(dnstap),
        loops_(threads),
        listener_(loops_, ListenerKind::DNSTCP) {}

  // Opens the listener; on failure the error to print.
  zolt::ErrorPtr listen(const ListenAddr& a) {
    const ListenError e = listener_.open(a);
    if (e.code == 0) return nullptr;
    return socketCallError("listen tcp " + address_, e.code);
  }

  // Serves on the calling thread and one more per further loop, for the rest of the process.
  void run() {
    loops_.run([this] {
      listener_.start(
          [this](LoopSocket sock) {
            std::make_shared<TCPConnection>(std::move(sock), cache_, writeTimeout_, answers_,
                                            dnstap_)
                ->start();
          },
          [this](const boost::system::error_code& ec) {
            counters::listenerDown(counters::Listener::DNSTCP);
            zolt::PrintlnStamped(
                "DNS TCP error: " + socketCallError("accept tcp " + address_, ec)->Error(),
                zolt::Priority::Error);
          });
    });
  }

  // The stop closes the listener on its loop, then waits for every connection to end.
  void joinStop() {
    membership_ =
        drain::join({[this] { boost::asio::post(loops_.first(), [this] { listener_.close(); }); },
                     [this](drain::Deadline deadline) { return windDownLoops(loops_, deadline); }});
  }

 private:
  const NameCache& cache_;
  const AnswerOptions& answers_;
  const std::string address_;
  const std::chrono::seconds writeTimeout_;
  dnstap::Sink* const dnstap_;
  EventLoops loops_;
  TCPListener listener_;  // declared after the loops so it goes before them
  drain::Membership membership_;
};

}  // namespace

void startDNSOverTCP(const ListenAddr& a, const std::string& address, const NameCache& cache,
                     unsigned threads, const DNSLimits& limits, const AnswerOptions& answers,
                     dnstap::Sink* dnstap) {
  zolt::PrintlnStamped("DNS server listening on " + address + " (TCP)");
  auto server =
      std::make_shared<TCPServer>(cache, address, threads, limits.tcpWriteTimeout, answers, dnstap);
  if (auto err = server->listen(a)) {
    counters::listenerDown(counters::Listener::DNSTCP);
    zolt::PrintlnStamped("DNS TCP error: " + err->Error(), zolt::Priority::Error);
    return;
  }
  try {
    std::thread([server] { server->run(); }).detach();
  } catch (...) {
    counters::listenerDown(counters::Listener::DNSTCP);
    throw;
  }
  // Listed for the rest of the process, as the server serves.
  server->joinStop();
  counters::listenerUp(counters::Listener::DNSTCP);
}

}  // namespace ozn
