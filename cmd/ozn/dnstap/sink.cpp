#include "cmd/ozn/dnstap/sink.h"

#include <fstrm.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace ozn::dnstap {

namespace {

using Clock = std::chrono::steady_clock;

// Frames per write: fstrm's writer gathers up to 128 frames into one system call.
constexpr size_t kBatchFrames = 128;
// Encoded bytes per write, past which a batch ends early.
constexpr size_t kBatchBytes = size_t{256} << 10;
// Idle time after which the writer stops polling the queue and sleeps until woken.
constexpr auto kIdleBeforeSleep = std::chrono::milliseconds(50);
constexpr auto kNap = std::chrono::milliseconds(1);
constexpr auto kLongestSleep = std::chrono::milliseconds(1000);

// The largest DNS message; a longer one is dropped.
constexpr size_t kMaxMessage = 65535;
// The least queue: the largest record is half of it, and must take the largest message.
constexpr size_t kLeastQueue = size_t{256} << 10;

// What the queue holds of a message before its bytes.
struct Record {
  Endpoint client;
  Endpoint server;
  timespec queryTime;
  timespec responseTime;
  Direction direction;
  Transport transport;
};
static_assert(std::is_trivially_copyable_v<Record>);
static_assert(kLeastQueue / 2 - 8 >= sizeof(Record) + kMaxMessage);

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Milliseconds to wait for deadline, rounded up so that a wait never ends before it.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<int64_t>(left, INT_MAX));
}

// Waits for events on fd, or for stopFd to become readable (then *stopped is set). Returns
// false when the time ran out or poll failed.
bool waitFor(int fd, short events, int stopFd, int timeoutMs, bool* stopped) {
  pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  const nfds_t n = stopFd >= 0 ? 2 : 1;
  for (;;) {
    const int rc = ::poll(p, n, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (n == 2 && (p[1].revents & POLLIN)) *stopped = true;
    return true;
  }
}

// The byte stream under fstrm's writer: one connection to the reader's Unix socket,
// non-blocking so that every wait is bounded by the sink's stop. Each handshake (the opening
// one, and the closing one after finishing()) is given the handshake time for all its reads; a
// write waits as long as the reader takes until the sink stops, and then at most its grace
// time.
class UnixStream {
 public:
  UnixStream(const sockaddr_un& address, int stopFd, std::chrono::milliseconds handshake,
             std::chrono::milliseconds grace)
      : address_(address), stopFd_(stopFd), handshake_(handshake), grace_(grace) {}

  int fd() const { return fd_.get(); }

  // The closing handshake follows: from now on a wait is bounded by the grace time too.
  void finishing() {
    noteStop(true);
    readDeadline_ = Clock::now() + handshake_;
  }

  // fstrm_rdwr's open: connects (a Unix socket connects at once or not at all).
  fstrm_res open() {
    fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return fstrm_res_failure;
    int rc;
    do {
      rc = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      fd_.reset();
      return fstrm_res_failure;
    }
    readDeadline_ = Clock::now() + handshake_;
    return fstrm_res_success;
  }

  fstrm_res close() {
    fd_.reset();
    return fstrm_res_success;
  }

  fstrm_res read(void* data, size_t count) {
    auto* p = static_cast<uint8_t*>(data);
    while (count > 0) {
      const ssize_t n = ::recv(fd_.get(), p, count, MSG_DONTWAIT);
      if (n > 0) {
        p += n;
        count -= size_t(n);
        continue;
      }
      if (n == 0) return fstrm_res_stop;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fstrm_res_failure;
      // Stopping ends an opening handshake at once; a closing one gets the grace time.
      bool stoppedNow = false;
      const auto until = stopped_ ? std::min(readDeadline_, stopDeadline_) : readDeadline_;
      if (!waitFor(fd_.get(), POLLIN, stopped_ ? -1 : stopFd_, msUntil(until), &stoppedNow) ||
          stoppedNow) {
        noteStop(stoppedNow);
        return fstrm_res_failure;
      }
    }
    return fstrm_res_success;
  }

  fstrm_res write(const iovec* iov, int iovcnt) {
    // fstrm hands at most 256 pieces at a time; more are written a window at a time.
    for (int at = 0; at < iovcnt;) {
      const int n = std::min<int>(iovcnt - at, int(window_.size()));
      std::copy(iov + at, iov + at + n, window_.begin());
      if (!writeWindow(size_t(n))) return fstrm_res_failure;
      at += n;
    }
    return fstrm_res_success;
  }

 private:
  bool writeWindow(size_t count) {
    size_t i = 0;
    while (i < count) {
      msghdr m{};
      m.msg_iov = window_.data() + i;
      m.msg_iovlen = count - i;
      const ssize_t n = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        bool stoppedNow = false;
        const int timeout = stopped_ ? msUntil(stopDeadline_) : -1;
        if (!waitFor(fd_.get(), POLLOUT, stopped_ ? -1 : stopFd_, timeout, &stoppedNow))
          return false;
        noteStop(stoppedNow);
        continue;
      }
      size_t left = size_t(n);
      while (i < count && left >= window_[i].iov_len)
        left -= window_[i++].iov_len;
      if (left) {
        window_[i].iov_base = static_cast<uint8_t*>(window_[i].iov_base) + left;
        window_[i].iov_len -= left;
      }
    }
    return true;
  }

  void noteStop(bool now) {
    if (now && !stopped_) {
      stopped_ = true;
      stopDeadline_ = Clock::now() + grace_;
    }
  }

  const sockaddr_un address_;
  const int stopFd_;
  const std::chrono::milliseconds handshake_;
  const std::chrono::milliseconds grace_;
  Fd fd_;
  bool stopped_ = false;
  Clock::time_point stopDeadline_{};
  Clock::time_point readDeadline_{};
  std::array<iovec, 256> window_{};
};

