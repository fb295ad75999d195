#include "cmd/ozn/http/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
// GCC 12 at -O2 with the sanitizers sees Beast's content-length optional as maybe unset where
// the parser has always set it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop
#include <boost/optional.hpp>
#include <cctype>
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/http/heldmemory.h"
#include "cmd/ozn/net/drain.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Calls f(element) for each element of a comma-separated header value, spaces and tabs around
// it removed (empty elements included); stops early when f returns true, and says whether it did.
template <class F>
bool anyListElement(std::string_view value, F&& f) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    if (f(zolt::TrimBlanks(value.substr(start, end - start)))) return true;
    start = end + 1;
  }
  return false;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  return anyListElement(value, [token](std::string_view part) {
    return zolt::EqualFoldASCII(part, token);  // tokens are case-insensitive
  });
}

// What a connection keeps of one request: the router needs only the target, the connection
// logic a few facts of the header. Kept per connection so its memory is reused.
struct RequestHead {
  http::verb method = http::verb::unknown;
  std::string target;
  int version = 11;
  int hosts = 0;
  bool expectContinue = false;
  uint64_t contentLength = 0;  // as announced; the parser has checked it
  bool lengthGiven = false;    // a Content-Length field came
  // Transfer-Encoding fields: how many codings they list in all, and how many of those are not
  // chunked (the one coding the server speaks).
  int codings = 0;
  int otherCodings = 0;
};

// Counts the codings of one Transfer-Encoding value (a comma-separated list; empty elements
// do not count) into head.
void countCodings(std::string_view value, RequestHead& head) {
  (void)anyListElement(value, [&head](std::string_view part) {
    if (!part.empty()) {
      ++head.codings;
      if (!zolt::EqualFoldASCII(part, "chunked")) ++head.otherCodings;
    }
    return false;
  });
}

// A request body is never used: more than a connection is worth keeping for ends it.
constexpr uint64_t kDiscardLimit = 256 * 1024;

// Reads a request without storing its header fields (any field length the header block allows
// is fine, and nothing is allocated), and counts and drops the body.
class RequestReader final : public http::basic_parser<true> {
 public:
  explicit RequestReader(RequestHead& head) : head_(head) {
    head_.method = http::verb::unknown;
    head_.target.clear();
    head_.version = 11;
    head_.hosts = 0;
    head_.expectContinue = false;
    head_.contentLength = 0;
    head_.lengthGiven = false;
    head_.codings = 0;
    head_.otherCodings = 0;
  }

 private:
  void on_request_impl(http::verb method, beast::string_view, beast::string_view target,
                       int version, error_code&) override {
    head_.method = method;
    head_.version = version;
    head_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for requests
  }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::host) ++head_.hosts;
    if (name == http::field::content_length) {
      head_.lengthGiven = true;
      std::from_chars(value.data(), value.data() + value.size(), head_.contentLength);
    }
    if (name == http::field::transfer_encoding)
      countCodings(std::string_view(value.data(), value.size()), head_);
    if (name == http::field::expect &&
        headerHasToken(std::string_view(value.data(), value.size()), "100-continue"))
      head_.expectContinue = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return skip(body.size(), ec);
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code& ec) override {
    return skip(body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t skip(size_t n, error_code& ec) {
    skipped_ += n;
    if (skipped_ > kDiscardLimit) ec = http::error::body_limit;
    return n;
  }

  RequestHead& head_;
  uint64_t skipped_ = 0;
};

constexpr std::string_view k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view k501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\nConnection: close\r\n\r\n501 Not Implemented";
constexpr std::string_view k505 =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported";

// What building a reply may take per byte of its target, at most: a reply echoes the target at
// most six times over (each byte escaped as \u00XX), beside the decoded copies of the query.
// Replies that do not come from the target (a large record) are streamed in pieces instead.
constexpr size_t kAnswerCostPerTargetByte = 16;

// Below this a connection's buffers count as part of what any connection costs: an ordinary
// request and its reply stay under it.
constexpr size_t kUncountedHolding = 16 * 1024;

// A grown read buffer is given back once a request is done with it.
constexpr size_t kKeepBuffer = 64 * 1024;
// A streamed body goes out in pieces of this size, two at a time: one is written while the
// next is made. Small enough that a client that does not read holds little, large enough that
// handing a piece between threads costs little beside making it.
constexpr size_t kStreamPiece = 64 * 1024;
// How long a closing connection may still deliver what the client sent before our reply.
constexpr auto kLinger = std::chrono::seconds(1);

// The Date header text for now, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::array<char, 40> text{};
  thread_local size_t len = 0;
  const auto now = static_cast<std::time_t>(zolt::UnixSeconds());
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return std::string_view(text.data(), len);
}

