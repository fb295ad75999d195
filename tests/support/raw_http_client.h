#pragma once
// Raw HTTP clients over loopback for tests: one whole exchange, or a client that holds its
// connection, reads slowly and watches the server close it. Each wait is bounded, so a server
// that never answers or never closes fails the check instead of hanging it.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/dns_client.h"

namespace ozntest {

// Sends raw over a new loopback connection to port, says nothing more will follow, and returns
// every byte received until the server closes ("" when the connection fails). Each wait for more
// bytes is bounded, so a server that never closes fails the check instead of hanging it.
inline std::string httpExchange(uint16_t port, std::string_view raw) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  while (!raw.empty()) {
    const ssize_t n = ::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return {};
    raw.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string all;
  char buf[16384];
  while (readable(fd.get(), 5000)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// A raw loopback client of an HTTP server under test that sends what it is told, reads at its
// own pace and sees how the server ends the connection.
class RawHTTPClient {
 public:
  explicit RawHTTPClient(uint16_t port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0)
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in a = loopback(port);
    ok_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return ok_; }

  // All of data; false when the server refused or closed on the way.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether something from the server waits to be read (or it closed) within ms; reads nothing.
  bool readable(int ms) { return ozntest::readable(fd_.get(), ms); }

  // Reads and drops what comes until the server closes (end of stream or reset): true when it
  // did within ms. received counts the bytes read on the way.
  bool closesWithin(int ms, size_t* received = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ozntest::readable(fd_.get(), static_cast<int>(left.count())))
        return false;
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (received) *received += static_cast<size_t>(n);
    }
  }

  // One whole reply, head and Content-Length body; "" when none is complete within ms. pause
  // is waited after each megabyte, as a slow reader would.
  std::string reply(int ms, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t want = std::string::npos;
    size_t sinceBreak = 0;
    while (want == std::string::npos || pending_.size() < want) {
      if (want == std::string::npos) {
        if (const size_t head = pending_.find("\r\n\r\n"); head != std::string::npos) {
          const size_t at = pending_.find("Content-Length: ");
          if (at == std::string::npos || at > head) return {};
          want = head + 4 + std::strtoull(pending_.c_str() + at + 16, nullptr, 10);
          continue;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ozntest::readable(fd_.get(), static_cast<int>(left.count())))
        return {};
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
      sinceBreak += static_cast<size_t>(n);
      if (pause.count() > 0 && sinceBreak >= (size_t{1} << 20)) {
        sinceBreak = 0;
        std::this_thread::sleep_for(pause);
      }
    }
    std::string out = pending_.substr(0, want);
    pending_.erase(0, want);
    return out;
  }

 private:
  Fd fd_;
  bool ok_ = false;
  std::string pending_;
};

// A query API request with a large reply: the largest name a request line within the header
// limit carries, which its 404 echoes as \u003c (6.2 MB).
inline const std::string kEchoRequest =
    "GET /resolve?name=" + std::string(1'040'040, '<') + " HTTP/1.1\r\nHost: x\r\n\r\n";
inline constexpr size_t kEchoReply = 6'240'240;  // the body alone, at least

}  // namespace ozntest
