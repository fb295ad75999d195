/*
 * Exercises listener setup from the address text to connections arriving on event loops. Tables
 * check the functions that need no socket: parsing, errno classes and accept waits. Then real
 * sockets are bound and their options read back from the kernel through intOption and boundPort.
 * kKinds supplies the expected traits to the binding tests and to the last test, where
 * LiveListener runs a TCPListener over two loops and records which thread took each connection.
 */
#include "cmd/ozn/net/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ozn::ListenerKind;

struct AddrCase {
  const char* name;
  std::string address;
  std::optional<ozn::ListenAddr> want;  // nullopt: rejected with why
  std::string why;
};

// The port is what follows the last colon, even inside brackets: "[::1]" without a port yields the
// port text "1]", hence the message in the last row. An empty port is accepted as 0, but a missing
// colon is an error.
TEST(NetListen, ParsesListenAddresses) {
  const std::vector<AddrCase> cases = {
      {"every address", ":53", ozn::ListenAddr{"", 53}, ""},
      {"IPv4 host", "127.0.0.1:8080", ozn::ListenAddr{"127.0.0.1", 8080}, ""},
      {"bracketed IPv6", "[::1]:5353", ozn::ListenAddr{"::1", 5353}, ""},
      {"empty port picks one", "127.0.0.1:", ozn::ListenAddr{"127.0.0.1", 0}, ""},
      {"largest port", ":65535", ozn::ListenAddr{"", 65535}, ""},
      {"no colon", "nocolon", std::nullopt, "missing port in address"},
      {"port not a number", "127.0.0.1:http99", std::nullopt, "unknown port \"http99\""},
      {"port too large", "127.0.0.1:70000", std::nullopt, "unknown port \"70000\""},
      {"negative port", ":-1", std::nullopt, "unknown port \"-1\""},
      {"IPv6 without port", "[::1]", std::nullopt, "unknown port \"1]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto got = ozn::parseListenAddr(c.address, why);
    // Must stop on a mismatch, since the branch below dereferences c.want whenever got is set.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->host);
      EXPECT_EQ(got->port, c.want->port);
    } else {
      EXPECT_EQ(why, c.why);
    }
  }
}

// The two flags belong to separate classifiers, temporarySocketError and ipv6Unavailable; no row
// sets both.
struct ErrnoCase {
  const char* name;
  int e;
  bool temporary;
  bool noIPv6;
};

TEST(NetListen, ClassifiesSocketErrors) {
  const std::vector<ErrnoCase> cases = {
      {"out of descriptors", EMFILE, true, false},
      {"system out of descriptors", ENFILE, true, false},
      {"out of buffers", ENOBUFS, true, false},
      {"peer gone before accept", ECONNABORTED, true, false},
      {"interrupted", EINTR, true, false},
      {"would block", EAGAIN, true, false},
      {"bad descriptor", EBADF, false, false},
      {"invalid", EINVAL, false, false},
      {"port in use", EADDRINUSE, false, false},
      {"denied", EACCES, false, false},
      {"no IPv6 in the kernel", EAFNOSUPPORT, false, true},
      {"no IPv6 protocol", EPROTONOSUPPORT, false, true},
      {"no IPv6 address", EADDRNOTAVAIL, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ozn::temporarySocketError(c.e), c.temporary);
    // The error_code overload must agree with the plain errno one as long as the category is the
    // system's.
    EXPECT_EQ(
        ozn::temporarySocketError(boost::system::error_code(c.e, boost::system::system_category())),
        c.temporary);
    EXPECT_EQ(ozn::ipv6Unavailable(c.e), c.noIPv6);
  }
  // Only system errors pass: Asio's own codes share numbers with errno values.
  const boost::system::error_code misc = boost::asio::error::already_open;
  // Shows first that the bare number would pass as temporary, so the false on the next line can
  // come only from the category.
  ASSERT_TRUE(ozn::temporarySocketError(misc.value()));
  EXPECT_FALSE(ozn::temporarySocketError(misc));
  EXPECT_EQ(ozn::socketError(EADDRINUSE)->Error(), "Address already in use");
  EXPECT_EQ(
      ozn::socketError(boost::system::error_code(EADDRINUSE, boost::system::system_category()))
          ->Error(),
      "Address already in use");
}

TEST(NetListen, AcceptBackoffDoublesFromFiveMillisecondsToOneSecond) {
  using std::chrono::milliseconds;
  // Each wait doubles the one before until the cap: 640 would give 1280, which is cut to 1000 and
  // stays there.
  const std::vector<long> want = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  milliseconds wait{0};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // The caller keeps the state: the last wait goes in and the next comes out, with zero meaning
    // that there was none yet.
    wait = ozn::acceptBackoff(wait);
    EXPECT_EQ(wait.count(), want[i]);
  }
}