// fstrm's C interface over a UnixStream. Nothing may be thrown through it, and nothing here
// throws.
fstrm_res streamOpen(void* s) {
  return static_cast<UnixStream*>(s)->open();
}
fstrm_res streamClose(void* s) {
  return static_cast<UnixStream*>(s)->close();
}
fstrm_res streamRead(void* s, void* data, size_t count) {
  return static_cast<UnixStream*>(s)->read(data, count);
}
fstrm_res streamWrite(void* s, const iovec* iov, int iovcnt) {
  return static_cast<UnixStream*>(s)->write(iov, iovcnt);
}

struct WriterOptionsFree {
  void operator()(fstrm_writer_options* o) const { fstrm_writer_options_destroy(&o); }
};
struct WriterFree {
  void operator()(fstrm_writer* w) const { fstrm_writer_destroy(&w); }
};
struct RdwrFree {
  void operator()(fstrm_rdwr* r) const { fstrm_rdwr_destroy(&r); }
};

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

}  // namespace

timespec wallClock() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

struct Sink::Key {};

// The writer thread's side: its descriptors, its buffers and the open stream, if any.
struct Sink::Writer {
  // One stream to a reader: fstrm's writer over the socket, which it outlives.
  struct Stream {
    std::unique_ptr<UnixStream> socket;
    std::unique_ptr<fstrm_writer, WriterFree> writer;
  };

  sockaddr_un address{};
  std::string identity;
  std::string version;
  Fd wakeFd;  // written by a logging thread when the writer sleeps
  Fd stopFd;  // written once, by the destructor
  std::atomic<bool> stopping{false};
  std::unique_ptr<fstrm_writer_options, WriterOptionsFree> options;
  std::vector<uint8_t> out;  // the encoded frames of one batch
  std::array<iovec, kBatchFrames> frames{};
  Stream stream;
  Clock::time_point nextAttempt{};

