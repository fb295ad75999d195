#pragma once
// Blocking loopback DNS clients for tests: UDP datagrams and length-prefixed TCP messages, each
// read bounded by a generous timeout so a missing reply fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ozntest {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// A port that is free for both UDP and TCP on 127.0.0.1 at the time of asking.
inline uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = loopback(0);
    if (::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    socklen_t len = sizeof a;
    ::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &len);
    Fd t(::socket(AF_INET, SOCK_STREAM, 0));
    if (::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ntohs(a.sin_port);
  }
  return 0;
}

class UDPClient {
 public:
  explicit UDPClient(const char* ip = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = loopback(0, ip);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool send(uint16_t port, const std::vector<uint8_t>& msg, const char* ip = "127.0.0.1") {
    const sockaddr_in a = loopback(port, ip);
    return ::sendto(fd_.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                    sizeof a) == static_cast<ssize_t>(msg.size());
  }
  // The next datagram and the address it came from, or nothing within the timeout.
  std::optional<std::vector<uint8_t>> receive(int timeoutMs = 5000, std::string* from = nullptr) {
    if (!readable(fd_.get(), timeoutMs)) return std::nullopt;
    std::vector<uint8_t> buf(70000);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n =
        ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
      *from = text;
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  Fd fd_;
};

class TCPClient {
 public:
  explicit TCPClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in a = loopback(port);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  bool sendRaw(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool send(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> framed = {static_cast<uint8_t>(msg.size() >> 8),
                                   static_cast<uint8_t>(msg.size())};
    framed.insert(framed.end(), msg.begin(), msg.end());
    return sendRaw(framed);
  }
  // The next whole message, or nothing at end of stream, on error or after the timeout.
  std::optional<std::vector<uint8_t>> receive(int timeoutMs = 5000) {
    std::vector<uint8_t> len(2);
    if (!readExactly(len, timeoutMs)) return std::nullopt;
    std::vector<uint8_t> msg(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!readExactly(msg, timeoutMs)) return std::nullopt;
    return msg;
  }
  // True when the peer closes the connection within the timeout.
  bool closedByPeer(int timeoutMs) {
    while (readable(fd_.get(), timeoutMs)) {
      uint8_t b[512];
      const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool readExactly(std::vector<uint8_t>& out, int timeoutMs) {
    size_t off = 0;
    while (off < out.size()) {
      if (!readable(fd_.get(), timeoutMs)) return false;
      const ssize_t n = ::recv(fd_.get(), out.data() + off, out.size() - off, 0);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  Fd fd_;
  bool connected_ = false;
};

}  // namespace ozntest
