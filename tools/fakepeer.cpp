/*
 * Runs a small HTTP/1.1 server on loopback whose answers are scripted by its owner. One thread
 * accepts connections and starts a thread for each, which reads requests, logs them if recording
 * is on, picks a reply and writes it, with the delays and broken endings that the reply asks for.
 * The reply queue, handler, RPC table, log and open sockets are shared between these threads and
 * the owner under one mutex. Shutdown relies on waits being short or woken: the acceptor is joined
 * first, then the sockets are shut down and the connection threads joined.
 */
#include "tools/fakepeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>

namespace ozn::fakepeer {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
// Checked against the announced Content-Length, before the rest of the body is read.
constexpr size_t kMaxBody = 16 * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Extracts the JSON string starting at the quote at pos (simple escapes only).
std::string readString(std::string_view s, size_t pos) {
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    // A backslash is dropped and the next character kept as it is, so an escaped quote does not
    // end the string: a\"b gives a"b.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      break;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Only the wanted name is lowered here, since serve() stores header names already in lower case.
std::string Request::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return {};
}

// Tells a missing header from one with an empty value, which header() answers alike.
bool Request::hasHeader(std::string_view name) const {
  const std::string key = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

std::string rpcMethod(std::string_view body) {
  const size_t at = body.find("\"method\":\"");
  if (at == std::string_view::npos) return {};
  // The pattern is 10 characters long, so offset 9 is the opening quote of the value, where
  // readString expects to start.
  return readString(body, at + 9);
}

std::string rpcFirstParam(std::string_view body) {
  const size_t at = body.find("\"params\":[\"");
  if (at == std::string_view::npos) return {};
  // Offset 10 is the quote after the bracket. A first parameter that is not a string does not
  // match the pattern and gives "".
  return readString(body, at + 10);
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream; the buffer is then cut to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

FakePeer::FakePeer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // On failure listenFd_ stays -1, which is what ok() reports, and no thread is started.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  // With port 0 the system picks the port at bind, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Set before the thread starts, because acceptLoop() reads it without the lock.
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakePeer::~FakePeer() {
  {
    // Under the lock, so a connection that is about to pause cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    // The acceptor is gone, so the list can gain no more sockets. Shutting them down wakes threads
    // stuck in send; closing is left to serve().
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : openFds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_)
    t.join();  // threads_ is only changed by the joined acceptor
  // Closed only after the join, so acceptLoop() never polls a closed or reused descriptor.
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string FakePeer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakePeer::pushReply(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(std::move(reply));
}

void FakePeer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakePeer::setRpc(std::string method, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  rpc_[std::move(method)] = std::move(body);
}

void FakePeer::setNameResource(std::string name, std::string body) {
  // The key has the form answer() looks up: the name "bob" is stored under "getnameresource/bob".
  setRpc("getnameresource/" + name, std::move(body));
}

void FakePeer::setAliases(std::string aliasesJSON) {
  setRpc("get_all_alias_details",
         R"({"jsonrpc":"2.0","id":"0","result":{"aliases":)" + aliasesJSON + "}}");
}

std::vector<Request> FakePeer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

bool FakePeer::sleepFor(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait releases the mutex, so other connections go on while this one pauses. The predicate
  // ignores spurious wake-ups.
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_;
}

void FakePeer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request goes unnoticed.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int connection = ++accepted_;
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// Picks the reply in order: the oldest queued one, then the handler, then the RPC table.
Reply FakePeer::answer(const Request& req) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queued_.empty()) {
      Reply r = std::move(queued_.front());
      queued_.pop_front();
      return r;
    }
    // Copied so that it runs without the mutex: a slow handler does not hold up other connections,
    // and it may call this peer's locking methods. Handlers can therefore run on several threads
    // at once.
    handler = handler_;
  }
  if (handler) return handler(req);
  const std::string method = rpcMethod(req.body);
  std::lock_guard<std::mutex> lock(mu_);
  auto it =
      rpc_.find(method == "getnameresource" ? method + "/" + rpcFirstParam(req.body) : method);
  Reply r;
  r.body = it != rpc_.end() ? it->second : std::string(R"({"result":null,"error":null,"id":null})");
  return r;
}

void FakePeer::serve(int fd, int connection) {
  // Lives across requests, because one recv may bring the end of one request and the start of the
  // next.
  std::string buf;
  char chunk[16384];
  bool open = true;
  while (open && !stopping_) {
    // Read one request: head, then a Content-Length body.
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (stopping_) break;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      if (buf.size() > kMaxHead) open = false;  // not a request this peer reads
    }
    // Also covers leaving the loop above without a complete head, when headEnd is not a usable
    // position.
    if (!open || stopping_) break;
    Request req;
    req.connection = connection;
    const std::string head = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    const size_t sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line =
          head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      req.headers.emplace_back(lower(line.substr(0, colon)), value);
      if (req.headers.back().first == "content-length") {
        const auto [end, ec] =
            std::from_chars(value.data(), value.data() + value.size(), contentLength);
        // The whole value must be a number: "12a" or an empty value ends the connection without a
        // reply.
        if (ec != std::errc() || end != value.data() + value.size() || contentLength > kMaxBody)
          open = false;
      }
    }
    if (!open) break;
    while (buf.size() < contentLength && open && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0)
        open = false;
      else
        buf.append(chunk, static_cast<size_t>(n));
    }
    if (!open || stopping_) break;
    req.body = buf.substr(0, contentLength);
    // Removes this body only; bytes of a following request stay for the next round.
    buf.erase(0, contentLength);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Logged before answering, so a client that has its reply will find its request in
      // requests().
      if (recording_) log_.push_back(req);
    }

    Reply reply = answer(req);
    if (reply.delayMs > 0 && !sleepFor(reply.delayMs)) break;
    if (reply.dropWithoutAnswer) break;
    std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
    if (reply.gzip) out += "Content-Encoding: gzip\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    for (const auto& [k, v] : reply.headers)
      out += k + ": " + v + "\r\n";
    // Counts the bytes actually sent as the body, thus after compression.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += reply.keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (reply.closeMidBody) {
      // The full length is already announced, so for a 10-byte body the client gets 5 and then the
      // end of the connection.
      out += body.substr(0, body.size() / 2);
      sendAll(fd, out);
      break;
    }
    out += body;
    if (!sendAll(fd, out)) break;
    if (!reply.keepAlive || reply.closeAfter) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has since been reused.
  std::lock_guard<std::mutex> lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace ozn::fakepeer
