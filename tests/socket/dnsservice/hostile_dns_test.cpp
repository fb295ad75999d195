// Hostile DNS messages at the listeners: compression loops, pointers past the end, oversized
// labels and names, counts that lie, 64 KiB frames. Each gets a rejection or silence, never a
// crash, and never stalls the other clients of the server. Hostile DNS clients: pipelining past
// the message limit, never reading, asking over UDP for replies no datagram carries, bursts from
// one prefix under rate limiting; each is held to its limit and nothing it sent is lost.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/net/listen.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/served_cache.h"
#include "zolt/string.h"

namespace {

using ozntest::Bytes;

void fill(ozn::NameCache& cache) {
  ozntest::store(cache, {"example", {"192.0.2.1"}, {}, {"hello"}, {}});
  // A reply of about 64 KB, to fill the buffers of a client that never reads.
  ozntest::store(cache, {"bulk", {}, {}, std::vector<std::string>(250, std::string(250, 'b')), {}});
  // A TXT reply of 65,531 bytes (12 + 15 + 21 + 261 strings): past both datagram limits.
  std::vector<std::string> huge(260, std::string(250, 'h'));
  huge.emplace_back(222, 'h');
  ozntest::store(cache, {"huge", {}, {}, huge, {}});
}

// One server for the process with the default limits; its threads outlive every test, so the
// cache lives for ever too.
ozntest::ServedCache& server() {
  static ozntest::ServedCache& s = []() -> ozntest::ServedCache& {
    zolt::SetPrintlnSink([](std::string_view) {});
    return ozntest::serveForever(fill);
  }();
  return s;
}

// And one with rate limiting on and a write time limit of a second.
constexpr uint32_t kRate = 20;
ozntest::ServedCache& limitedServer() {
  static ozntest::ServedCache& s = []() -> ozntest::ServedCache& {
    server();
    ozn::DNSLimits limits;
    limits.rrlRate = kRate;
    limits.rrlSlip = 2;
    limits.tcpWriteTimeout = std::chrono::seconds(1);
    return ozntest::serveForever(fill, limits);
  }();
  return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    ozntest::append(out, p);
  return out;
}

Bytes typeClass(uint16_t type) {
  Bytes b;
  ozntest::put16(b, type);
  ozntest::put16(b, 1);
  return b;
}

const Bytes kGood = ozntest::query("example.qova.", 1, 1, 0x7777);

// The good query answers as it should: the server is alive and not stalled.
void expectGoodAnswer(const std::optional<Bytes>& raw, const char* via) {
  ASSERT_TRUE(raw) << "no answer to a good query over " << via;
  const auto p = ozntest::parseReply(*raw);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.id, 0x7777);
  EXPECT_EQ(ozntest::texts(p.answer), std::vector<std::string>{"example.qova. A 300 192.0.2.1"});
}

struct Hostile {
  std::string name;
  Bytes msg;
  int rcode;              // the rejection's rcode, or -1 for silence
  bool answered = false;  // decodes and is answered by the zone (rcode is then the zone's)
};