// The reply header as the client gets it, into out (whose memory is reused): the status line,
// Date, Content-Type, Location on redirects, Connection where the version's default does not
// hold, and Content-Length (a streamed body's announced size), also for HEAD.
void buildHead(std::string& out, int version, const Reply& reply, bool keepAlive) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  std::array<char, 24> num{};
  auto res = std::to_chars(num.data(), num.data() + num.size(), reply.status);
  out.append(num.data(), res.ptr);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  out.append(reason.data(), reason.size());
  out += "\r\nDate: ";
  out += httpDate();
  out += "\r\nContent-Type: ";
  out += reply.contentType;
  if (!reply.location.empty()) {
    out += "\r\nLocation: ";
    out += reply.location;
  }
  if (version == 10 && keepAlive) out += "\r\nConnection: keep-alive";
  if (version != 10 && !keepAlive) out += "\r\nConnection: close";
  out += "\r\nContent-Length: ";
  const uint64_t length = reply.stream ? reply.stream->size() : reply.body.size();
  res = std::to_chars(num.data(), num.data() + num.size(), length);
  out.append(num.data(), res.ptr);
  out += "\r\n\r\n";
}

// One connection: its requests are read and answered one after the other on its loop. Each phase
// has a deadline (the header block, the wait for the next request, a reply's progress, the
// linger): one timer, armed for the earliest deadline still ahead, closes the connection when
// the deadline of the phase it is in has passed. What it holds for an unfinished request and an
// unsent reply counts against the server's memory budget. A streamed body is made on the
// workers, a piece at a time, and written from the loop; the next piece is made only once the
// client has taken all but one, so a slow reader holds two pieces.
class Session : public std::enable_shared_from_this<Session>, public HeldMemory::Holder {
 public:
  Session(LoopSocket socket, const HTTPHandler& handler, const HTTPLimits& limits, HeldMemory& held,
          net::thread_pool& workers, std::atomic<size_t>& connections)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        handler_(handler),
        limits_(limits),
        held_(held),
        drain_(LoopDrain::of(socket_.get_executor().context())),
        connections_(connections),
        workers_(workers) {
    connections_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() override {
    held_.leave(*this);
    connections_.fetch_sub(1, std::memory_order_relaxed);
  }

  void start() {
    held_.join(*this);
    // A new connection has the header limit from the start, as nginx counts it.
    setDeadline(limits_.headerTimeout);
    readHeader();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void readHeader() {
    parser_.reset();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    if (head_.target.capacity() > kKeepBuffer) head_.target = std::string();
    parser_.emplace(head_);
    parser_->header_limit(kHTTPHeaderLimit);
    parser_->body_limit(boost::none);
    parser_->eager(false);
    headerBytes_ = 0;
    // Between requests a kept-alive connection is idle until the next one's first byte.
    idle_ = served_ && buffer_.size() == 0;
    if (served_) setDeadline(idle_ ? limits_.idleTimeout : limits_.headerTimeout);
    if (!account()) return closeNow();
    parse();
  }

  // Parses what the buffer holds, reading more until the header block is complete. The read
  // loop is ours, not Beast's, so the memory a growing header block takes is counted as it
  // grows.
  void parse() {
    if (buffer_.size() > 0) {
      error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      headerBytes_ += used;
      if (!ec && parser_->is_header_done()) return onHeader();
      if (ec && ec != http::error::need_more) return onReadFailure(ec);
      if (!ec && used > 0) return parse();
    }
    try {
      const auto space = buffer_.prepare(beast::read_size(buffer_, 65536));
      socket_.async_read_some(space,
                              beast::bind_front_handler(&Session::onRead, shared_from_this()));
    } catch (const std::exception&) {
      closeNow();  // no memory for the block
    }
  }

  void onRead(error_code ec, size_t n) {
    buffer_.commit(n);
    if (!account()) return closeNow();
    if (ec) return onReadFailure(ec == net::error::eof ? http::error::end_of_stream : ec);
    if (idle_) {
      idle_ = false;
      setDeadline(limits_.headerTimeout);
    }
    parse();
  }

  void onHeader() {
    // The parser bounds the request line and the fields each; the block as a whole is
    // bounded here.
    if (headerBytes_ > kHTTPHeaderLimit) return writeRawAndClose(k431, 431);
    const int version = head_.version;
    if (version / 10 != 1) return writeRawAndClose(k505, 505);
    if (version >= 11 && head_.hosts != 1) return writeRawAndClose(k400, 400);
    // Framing that two fields (or an HTTP/1.0 request) could each read their own way, and codings
    // the server cannot undo, are refused before anything of the body is read: whatever follows
    // the head is never taken for the next request.
    if (head_.codings > 0 && (head_.lengthGiven || version == 10))
      return writeRawAndClose(k400, 400);
    if (head_.otherCodings > 0) return writeRawAndClose(k501, 501);
    // A reply is built before its size is known: what building it may take counts first, so
    // replies built at once on every loop stay within the budget too.
    if (!account(kAnswerCostPerTargetByte * head_.target.size())) return closeNow();

    // From here until the reply is out, the request is work in flight for a stop.
    answering_ = true;
    drain_.beginWork();
    if (counters::enabled()) started_ = Clock::now();
    Reply reply = handler_({head_.method, head_.target});
    counters::httpRequest(reply.route, reply.status);
    answeredBy_ = reply.route;

    // Stopping: this is the connection's last reply.
    bool keepAlive = parser_->keep_alive() && !reply.closeConnection && !drain_.stopping();
    if (!parser_->is_done()) {
      // The body is unread: an announced one we never asked for, or one too large to skip,
      // ends the connection after the reply.
      if (head_.expectContinue || head_.contentLength > kDiscardLimit) keepAlive = false;
    }
    headOnly_ = head_.method == http::verb::head;

    buildHead(headOut_, version, reply, keepAlive);
    body_ = std::move(reply.body);
    keepAlive_ = keepAlive;
    served_ = true;
    account();

    if (reply.stream) {
      if (headOnly_) {
        drop(std::move(reply.stream));
      } else {
        stream_ = std::move(reply.stream);
        streamLeft_ = stream_->size();
        // What the source keeps alive counts with this connection while it sends.
        held_.attach(*this, stream_->pin());
        writing_ = true;
        write(net::buffer(headOut_), &Session::onStreamWrite);
        fillNext();
        return;
      }
    }
    if (headOnly_) {
      write(net::buffer(headOut_), &Session::onWrite);
    } else {
      write(std::array<net::const_buffer, 2>{net::buffer(headOut_), net::buffer(body_)},
            &Session::onWrite);
    }
  }

  // Writes out, the write limit counting from the last progress the client let it make.
  template <class Buffers>
  void write(const Buffers& out, void (Session::*done)(error_code, size_t)) {
    written_ = 0;
    setDeadline(limits_.writeTimeout);
    net::async_write(
        socket_, out,
        [this](const error_code& ec, size_t total) {
          if (total > written_) {
            written_ = total;
            deadline_ = Clock::now() + limits_.writeTimeout;
          }
          return net::transfer_all()(ec, total);
        },
        beast::bind_front_handler(done, shared_from_this()));
  }

  // The next free piece is made on a worker, one at a time.
  void fillNext() {
    Piece& p = pieces_[fillAt_];
    if (filling_ || closed_ || streamLeft_ == 0 || p.ready) return;
    try {
      if (!p.data) {
        p.data = std::make_unique_for_overwrite<char[]>(kStreamPiece);
        if (!account()) return;  // past the budget: the close is on its way
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(streamLeft_, kStreamPiece));
      filling_ = true;
      net::post(workers_, [self = shared_from_this(), out = std::span<char>(p.data.get(), want)] {
        size_t n = 0;
        try {
          n = self->stream_->fill(out);
        } catch (const std::exception&) {
          n = 0;  // out of memory while making it: the reply cannot be finished
        }
        try {
          net::post(self->socket_.get_executor(), [self, n] { self->onFilled(n); });
        } catch (const std::exception&) {
          // No memory even to say so: nothing may leave the worker; the connection stays
          // unanswered until it is closed.
        }
      });
    } catch (const std::exception&) {
      filling_ = false;
      closeNow();  // no memory for the piece or the task
    }
  }

  void onFilled(size_t n) {
    filling_ = false;
    if (closed_) return drop(std::move(stream_));
    // A source that ends before its announced size cannot be finished: the client sees the
    // connection close short of Content-Length.
    if (n == 0) return closeNow();
    Piece& p = pieces_[fillAt_];
    p.size = n;
    p.ready = true;
    streamLeft_ -= n;
    fillAt_ ^= 1;
    writeNext();
    fillNext();
  }

  void writeNext() {
    Piece& p = pieces_[writeAt_];
    if (writing_ || closed_ || !p.ready) return;
    writing_ = true;
    write(net::buffer(p.data.get(), p.size), &Session::onStreamWrite);
  }

  void onStreamWrite(error_code ec, size_t) {
    writing_ = false;
    if (ec) return closeNow();
    if (headSent_) {
      pieces_[writeAt_].ready = false;
      writeAt_ ^= 1;
    }
    headSent_ = true;
    if (streamLeft_ > 0 || pieces_[writeAt_].ready) {
      writeNext();
      fillNext();
      return;
    }
    // All of it is out: the source and the pieces go now, not with the connection.
    drop(std::move(stream_));
    pieces_ = {};
    headSent_ = false;
    onWrite(ec, 0);
  }

  // A source's last reference may hold a replaced state of the cache: it is freed on a worker.
  void drop(std::unique_ptr<BodySource> source) {
    if (!source) return;
    held_.detach(*this);
    try {
      net::post(workers_, [s = std::move(source)]() mutable { s.reset(); });
    } catch (const std::exception&) {
      // Not queued: freed here (the task and what it held went with the failure).
    }
  }

  void onWrite(error_code ec, size_t) {
    body_ = std::string();  // the reply is out: its memory goes back at once
    account();
    if (!ec && started_ != Clock::time_point()) {
      counters::httpDuration(
          answeredBy_, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 Clock::now() - started_)
                                                 .count()));
      started_ = Clock::time_point();
    }
    doneAnswering();
    if (ec) return closeNow();  // the client went away; nothing to tell it
    if (!keepAlive_ || drain_.stopping()) return lingerClose();
    if (!parser_->is_done()) {
      setDeadline(limits_.headerTimeout);
      http::async_read(socket_, buffer_, *parser_,
                       beast::bind_front_handler(&Session::onBodySkipped, shared_from_this()));
      return;
    }
    readHeader();
  }

