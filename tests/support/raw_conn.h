#pragma once
// A raw loopback TCP client for tests against a live server: sends bytes, reads whole HTTP
// replies or nothing at all (a client that stalls), and tells when the server has closed.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/dns_client.h"

namespace ozntest {

class RawConn {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer, so a client that does not read holds
  // the server's reply back early.
  explicit RawConn(uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0)
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in a = ozntest::loopback(port);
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

  // One whole reply (head and Content-Length body, both returned); "" when none is complete
  // within ms or the server closes first.
  std::string reply(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t want = std::string::npos;
    while (want == std::string::npos || pending_.size() < want) {
      if (want == std::string::npos) {
        if (const size_t head = pending_.find("\r\n\r\n"); head != std::string::npos) {
          const size_t at = pending_.find("Content-Length: ");
          if (at == std::string::npos || at > head) return {};
          want = head + 4 + std::strtoull(pending_.c_str() + at + 16, nullptr, 10);
          continue;
        }
      }
      if (!readMore(end)) return {};
    }
    std::string out = pending_.substr(0, want);
    pending_.erase(0, want);
    return out;
  }

  // Reads and counts what comes until the server closes (end of stream or reset): true when it
  // did within ms. received, when given, gets the bytes read on the way.
  bool closesWithin(int ms, size_t* received = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t got = pending_.size();
    pending_.clear();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ozntest::readable(fd_.get(), static_cast<int>(left.count()))) {
        if (received) *received = got;
        return false;
      }
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        if (received) *received = got;
        return true;
      }
      got += static_cast<size_t>(n);
    }
  }

  // The bytes that arrived after the last whole reply, read for ms more.
  std::string rest(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (readMore(end)) {
    }
    return std::exchange(pending_, std::string());
  }

 private:
  bool readMore(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ozntest::readable(fd_.get(), static_cast<int>(left.count())))
      return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  ozntest::Fd fd_;
  bool ok_ = false;
  std::string pending_;
};

}  // namespace ozntest