std::vector<Hostile> hostileCases() {
  const Bytes h1 = ozntest::header(0xBEEF, 0x0100, 1);
  Bytes label64 = {64};
  label64.insert(label64.end(), 64, 'a');
  label64.push_back(0);
  Bytes label63 = {63};
  label63.insert(label63.end(), 63, 'a');
  Bytes name256;  // four 63-byte labels and the root: 257 bytes
  for (int i = 0; i < 4; ++i)
    ozntest::append(name256, label63);
  name256.push_back(0);
  Bytes big = cat({h1, ozntest::wireName("example.qova."), typeClass(1)});
  big.resize(65535, 0xAB);  // trailing bytes after the question
  return {
      {"pointer to itself", cat({h1, Bytes{0xC0, 12}, typeClass(1)}), 1},
      {"two-label compression loop", cat({h1, Bytes{1, 'a', 0xC0, 12}, typeClass(1)}), 1},
      {"loop through a later name",
       cat({ozntest::header(0xBEEF, 0x0100, 1, 1), Bytes{0xC0, 18}, typeClass(1), Bytes{0xC0, 12},
            typeClass(1), Bytes{0, 0, 0, 0, 0, 0}}),
       1},
      {"pointer past the end", cat({h1, Bytes{0xC0, 0xFF}, typeClass(1)}), 1},
      {"pointer cut in half", cat({h1, Bytes{0xC0}}), 1},
      {"label of 64", cat({h1, label64, typeClass(1)}), 1},
      {"label length 255", cat({h1, Bytes{0xFF, 'a', 0}, typeClass(1)}), 1},
      {"name over 255", cat({h1, name256, typeClass(1)}), 1},
      {"label past the end", cat({h1, Bytes{60, 'a', 'b'}}), 1},
      {"QDCOUNT 65535", cat({ozntest::header(0xBEEF, 0x0100, 65535), Bytes(40, 0)}), 1},
      {"QDCOUNT 0 with a question",
       cat({ozntest::header(0xBEEF, 0x0100, 0), ozntest::wireName("example.qova."), typeClass(1)}),
       1},
      {"ANCOUNT 65535",
       cat({ozntest::header(0xBEEF, 0x0100, 1, 65535), ozntest::wireName("example.qova."),
            typeClass(1)}),
       1},
      {"ARCOUNT 2 that are not there",
       cat({ozntest::header(0xBEEF, 0x0100, 1, 0, 0, 2), ozntest::wireName("example.qova."),
            typeClass(1), Bytes{0, 0, 41}}),
       1},
      {"bare header claiming a question", ozntest::header(0xBEEF, 0x0100, 1), 1},
      {"response bit set", cat({ozntest::header(0xBEEF, 0x8000, 1), Bytes(20, 0xFF)}), -1},
      {"opcode 15", cat({ozntest::header(0xBEEF, 0x7800, 1), Bytes(5, 0)}), 4},
      {"eleven bytes", Bytes(11, 0), -1},
      {"all 0xFF, 64 KiB", Bytes(65535, 0xFF), -1},
      {"all zero, 64 KiB", Bytes(65535, 0), 1},
      {"64 KiB with a good question first", big, 0, true},
  };
}

TEST(HostileDNS, ListenerPathRejectsOrStaysSilent) {
  std::vector<uint8_t> out(65535);
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    const ozn::WireReply r = ozn::serveMessage(c.msg, server().cache, out).reply;
    if (c.rcode < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    const auto p = ozntest::parseReply(std::span<const uint8_t>(out.data(), *r));
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.qr());
    EXPECT_EQ(p.rcode(), c.rcode);
    EXPECT_EQ(p.id, c.msg.size() >= 2 ? (c.msg[0] << 8 | c.msg[1]) : 0);
    if (!c.answered) {
      EXPECT_TRUE(p.answer.empty());
      EXPECT_TRUE(p.authority.empty() || c.name == "bare header claiming a question");
    }
  }
}

TEST(HostileDNS, UDPRejectsOrStaysSilentAndGoesOn) {
  ASSERT_EQ(server().err, nullptr);
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    ozntest::UDPClient udp;
    // UDP carries at most a 65507-byte payload; the server reads the first 512 bytes anyway.
    Bytes msg = c.msg;
    if (msg.size() > 65507) msg.resize(65507);
    ASSERT_TRUE(udp.send(server().port, msg));
    if (c.rcode >= 0) {
      const auto got = udp.receive();
      ASSERT_TRUE(got) << "no rejection";
      const auto p = ozntest::parseReply(*got);
      ASSERT_TRUE(p.ok);
      // A long datagram is cut to 512 bytes before it is read, which changes none of these.
      EXPECT_EQ(p.rcode(), c.rcode);
    }
    ASSERT_TRUE(udp.send(server().port, kGood));
    // A silent case leaves nothing queued, so the next datagram is the good answer.
    expectGoodAnswer(udp.receive(), "UDP");
  }
}