// A failed getsockopt is reported by the EXPECT and leaves -1, which is neither the 0 of an unset
// flag nor the 1 of a set one.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// Reads back the port the kernel holds for the socket, which is how a test learns what it got for
// port 0. The storage fits either family, and the port is converted from network byte order.
uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// What the kernel should report for a bound socket of each kind: type is SO_TYPE, reuse is
// SO_REUSEADDR and listening is SO_ACCEPTCONN.
struct KindCase {
  const char* name;
  ListenerKind kind;
  int type;
  bool reuse;
  bool listening;
};

// UDP goes without address reuse because on Linux two UDP sockets that both set it can bind the
// same port, and a taken port would go unnoticed. For TCP it allows a rebind while old connections
// linger in TIME_WAIT.
const std::vector<KindCase> kKinds = {
    {"DNS over UDP", ListenerKind::DNSUDP, SOCK_DGRAM, false, false},
    {"DNS over TCP", ListenerKind::DNSTCP, SOCK_STREAM, true, true},
    {"HTTP", ListenerKind::HTTP, SOCK_STREAM, true, true},
};

TEST(NetListen, EachKindGetsItsOwnSocketOptions) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    const ozn::BoundSocket b = ozn::bindListener(ozn::ListenAddr{"127.0.0.1", 0}, c.kind);
    ASSERT_EQ(b.error.code, 0);
    ASSERT_GE(b.fd.get(), 0);
    EXPECT_EQ(b.family, AF_INET);
    EXPECT_NE(boundPort(b.fd.get()), 0);
    EXPECT_EQ(intOption(b.fd.get(), SOL_SOCKET, SO_TYPE), c.type);
    EXPECT_EQ(intOption(b.fd.get(), SOL_SOCKET, SO_REUSEADDR) != 0, c.reuse);
    EXPECT_EQ(intOption(b.fd.get(), SOL_SOCKET, SO_ACCEPTCONN) != 0, c.listening);
    // Close-on-exec keeps the descriptor from being inherited by a program the process executes.
    EXPECT_NE(::fcntl(b.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(NetListen, TakenPortAndUnknownHostAreFailures) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    const ozn::BoundSocket first = ozn::bindListener(ozn::ListenAddr{"127.0.0.1", 0}, c.kind);
    ASSERT_EQ(first.error.code, 0);
    const uint16_t port = boundPort(first.fd.get());
    // The first socket is still in scope and holds the port. For the TCP kinds SO_REUSEADDR does
    // not help, as the first one is already listening.
    const ozn::BoundSocket second = ozn::bindListener(ozn::ListenAddr{"127.0.0.1", port}, c.kind);
    EXPECT_EQ(second.error.code, EADDRINUSE);
    EXPECT_FALSE(second.error.unknownHost);
    EXPECT_LT(second.fd.get(), 0);

    const ozn::BoundSocket bad = ozn::bindListener(ozn::ListenAddr{"bad host", 1}, c.kind);
    EXPECT_EQ(bad.error.code, EINVAL);
    // The flag tells a host that is no address from an EINVAL of the socket calls themselves,
    // since the code alone would look the same.
    EXPECT_TRUE(bad.error.unknownHost);
    EXPECT_LT(bad.fd.get(), 0);
  }
}

TEST(NetListen, BindsIPv6LoopbackWhereTheHostHasIt) {
  const ozn::BoundSocket b = ozn::bindListener(ozn::ListenAddr{"::1", 0}, ListenerKind::DNSUDP);
  // A host without IPv6 skips the test; any other error still fails it below.
  if (ozn::ipv6Unavailable(b.error.code)) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(b.error.code, 0);
  EXPECT_EQ(b.family, AF_INET6);
}