  zolt::ErrorPtr init(const SinkOptions& o) {
    if (o.socketPath.empty()) return zolt::E("dnstap.open", "no socket path", nullptr);
    if (o.socketPath.size() >= sizeof address.sun_path)
      return zolt::E("dnstap.open", "socket path longer than a Unix socket takes", nullptr);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, o.socketPath.data(), o.socketPath.size());
    identity = o.identity.empty() ? hostName() : o.identity;
    version = "ozn " + o.version;
    wakeFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd)
      return zolt::E("dnstap.open", "eventfd", zolt::SystemError({errno, std::system_category()}));
    stopFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd)
      return zolt::E("dnstap.open", "eventfd", zolt::SystemError({errno, std::system_category()}));
    options.reset(fstrm_writer_options_init());
    if (!options || fstrm_writer_options_add_content_type(options.get(), kContentType.data(),
                                                          kContentType.size()) != fstrm_res_success)
      return zolt::E("dnstap.open", "fstrm writer options", nullptr);
    // The largest message encodes to its bytes and the fields around them.
    out.resize(kBatchBytes + kMaxMessage + identity.size() + version.size() + 256);
    return nullptr;
  }

  bool connected() const { return stream.writer != nullptr; }

  // One attempt at a stream: connect and the Frame Streams handshake.
  bool connect(const SinkOptions& o) noexcept {
    try {
      return tryConnect(o);
    } catch (const std::exception&) {
      return false;  // out of memory: as if no reader were there
    }
  }

  bool tryConnect(const SinkOptions& o) {
    Stream s;
    s.socket = std::make_unique<UnixStream>(address, stopFd.get(), o.handshakeTimeout, o.stopGrace);
    std::unique_ptr<fstrm_rdwr, RdwrFree> rdwr(fstrm_rdwr_init(s.socket.get()));
    if (!rdwr) return false;
    fstrm_rdwr_set_open(rdwr.get(), streamOpen);
    fstrm_rdwr_set_close(rdwr.get(), streamClose);
    fstrm_rdwr_set_read(rdwr.get(), streamRead);
    fstrm_rdwr_set_write(rdwr.get(), streamWrite);
    fstrm_rdwr* raw = rdwr.get();
    s.writer.reset(fstrm_writer_init(options.get(), &raw));
    if (!s.writer) return false;
    (void)rdwr.release();  // the writer owns it now
    if (fstrm_writer_open(s.writer.get()) != fstrm_res_success) return false;
    stream = std::move(s);
    return true;
  }

  // Ends the stream: STOP, and the reader's FINISH (bounded by the handshake and grace times).
  void disconnect(bool gracefully) {
    if (stream.writer && gracefully) {
      stream.socket->finishing();
      (void)fstrm_writer_close(stream.writer.get());
    }
    // Closed first, so that fstrm's own close on destruction fails at once.
    if (stream.socket) (void)stream.socket->close();
    stream.writer.reset();
    stream.socket.reset();
  }

  // The reader closed its end or wrote what a reader never writes while it is reading.
  bool readerGone(short revents) const { return revents & (POLLIN | POLLHUP | POLLERR); }
};

std::unique_ptr<Sink> Sink::open(const SinkOptions& options, zolt::ErrorPtr& err) {
  err = nullptr;
  std::unique_ptr<Sink> s;
  try {
    s = std::make_unique<Sink>(Key{}, options);
  } catch (const std::exception& e) {
    err = zolt::E("dnstap.open", e.what(), nullptr);
    return nullptr;
  }
  if ((err = s->writer_->init(options))) return nullptr;
  try {
    s->thread_ = std::thread([self = s.get()] { self->run(); });
    // Named for top -H and perf: the writer's time is apart from the answering threads'.
    (void)pthread_setname_np(s->thread_.native_handle(), "ozn-dnstap");
  } catch (const std::exception& e) {
    err = zolt::E("dnstap.open", std::string("writer thread: ") + e.what(), nullptr);
    return nullptr;
  }
  return s;
}