TEST(HostileDNS, TCPRejectsOrStaysSilentWithoutStallingOthers) {
  ASSERT_EQ(server().err, nullptr);
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    ozntest::TCPClient bad(server().port);
    ASSERT_TRUE(bad.connected());
    ASSERT_TRUE(bad.send(c.msg));
    // Another client, meanwhile, is served.
    ozntest::TCPClient other(server().port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send(kGood));
    expectGoodAnswer(other.receive(), "another TCP connection");
    if (c.rcode >= 0) {
      const auto got = bad.receive();
      ASSERT_TRUE(got) << "no rejection";
      const auto p = ozntest::parseReply(*got);
      ASSERT_TRUE(p.ok);
      EXPECT_EQ(p.rcode(), c.rcode);
    }
    // The hostile connection itself goes on with the next message.
    ASSERT_TRUE(bad.send(kGood));
    expectGoodAnswer(bad.receive(), "the same TCP connection");
  }
}

TEST(HostileDNS, StalledTCPFramesDoNotStallOthers) {
  ASSERT_EQ(server().err, nullptr);
  struct Case {
    std::string name;
    Bytes sent;  // raw bytes, framing included, then silence
  };
  Bytes partial = {0xFF, 0xFF};  // announces 65535 bytes, sends 100
  partial.resize(102, 0);
  const std::vector<Case> cases = {
      {"announces 64 KiB, sends 100 bytes", partial},
      {"half a length prefix", Bytes{0x01}},
      {"length prefix only", Bytes{0x00, 0x20}},
      {"nothing at all", Bytes{}},
  };
  std::vector<std::unique_ptr<ozntest::TCPClient>> stalled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stalled.push_back(std::make_unique<ozntest::TCPClient>(server().port));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->sendRaw(c.sent));
  }
  // While every stalled connection waits, new clients on both transports are answered.
  for (int i = 0; i < 5; ++i) {
    ozntest::TCPClient other(server().port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send(kGood));
    expectGoodAnswer(other.receive(), "TCP");
    ozntest::UDPClient udp;
    ASSERT_TRUE(udp.send(server().port, kGood));
    expectGoodAnswer(udp.receive(), "UDP");
  }
  // The first-message time limit closes them all, without an answer.
  for (size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(stalled[i]->closedByPeer(10000));
  }
}

// Clients that send queries for a large answer and never read: the replies pile up in their
// buffers, and the server's writes to them wait, without holding up anyone else.
TEST(HostileDNS, ClientsThatNeverReadDoNotStallOthers) {
  ASSERT_EQ(server().err, nullptr);
  const unsigned slowCount = 2 * ozn::cpusAvailable() + 2;
  std::vector<ozntest::Fd> slow;
  const Bytes q = ozntest::query("bulk.qova.", 16);
  Bytes framed = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  ozntest::append(framed, q);
  Bytes many;
  for (int i = 0; i < 120; ++i)
    ozntest::append(many, framed);
  for (unsigned i = 0; i < slowCount; ++i) {
    ozntest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;  // set before connecting, so the window stays small
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in a = ozntest::loopback(server().port);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // 120 queries of 64 KB answers: far more than the socket buffers hold.
    ASSERT_EQ(::send(fd.get(), many.data(), many.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(many.size()));
    slow.push_back(std::move(fd));
  }
  for (int i = 0; i < 5; ++i) {
    ozntest::TCPClient other(server().port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send(kGood));
    expectGoodAnswer(other.receive(), "TCP beside clients that never read");
    ozntest::UDPClient udp;
    ASSERT_TRUE(udp.send(server().port, kGood));
    expectGoodAnswer(udp.receive(), "UDP beside clients that never read");
  }
}

// Header 12, question 15, record head 21, 250 strings of 1 + 250.
constexpr size_t kBulkReply = 12 + 15 + 21 + 250 * 251;

Bytes framed(const Bytes& q) {
  Bytes f = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  ozntest::append(f, q);
  return f;
}

// A connection with a small receive buffer (set before connecting, so the window stays small)
// that has sent count queries for name in one write.
ozntest::Fd pipelined(uint16_t port, const std::string& name, int count) {
  ozntest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in a = ozntest::loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return fd;
  Bytes many;
  for (int i = 0; i < count; ++i)
    ozntest::append(many, framed(ozntest::query(name, 16, 1, static_cast<uint16_t>(i + 1))));
  const ssize_t n = ::send(fd.get(), many.data(), many.size(), MSG_NOSIGNAL);
  EXPECT_EQ(n, static_cast<ssize_t>(many.size()));
  return fd;
}

// True once the peer has reset the connection, seen without reading anything.
bool resetWithin(int fd, int timeoutMs) {
  pollfd p{fd, 0, 0};  // POLLERR and POLLHUP are always reported
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLERR | POLLHUP));
}