// Every local address over UDP: an IPv6-only socket and an IPv4 one on the same port (a free
// one when asked for port 0), or the IPv4 one alone on a host without IPv6; a host given is the
// one socket of bindListener; a port held on IPv4 fails the whole listener.
TEST(NetListen, DatagramListenersPairAnIPv6OnlySocketWithAnIPv4One) {
  // Repeated because each round asks for port 0 anew, and both sockets must end up on whatever
  // number was picked.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto socks = ozn::bindDatagramListeners(ozn::ListenAddr{"", 0});
    ASSERT_FALSE(socks.empty());
    ASSERT_EQ(socks.front().error.code, 0);
    if (socks.size() == 1) {
      EXPECT_EQ(socks[0].family, AF_INET);  // no IPv6 here
      continue;
    }
    ASSERT_EQ(socks.size(), 2u);
    EXPECT_EQ(socks[0].family, AF_INET6);
    // Without this option the IPv6 wildcard socket would claim IPv4 as well, and the IPv4 bind to
    // the same port would clash with it.
    EXPECT_EQ(intOption(socks[0].fd.get(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(socks[1].family, AF_INET);
    EXPECT_NE(boundPort(socks[0].fd.get()), 0);
    EXPECT_EQ(boundPort(socks[0].fd.get()), boundPort(socks[1].fd.get()));
    for (const auto& b : socks) {
      EXPECT_EQ(b.error.code, 0);
      EXPECT_EQ(intOption(b.fd.get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
      EXPECT_EQ(intOption(b.fd.get(), SOL_SOCKET, SO_REUSEADDR), 0);
    }
  }

  const auto one = ozn::bindDatagramListeners(ozn::ListenAddr{"127.0.0.1", 0});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].error.code, 0);
  EXPECT_EQ(one[0].family, AF_INET);

  const ozn::BoundSocket held =
      ozn::bindListener(ozn::ListenAddr{"0.0.0.0", 0}, ListenerKind::DNSUDP);
  ASSERT_EQ(held.error.code, 0);
  const auto taken = ozn::bindDatagramListeners(ozn::ListenAddr{"", boundPort(held.fd.get())});
  // One failed entry, not an IPv6 socket that works beside an IPv4 one that does not.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].error.code, EADDRINUSE);
  EXPECT_LT(taken[0].fd.get(), 0);
}

TEST(NetListen, EventLoopsHonourTheCountAsked) {
  for (const unsigned wanted : {1u, 3u}) {
    SCOPED_TRACE(wanted);
    ozn::EventLoops loops(wanted);
    EXPECT_EQ(loops.size(), wanted);
  }
  // Zero leaves the count to EventLoops, which must settle between one and the CPUs available.
  ozn::EventLoops every(0);
  EXPECT_GE(every.size(), 1u);
  EXPECT_LE(every.size(), ozn::cpusAvailable());
}

// A listener over two loops, served on a thread of its own until the end of the test.
struct LiveListener {
  // A failed open leaves opened false and starts no thread, so a test must check opened before
  // connecting.
  explicit LiveListener(ListenerKind kind) : loops(2), listener(loops, kind) {
    const ozn::ListenError e = listener.open(ozn::ListenAddr{"127.0.0.1", 0});
    opened = e.code == 0;
    if (!opened) return;
    port = listener.port();  // read before the loops run: the acceptor is theirs from then on
    runner = std::thread([this] {
      loops.run([this] {
        listener.start(
            [this](ozn::LoopSocket s) {
              boost::asio::ip::tcp::no_delay nd;
              boost::system::error_code ec;
              s.get_option(nd, ec);
              // Callbacks run on both loop threads, so the two vectors are filled under the lock,
              // one entry in each per connection.
              std::lock_guard<std::mutex> lock(mu);
              threads.push_back(std::this_thread::get_id());
              noDelay.push_back(nd.value());
              cv.notify_all();
            },
            [](const boost::system::error_code&) {});
      });
    });
  }
  ~LiveListener() {
    // The stop makes run() return so that the join can finish. Joining here, before the members
    // are destroyed, matters because the callbacks use the mutex and the vectors.
    loops.stop();
    if (runner.joinable()) runner.join();
  }
  // Connects n clients one after the other; true once each was handed over.
  bool connectClients(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      std::unique_lock<std::mutex> lock(mu);
      // Waiting for each handover before the next connect keeps entry i in step with client i, as
      // two loops could otherwise record out of order. The count starts from an empty vector, so
      // this works for one call per listener.
      const bool handed =
          ok && cv.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() > i; });
      lock.unlock();
      ::close(fd);
      if (!handed) return false;
    }
    return true;
  }

  // Declared before listener, whose constructor takes it: members are initialised in declaration
  // order.
  ozn::EventLoops loops;
  ozn::TCPListener listener;
  bool opened = false;
  uint16_t port = 0;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;
  std::vector<bool> noDelay;
};

TEST(NetListen, ConnectionsGoToTheLoopsInTurnWithTheirKindsOptions) {
  for (const auto& c : kKinds) {
    // UDP has no connections to hand over.
    if (c.type != SOCK_STREAM) continue;
    SCOPED_TRACE(c.name);
    LiveListener live(c.kind);
    ASSERT_TRUE(live.opened);
    EXPECT_NE(live.port, 0);
    ASSERT_TRUE(live.connectClients(4));
    std::lock_guard<std::mutex> lock(live.mu);
    // Two loops, each with its own thread: connections alternate between them.
    EXPECT_NE(live.threads[0], live.threads[1]);
    // With four clients, the first and third share one loop and the second and fourth the other.
    EXPECT_EQ(live.threads[0], live.threads[2]);
    EXPECT_EQ(live.threads[1], live.threads[3]);
    for (const bool nd : live.noDelay)
      EXPECT_EQ(nd, c.kind == ListenerKind::HTTP);
  }
}

}  // namespace