  void onBodySkipped(error_code ec, size_t) {
    if (ec) return lingerClose();
    readHeader();
  }

  void onReadFailure(error_code ec) {
    if (ec == http::error::header_limit) return writeRawAndClose(k431, 431);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::bad_target).category())
      return closeNow();
    writeRawAndClose(k400, 400);
  }

  // A reply of the connection's own, for a request it could not read.
  void writeRawAndClose(std::string_view raw, unsigned status) {
    counters::httpRequest(counters::HTTPRoute::Invalid, status);
    write(net::buffer(raw.data(), raw.size()), &Session::onRawWritten);
  }

  void onRawWritten(error_code ec, size_t) {
    if (ec) return closeNow();
    lingerClose();
  }

  // Ends our side and lets what the client already sent drain for a moment, so the kernel does
  // not reset the connection before the client has read our last reply.
  void lingerClose() {
    error_code ignored;
    socket_.shutdown(LoopSocket::shutdown_send, ignored);
    setDeadline(kLinger);
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(drainBuf_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  // The request's reply is out, or the connection is closed before it was.
  void doneAnswering() {
    if (!answering_) return;
    answering_ = false;
    drain_.endWork();
  }

  void closeNow() {
    doneAnswering();
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    // A piece being made still uses the source; it is dropped when that piece is done.
    if (!filling_) drop(std::move(stream_));
  }

  // The current phase ends by deadline_; the timer is re-armed only when that is sooner than
  // the wake-up already set, so a busy connection seldom touches it.
  void setDeadline(Clock::duration limit) {
    if (closed_) return;  // nothing may keep a closed session alive
    deadline_ = Clock::now() + limit;
    if (!timerArmed_ || deadline_ < timerAt_) armTimer();
  }

  void armTimer() {
    timerAt_ = deadline_;
    timerArmed_ = true;
    timer_.expires_at(timerAt_);  // a wait in flight ends as aborted
    timer_.async_wait(beast::bind_front_handler(&Session::onTimer, shared_from_this()));
  }

  void onTimer(error_code ec) {
    if (ec || closed_) return;  // re-armed or closed
    timerArmed_ = false;
    if (Clock::now() >= deadline_) return closeNow();
    armTimer();
  }

  size_t holding() const {
    size_t pieces = 0;
    for (const Piece& p : pieces_)
      pieces += p.data ? kStreamPiece : 0;
    return buffer_.capacity() + head_.target.capacity() + headOut_.capacity() + body_.capacity() +
           pieces;
  }
  // False once the budget has asked this connection to close. What every connection holds
  // anyway is not counted, so ordinary requests never touch the count shared by all loops.
  bool account(size_t more = 0) {
    const size_t bytes = holding() + more;
    return held_.set(*this, bytes > kUncountedHolding ? bytes : 0);
  }

  // Past the budget, from whichever thread found it full, with the budget's lock held: the close
  // runs on this loop. Only a weak reference is taken here, so the session can never end (and
  // leave the budget) under that lock.
  void askToClose() override {
    try {
      net::post(socket_.get_executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeNow();
      });
    } catch (const std::exception&) {
      // Out of memory even for that: the time limits still end it.
    }
  }

  LoopSocket socket_;
  LoopTimer timer_;
  const HTTPHandler& handler_;  // the server's, which outlives its connections
  const HTTPLimits& limits_;
  HeldMemory& held_;
  LoopDrain& drain_;                  // the loop's
  std::atomic<size_t>& connections_;  // the server's count of open ones
  bool answering_ = false;
  Clock::time_point started_{};  // the request's header was complete; counted only with metrics
  counters::HTTPRoute answeredBy_ = counters::HTTPRoute::Index;
  beast::flat_buffer buffer_;
  RequestHead head_;
  std::optional<RequestReader> parser_;
  std::string headOut_;  // the reply header, rebuilt in place for every reply
  std::string body_;
  size_t headerBytes_ = 0;
  size_t written_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_;
  bool timerArmed_ = false;
  bool closed_ = false;
  bool idle_ = false;
  bool served_ = false;  // a reply was written: later requests come on a kept-alive connection
  bool keepAlive_ = false;
  bool headOnly_ = false;
  std::array<char, 4096> drainBuf_{};

  // A streamed body: the source, the bytes it has still to make, and two pieces that take turns
  // being made (on a worker) and written (on the loop).
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool ready = false;  // made and not yet written
  };
  net::thread_pool& workers_;
  std::unique_ptr<BodySource> stream_;
  uint64_t streamLeft_ = 0;
  std::array<Piece, 2> pieces_;
  unsigned fillAt_ = 0;
  unsigned writeAt_ = 0;
  bool filling_ = false;
  bool writing_ = false;
  bool headSent_ = false;
};

}  // namespace