Sink::Sink(const Key&, const SinkOptions& options)
    : options_(options),
      ring_(std::max(options.queueBytes, kLeastQueue)),
      writer_(std::make_unique<Writer>()) {}

Sink::~Sink() {
  if (thread_.joinable()) {
    writer_->stopping.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(writer_->stopFd.get(), &one, sizeof one);
    (void)!::write(writer_->wakeFd.get(), &one, sizeof one);
    thread_.join();
  }
}

void Sink::logQuery(const Endpoint& client, const Endpoint& server, Transport transport,
                    std::span<const uint8_t> query, const timespec& received) noexcept {
  Event e;
  e.direction = Direction::Query;
  e.transport = transport;
  e.client = client;
  e.server = server;
  e.queryTime = received;
  e.message = query;
  log(e);
}

void Sink::logResponse(const Endpoint& client, const Endpoint& server, Transport transport,
                       std::span<const uint8_t> response, const timespec& queryReceived,
                       const timespec& sent) noexcept {
  Event e;
  e.direction = Direction::Response;
  e.transport = transport;
  e.client = client;
  e.server = server;
  e.queryTime = queryReceived;
  e.responseTime = sent;
  e.message = response;
  log(e);
}

void Sink::log(const Event& e) noexcept {
  // No reader: nothing would be written, so nothing is copied.
  if (!connected_.load(std::memory_order_relaxed) || e.message.size() > kMaxMessage) return drop();
  const Record r{e.client, e.server, e.queryTime, e.responseTime, e.direction, e.transport};
  const bool queued = ring_.push(sizeof r + e.message.size(), [&](uint8_t* dst) {
    std::memcpy(dst, &r, sizeof r);
    if (!e.message.empty()) std::memcpy(dst + sizeof r, e.message.data(), e.message.size());
  });
  if (!queued) return drop();
  if (waiting_.load(std::memory_order_seq_cst) && waiting_.exchange(false)) wake();
}

void Sink::wake() noexcept {
  const uint64_t one = 1;
  (void)!::write(writer_->wakeFd.get(), &one, sizeof one);
}

void Sink::run() noexcept {
  try {
    serve();
  } catch (...) {
    // The thread's root: nothing crosses it. What is logged from now on is dropped.
  }
  connected_.store(false, std::memory_order_relaxed);
}

void Sink::serve() {
  Writer& w = *writer_;
  auto idleSince = Clock::now();
  for (;;) {
    const bool stopping = w.stopping.load(std::memory_order_acquire);
    if (!w.connected() && !stopping && Clock::now() >= w.nextAttempt) {
      if (w.connect(options_)) {
        connections_.fetch_add(1, std::memory_order_relaxed);
        connected_.store(true, std::memory_order_relaxed);
      } else {
        w.nextAttempt = Clock::now() + options_.reconnectInterval;
      }
    }
    const size_t n = w.connected() ? sendBatch() : discardQueued();
    if (n > 0) {
      idleSince = Clock::now();
      continue;
    }
    // Nobody logs once the destructor has begun, so an empty queue is all there will be.
    if (stopping) break;
    idle(idleSince);
  }
  connected_.store(false, std::memory_order_relaxed);
  w.disconnect(true);
}

