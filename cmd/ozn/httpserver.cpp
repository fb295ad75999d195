#include "cmd/ozn/httpserver.h"

#include <algorithm>
#include <array>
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

#include "cmd/ozn/counters.h"
#include "cmd/ozn/httpapi.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

bool headerHasToken(std::string_view value, std::string_view token) {
  // Comma-separated, case-insensitive token match.
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
      part.remove_suffix(1);
    if (part.size() == token.size()) {
      bool same = true;
      for (size_t i = 0; i < part.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(part[i])) ==
               std::tolower(static_cast<unsigned char>(token[i]));
      if (same) return true;
    }
    start = end + 1;
  }
  return false;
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
};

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
    if (name == http::field::content_length)
      std::from_chars(value.data(), value.data() + value.size(), head_.contentLength);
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
constexpr std::string_view k505 =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported";

// A grown read buffer is given back once a request is done with it.
constexpr size_t kKeepBuffer = 64 * 1024;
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
// hold, and Content-Length, also for HEAD.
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
  res = std::to_chars(num.data(), num.data() + num.size(), reply.body.size());
  out.append(num.data(), res.ptr);
  out += "\r\n\r\n";
}

// One connection: its requests are read and answered one after the other on its loop.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(LoopSocket socket, const HTTPHandler& handler)
      : socket_(std::move(socket)), lingerTimer_(socket_.get_executor()), handler_(handler) {}

  void start() { readHeader(); }

 private:
  void readHeader() {
    parser_.reset();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    parser_.emplace(head_);
    parser_->header_limit(kHTTPHeaderLimit);
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(error_code ec, size_t headerBytes) {
    if (ec) return onReadFailure(ec);
    // The parser bounds the request line and the fields each; the block as a whole is
    // bounded here.
    if (headerBytes > kHTTPHeaderLimit) return writeRawAndClose(k431, 431);
    const int version = head_.version;
    if (version / 10 != 1) return writeRawAndClose(k505, 505);
    if (version >= 11 && head_.hosts != 1) return writeRawAndClose(k400, 400);

    Reply reply = handler_({head_.method, head_.target});
    counters::httpRequest(reply.handler, reply.status);

    bool keepAlive = parser_->keep_alive() && !reply.closeConnection;
    if (!parser_->is_done()) {
      // The body is unread: an announced one we never asked for, or one too large to skip,
      // ends the connection after the reply.
      if (head_.expectContinue || head_.contentLength > kDiscardLimit) keepAlive = false;
    }
    headOnly_ = head_.method == http::verb::head;

    buildHead(headOut_, version, reply, keepAlive);
    body_ = std::move(reply.body);
    keepAlive_ = keepAlive;

    if (headOnly_) {
      net::async_write(socket_, net::buffer(headOut_),
                       beast::bind_front_handler(&Session::onWrite, shared_from_this()));
    } else {
      const std::array<net::const_buffer, 2> out{net::buffer(headOut_), net::buffer(body_)};
      net::async_write(socket_, out,
                       beast::bind_front_handler(&Session::onWrite, shared_from_this()));
    }
  }

  void onWrite(error_code ec, size_t) {
    if (ec) return closeNow();  // the client went away; nothing to tell it
    if (!keepAlive_) return lingerClose();
    if (!parser_->is_done()) {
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
    counters::httpRequest(counters::HttpHandler::Invalid, status);
    net::async_write(socket_, net::buffer(raw.data(), raw.size()),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->closeNow();
                       self->lingerClose();
                     });
  }

  // Ends our side and lets what the client already sent drain for a moment, so the kernel does
  // not reset the connection before the client has read our last reply.
  void lingerClose() {
    error_code ignored;
    socket_.shutdown(LoopSocket::shutdown_send, ignored);
    lingerTimer_.expires_after(kLinger);
    lingerTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeNow();
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(drainBuf_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) {
                                self->lingerTimer_.cancel();
                                return self->closeNow();
                              }
                              self->drain();
                            });
  }

  void closeNow() {
    error_code ignored;
    socket_.close(ignored);
  }

  LoopSocket socket_;
  LoopTimer lingerTimer_;
  const HTTPHandler& handler_;  // the server's, which outlives its connections
  beast::flat_buffer buffer_;
  RequestHead head_;
  std::optional<RequestReader> parser_;
  std::string headOut_;  // the reply header, rebuilt in place for every reply
  std::string body_;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  std::array<char, 4096> drainBuf_{};
};

}  // namespace

struct HTTPServer::Key {};

HTTPServer::HTTPServer(const Key&, HTTPHandler handler, unsigned threads)
    : handler_(std::move(handler)), loops_(threads), listener_(loops_, ListenerKind::Http) {}

std::unique_ptr<HTTPServer> HTTPServer::listen(const std::string& address, const NameCache& cache,
                                               const std::string& mode, unsigned threads,
                                               zolt::ErrorPtr& err) {
  return listen(
      address,
      [&cache, &mode](const HTTPRequest& request) {
        return handleRequest(request.target, cache, mode);
      },
      threads, err);
}

std::unique_ptr<HTTPServer> HTTPServer::listen(const std::string& address, HTTPHandler handler,
                                               unsigned threads, zolt::ErrorPtr& err) {
  try {
    auto server = std::make_unique<HTTPServer>(Key{}, std::move(handler), threads);
    err = server->open(address);
    if (err) return nullptr;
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
  const ListenError e = listener_.open(*listen);
  if (e.unknownHost) return fail("unknown host " + listen->host, nullptr);
  if (e.code != 0) return fail("cannot listen", socketError(e.code));
  port_ = listener_.port();
  return nullptr;
}

zolt::ErrorPtr HTTPServer::run() {
  loops_.run([this] {
    listener_.start(
        [this](LoopSocket socket) {
          std::make_shared<Session>(std::move(socket), handler_)->start();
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

zolt::ErrorPtr runHTTPServer(const std::string& address, const NameCache& cache,
                             const std::string& mode) {
  zolt::ErrorPtr err;
  auto server = HTTPServer::listen(address, cache, mode, 0, err);
  if (!server) return err;
  return server->run();
}

}  // namespace ozn