struct HTTPServer::Key {};

HTTPServer::HTTPServer(const Key&, HTTPHandler handler, unsigned threads, const HTTPLimits& limits)
    : handler_(std::move(handler)),
      limits_(limits),
      held_(limits.memoryBudget),
      loops_(threads),
      workers_(std::make_unique<net::thread_pool>(loops_.size())) {}

HTTPServer::~HTTPServer() = default;

std::unique_ptr<HTTPServer> HTTPServer::listen(const std::string& address, HTTPHandler handler,
                                               unsigned threads, zolt::ErrorPtr& err,
                                               const HTTPLimits& limits) {
  return listen(std::vector<std::string>{address}, std::move(handler), threads, err, limits);
}

std::unique_ptr<HTTPServer> HTTPServer::listen(const std::vector<std::string>& addresses,
                                               HTTPHandler handler, unsigned threads,
                                               zolt::ErrorPtr& err, const HTTPLimits& limits) {
  if (addresses.empty()) {
    err = zolt::E("http.listen", "listen: no address", nullptr);
    return nullptr;
  }
  std::string address = addresses.front();
  try {
    auto server = std::make_unique<HTTPServer>(Key{}, std::move(handler), threads, limits);
    for (const std::string& a : addresses) {
      address = a;
      err = server->open(a);
      if (err) return nullptr;
    }
    return server;
  } catch (const std::exception& e) {
    // No event loop could be set up (descriptors or memory exhausted).
    err = zolt::E("http.listen", zolt::Sprintf("listen on %s", address.c_str()),
                  zolt::TextError(e.what()));
    return nullptr;
  }
}