size_t Sink::sendBatch() {
  Writer& w = *writer_;
  size_t frames = 0;
  size_t used = 0;
  size_t malformed = 0;
  // Set before the records leave the ring, cleared once they are written: unsent() sees either.
  sending_.store(true, std::memory_order_seq_cst);
  struct Sent {
    std::atomic<bool>& flag;
    ~Sent() { flag.store(false, std::memory_order_release); }
  } sent{sending_};
  ring_.drain([&](std::span<const uint8_t> bytes) {
    if (frames == kBatchFrames) return false;
    Record r;
    if (bytes.size() < sizeof r) {
      ++malformed;  // never pushed so; counted rather than read past
      return true;
    }
    std::memcpy(&r, bytes.data(), sizeof r);
    Event e;
    e.direction = r.direction;
    e.transport = r.transport;
    e.client = r.client;
    e.server = r.server;
    e.queryTime = r.queryTime;
    e.responseTime = r.responseTime;
    e.message = bytes.subspan(sizeof r);
    // A batch ends before kBatchBytes; the buffer has room past it for the largest record, so
    // the first always fits.
    const size_t room = frames == 0 ? w.out.size() : used < kBatchBytes ? kBatchBytes - used : 0;
    const size_t n =
        encode(e, w.identity, w.version, std::span<uint8_t>(w.out.data() + used, room));
    if (n == 0) {
      if (frames > 0) return false;
      ++malformed;  // larger than any record pushed: counted rather than written
      return true;
    }
    w.frames[frames++] = iovec{w.out.data() + used, n};
    used += n;
    return true;
  });
  if (malformed) dropped_.fetch_add(malformed, std::memory_order_relaxed);
  if (frames == 0) return malformed;
  if (fstrm_writer_writev(w.stream.writer.get(), w.frames.data(), int(frames)) ==
      fstrm_res_success) {
    written_.fetch_add(frames, std::memory_order_relaxed);
  } else {
    // How much of the batch the reader got is unknown: all of it is counted as dropped.
    dropped_.fetch_add(frames, std::memory_order_relaxed);
    lost();
  }
  return frames + malformed;
}

size_t Sink::discardQueued() {
  const size_t n = ring_.drain([](std::span<const uint8_t>) { return true; });
  if (n) dropped_.fetch_add(n, std::memory_order_relaxed);
  return n;
}

void Sink::idle(Clock::time_point idleSince) {
  Writer& w = *writer_;
  // Soon after traffic the queue is looked at every millisecond, which costs the logging
  // threads nothing; once idle for a while the writer sleeps until the first message wakes it.
  const bool sleep = Clock::now() - idleSince >= kIdleBeforeSleep;
  int timeout = int(kNap.count());
  if (sleep) {
    waiting_.store(true, std::memory_order_seq_cst);
    if (ring_.readable() || w.stopping.load(std::memory_order_acquire)) {
      waiting_.store(false, std::memory_order_relaxed);
      return;
    }
    timeout = int(kLongestSleep.count());
  }
  if (!w.connected()) timeout = std::min(timeout, msUntil(w.nextAttempt));
  // The stream's socket is watched too: a reader that went away is noticed before the next
  // write, and its successor found sooner.
  pollfd p[2] = {{w.wakeFd.get(), POLLIN, 0},
                 {w.connected() ? w.stream.socket->fd() : -1, POLLIN, 0}};
  const int rc = ::poll(p, 2, timeout);
  if (sleep) waiting_.store(false, std::memory_order_relaxed);
  if (rc <= 0) return;
  if (p[0].revents & POLLIN) {
    uint64_t v;
    (void)!::read(w.wakeFd.get(), &v, sizeof v);
  }
  if (w.connected() && w.readerGone(p[1].revents)) lost();
}

void Sink::lost() {
  connected_.store(false, std::memory_order_relaxed);
  writer_->disconnect(false);
  // A reader that restarts is found at once if it is already back.
  writer_->nextAttempt = Clock::now();
}

bool Sink::unsent() const noexcept {
  if (!connected_.load(std::memory_order_acquire)) return false;  // dropped, not sent
  // The ring first: a batch freed from it was marked as being sent before.
  return !ring_.drained() || sending_.load(std::memory_order_acquire);
}

SinkStats Sink::stats() const noexcept {
  SinkStats s;
  s.written = written_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  s.connections = connections_.load(std::memory_order_relaxed);
  s.connected = connected_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace ozn::dnstap