// 200 queries in one write, read after a pause as a slower client would: exactly 128 replies,
// each whole, then the end of the stream and not a reset. The 129th is never answered.
TEST(HostileDNS, PipelinedPastTheMessageLimitGetsEveryReplyThenAnOrderlyClose) {
  ASSERT_EQ(server().err, nullptr);
  for (const std::string name : {"example.qova.", "bulk.qova."}) {
    SCOPED_TRACE(name);
    const ozntest::Fd fd = pipelined(server().port, name, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Bytes got;
    ssize_t last = 0;
    int err = 0;
    while (ozntest::readable(fd.get(), 10000)) {
      uint8_t buf[65536];
      last = ::recv(fd.get(), buf, sizeof buf, 0);
      if (last <= 0) {
        err = last < 0 ? errno : 0;
        break;
      }
      got.insert(got.end(), buf, buf + last);
    }
    EXPECT_EQ(last, 0) << "not an orderly close: " << std::strerror(err);
    std::vector<uint16_t> ids;
    for (size_t at = 0; at + 2 <= got.size();) {
      const size_t len = static_cast<size_t>(got[at] << 8 | got[at + 1]);
      ASSERT_LE(at + 2 + len, got.size()) << "a reply cut short";
      const auto p = ozntest::parseReply(std::span<const uint8_t>(got.data() + at + 2, len));
      ASSERT_TRUE(p.ok);
      ids.push_back(p.id);
      at += 2 + len;
    }
    ASSERT_EQ(ids.size(), 128u);
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(ids[i], i + 1);
  }
}

// Clients that never read get a second of no progress and are reset; clients beside them are
// served, and one that reads slowly (well within the limit each time) gets every byte.
TEST(HostileDNS, ClientsThatNeverReadAreResetByTheWriteLimit) {
  ASSERT_EQ(limitedServer().err, nullptr);
  const uint16_t port = limitedServer().port;
  std::vector<ozntest::Fd> stuck;
  for (int i = 0; i < 4; ++i)
    stuck.push_back(pipelined(port, "bulk.qova.", 120));
  const ozntest::Fd slow = pipelined(port, "bulk.qova.", 3);
  // The slow reader takes 2 KB every 250 ms for 3 s, three times the limit.
  size_t slowBytes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    uint8_t buf[2048];
    ASSERT_TRUE(ozntest::readable(slow.get(), 5000));
    const ssize_t n = ::recv(slow.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the slow reader was cut off";
    slowBytes += static_cast<size_t>(n);
    ozntest::TCPClient other(port);
    ASSERT_TRUE(other.send(kGood));
    expectGoodAnswer(other.receive(), "TCP beside clients that never read");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (size_t i = 0; i < stuck.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(resetWithin(stuck[i].get(), 10000));
  }
  // The rest of the slow reader's three replies, then nothing more.
  const size_t reply = 2 + kBulkReply;
  while (slowBytes < 3 * reply && ozntest::readable(slow.get(), 5000)) {
    uint8_t buf[65536];
    const ssize_t n = ::recv(slow.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    slowBytes += static_cast<size_t>(n);
  }
  EXPECT_EQ(slowBytes, 3 * reply);
}

// A reply past the datagram limit comes over UDP as its header with TC=1 and the question; over
// TCP it comes whole. One of 62 KB still fits a datagram and comes whole.
TEST(HostileDNS, ReplyTooLargeForADatagramIsTruncatedOverUDPOnly) {
  ASSERT_EQ(server().err, nullptr);
  struct Case {
    std::string name;
    size_t size;
    bool tc;
  };
  const std::vector<Case> cases = {
      {"bulk.qova.", kBulkReply, false},
      {"huge.qova.", 65531, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes q = ozntest::query(c.name, 16, 1, 0x3131);
    ozntest::UDPClient udp;
    ASSERT_TRUE(udp.send(server().port, q));
    const auto got = udp.receive();
    ASSERT_TRUE(got);
    const auto p = ozntest::parseReply(*got);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.id, 0x3131);
    EXPECT_EQ(p.tc(), c.tc);
    EXPECT_TRUE(p.aa());
    EXPECT_EQ(p.question, c.name + " TXT 1");
    if (c.tc) {
      EXPECT_TRUE(p.answer.empty());
      EXPECT_EQ(got->size(), q.size());
    } else {
      EXPECT_EQ(got->size(), c.size);
    }
    ozntest::TCPClient tcp(server().port);
    ASSERT_TRUE(tcp.send(q));
    const auto whole = tcp.receive();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), c.size);
    EXPECT_FALSE(ozntest::parseReply(*whole).tc());
  }
}

// A burst from 127.0.0.2 past the rate: a bucket's worth of whole replies, every second limited
// one as TC=1 with no records, the rest dropped; 127.1.0.1 is not held back by it, and TCP from
// the limited prefix is never limited.
TEST(HostileDNS, BurstFromOnePrefixIsRateLimited) {
  ASSERT_EQ(limitedServer().err, nullptr);
  const uint16_t port = limitedServer().port;
  auto burst = [&](const char* source, int count) {
    ozntest::UDPClient udp(source);
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(udp.send(port, ozntest::query("example.qova.", 1, 1, static_cast<uint16_t>(i))));
    int full = 0, tc = 0;
    while (const auto got = udp.receive(1000)) {
      const auto p = ozntest::parseReply(*got);
      EXPECT_TRUE(p.ok);
      if (p.tc()) {
        EXPECT_TRUE(p.answer.empty());
        EXPECT_EQ(p.question, "example.qova. A 1");
        ++tc;
      } else {
        EXPECT_EQ(p.answer.size(), 1u);
        ++full;
      }
    }
    return std::pair{full, tc};
  };
  const auto [full, tc] = burst("127.0.0.2", 200);
  // Refills while the burst goes out may add one or two.
  EXPECT_GE(full, static_cast<int>(kRate));
  EXPECT_LE(full, static_cast<int>(kRate) + 2);
  EXPECT_EQ(tc, (200 - full) / 2);
  // Half a bucket: a whole one's last token may go to no one when two workers' clock readings
  // cross.
  const auto [otherFull, otherTc] = burst("127.1.0.1", static_cast<int>(kRate / 2));
  EXPECT_EQ(otherFull, static_cast<int>(kRate / 2));
  EXPECT_EQ(otherTc, 0);
  for (int i = 0; i < 3 * static_cast<int>(kRate); ++i) {
    ozntest::TCPClient tcp(port);
    ASSERT_TRUE(tcp.send(kGood));
    expectGoodAnswer(tcp.receive(), "TCP from the limited prefix");
  }
}

}  // namespace