zolt::ErrorPtr HTTPServer::open(const std::string& address) {
  const auto fail = [&](const std::string& why, zolt::ErrorPtr cause) {
    return zolt::E("http.listen", zolt::Sprintf("listen on %s: %s", address.c_str(), why.c_str()),
                   std::move(cause));
  };
  std::string why;
  const auto listen = parseListenAddr(address, why);
  if (!listen) return fail(why, nullptr);
  auto listener = std::make_unique<TCPListener>(loops_, ListenerKind::HTTP);
  const ListenError e = listener->open(*listen);
  if (e.unknownHost) return fail("unknown host " + listen->host, nullptr);
  if (e.code != 0) return fail("cannot listen", socketError(e.code));
  if (listeners_.empty()) port_ = listener->port();
  listeners_.push_back(std::move(listener));
  return nullptr;
}

zolt::ErrorPtr HTTPServer::run() {
  const drain::Membership member = drain::join({
      [this] {
        net::post(loops_.first(), [this] {
          for (auto& l : listeners_)
            l->close();
        });
      },
      [this](drain::Deadline deadline) { return windDownLoops(loops_, deadline); },
  });
  loops_.run([this] {
    for (auto& listener : listeners_)
      listener->start(
          [this](LoopSocket socket) {
            // Past the cap the socket closes as it goes out of scope.
            if (maxConnections_ > 0 &&
                connections_.load(std::memory_order_relaxed) >= maxConnections_)
              return;
            std::make_shared<Session>(std::move(socket), handler_, limits_, held_, *workers_,
                                      connections_)
                ->start();
          },
          [this](const error_code& ec) {
            failure_ = zolt::E("http.accept", "accept failed", socketError(ec));
            loops_.stop();
          });
  });
  return failure_;
}

void HTTPServer::stop() {
  loops_.stop();
}

}  // namespace ozn
