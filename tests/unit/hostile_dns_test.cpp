// Hostile DNS messages at the listeners: compression loops, pointers past the end, oversized
// labels and names, counts that lie, 64 KiB frames. Each gets a rejection or silence, never a
// crash, and never stalls the other clients of the server.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/answer.h"
#include "cmd/ozn/netlisten.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/served_cache.h"
#include "zolt/string.h"

namespace {

using dnstest::Bytes;

// One server for the process; its threads outlive every test, so the cache lives for ever too.
ozntest::ServedCache& server() {
  static ozntest::ServedCache& s = []() -> ozntest::ServedCache& {
    zolt::SetPrintlnSink([](std::string_view) {});
    return ozntest::serveForever([](ozn::NameCache& cache) {
      dnstest::store(cache, {"example", {"192.0.2.1"}, {}, {"hello"}, {}});
      // A reply of about 64 KB, to fill the buffers of a client that never reads.
      dnstest::store(cache,
                     {"bulk", {}, {}, std::vector<std::string>(250, std::string(250, 'b')), {}});
    });
  }();
  return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    dnstest::append(out, p);
  return out;
}

Bytes typeClass(uint16_t type) {
  Bytes b;
  dnstest::put16(b, type);
  dnstest::put16(b, 1);
  return b;
}

const Bytes kGood = dnstest::query("example.qova.", 1, 1, 0x7777);

// The good query answers as it should: the server is alive and not stalled.
void expectGoodAnswer(const std::optional<Bytes>& raw, const char* via) {
  ASSERT_TRUE(raw) << "no answer to a good query over " << via;
  const auto p = dnstest::parseReply(*raw);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.id, 0x7777);
  EXPECT_EQ(dnstest::texts(p.answer), std::vector<std::string>{"example.qova. A 300 192.0.2.1"});
}

struct Hostile {
  std::string name;
  Bytes msg;
  int rcode;              // the rejection's rcode, or -1 for silence
  bool answered = false;  // decodes and is answered by the zone (rcode is then the zone's)
};

std::vector<Hostile> hostileCases() {
  const Bytes h1 = dnstest::header(0xBEEF, 0x0100, 1);
  Bytes label64 = {64};
  label64.insert(label64.end(), 64, 'a');
  label64.push_back(0);
  Bytes label63 = {63};
  label63.insert(label63.end(), 63, 'a');
  Bytes name256;  // four 63-byte labels and the root: 257 bytes
  for (int i = 0; i < 4; ++i)
    dnstest::append(name256, label63);
  name256.push_back(0);
  Bytes big = cat({h1, dnstest::wireName("example.qova."), typeClass(1)});
  big.resize(65535, 0xAB);  // trailing bytes after the question
  return {
      {"pointer to itself", cat({h1, Bytes{0xC0, 12}, typeClass(1)}), 1},
      {"two-label compression loop", cat({h1, Bytes{1, 'a', 0xC0, 12}, typeClass(1)}), 1},
      {"loop through a later name",
       cat({dnstest::header(0xBEEF, 0x0100, 1, 1), Bytes{0xC0, 18}, typeClass(1), Bytes{0xC0, 12},
            typeClass(1), Bytes{0, 0, 0, 0, 0, 0}}),
       1},
      {"pointer past the end", cat({h1, Bytes{0xC0, 0xFF}, typeClass(1)}), 1},
      {"pointer cut in half", cat({h1, Bytes{0xC0}}), 1},
      {"label of 64", cat({h1, label64, typeClass(1)}), 1},
      {"label length 255", cat({h1, Bytes{0xFF, 'a', 0}, typeClass(1)}), 1},
      {"name over 255", cat({h1, name256, typeClass(1)}), 1},
      {"label past the end", cat({h1, Bytes{60, 'a', 'b'}}), 1},
      {"QDCOUNT 65535", cat({dnstest::header(0xBEEF, 0x0100, 65535), Bytes(40, 0)}), 1},
      {"QDCOUNT 0 with a question",
       cat({dnstest::header(0xBEEF, 0x0100, 0), dnstest::wireName("example.qova."), typeClass(1)}),
       1},
      {"ANCOUNT 65535",
       cat({dnstest::header(0xBEEF, 0x0100, 1, 65535), dnstest::wireName("example.qova."),
            typeClass(1)}),
       1},
      {"ARCOUNT 2 that are not there",
       cat({dnstest::header(0xBEEF, 0x0100, 1, 0, 0, 2), dnstest::wireName("example.qova."),
            typeClass(1), Bytes{0, 0, 41}}),
       1},
      {"bare header claiming a question", dnstest::header(0xBEEF, 0x0100, 1), 1},
      {"response bit set", cat({dnstest::header(0xBEEF, 0x8000, 1), Bytes(20, 0xFF)}), -1},
      {"opcode 15", cat({dnstest::header(0xBEEF, 0x7800, 1), Bytes(5, 0)}), 4},
      {"eleven bytes", Bytes(11, 0), -1},
      {"all 0xFF, 64 KiB", Bytes(65535, 0xFF), -1},
      {"all zero, 64 KiB", Bytes(65535, 0), 1},
      {"64 KiB with a good question first", big, 0, true},
  };
}

TEST(HostileDns, ListenerPathRejectsOrStaysSilent) {
  std::vector<uint8_t> out(65535);
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    const ozn::WireReply r = ozn::serveMessage(c.msg, server().cache, out);
    if (c.rcode < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    const auto p = dnstest::parseReply(std::span<const uint8_t>(out.data(), *r));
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

TEST(HostileDns, UdpRejectsOrStaysSilentAndGoesOn) {
  ASSERT_EQ(server().err, nullptr);
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    dnstest::UdpClient udp;
    // UDP carries at most a 65507-byte payload; the server reads the first 512 bytes anyway.
    Bytes msg = c.msg;
    if (msg.size() > 65507) msg.resize(65507);
    ASSERT_TRUE(udp.send(server().port, msg));
    if (c.rcode >= 0) {
      const auto got = udp.receive();
      ASSERT_TRUE(got) << "no rejection";
      const auto p = dnstest::parseReply(*got);
      ASSERT_TRUE(p.ok);
      // A long datagram is cut to 512 bytes before it is read, which changes none of these.
      EXPECT_EQ(p.rcode(), c.rcode);
    }
    ASSERT_TRUE(udp.send(server().port, kGood));
    // A silent case leaves nothing queued, so the next datagram is the good answer.
    expectGoodAnswer(udp.receive(), "UDP");
  }
}

TEST(HostileDns, TcpRejectsOrStaysSilentWithoutStallingOthers) {
  ASSERT_EQ(server().err, nullptr);
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    dnstest::TcpClient bad(server().port);
    ASSERT_TRUE(bad.connected());
    ASSERT_TRUE(bad.send(c.msg));
    // Another client, meanwhile, is served.
    dnstest::TcpClient other(server().port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send(kGood));
    expectGoodAnswer(other.receive(), "another TCP connection");
    if (c.rcode >= 0) {
      const auto got = bad.receive();
      ASSERT_TRUE(got) << "no rejection";
      const auto p = dnstest::parseReply(*got);
      ASSERT_TRUE(p.ok);
      EXPECT_EQ(p.rcode(), c.rcode);
    }
    // The hostile connection itself goes on with the next message.
    ASSERT_TRUE(bad.send(kGood));
    expectGoodAnswer(bad.receive(), "the same TCP connection");
  }
}

TEST(HostileDns, StalledTcpFramesDoNotStallOthers) {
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
  std::vector<std::unique_ptr<dnstest::TcpClient>> stalled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stalled.push_back(std::make_unique<dnstest::TcpClient>(server().port));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->sendRaw(c.sent));
  }
  // While every stalled connection waits, new clients on both transports are answered.
  for (int i = 0; i < 5; ++i) {
    dnstest::TcpClient other(server().port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send(kGood));
    expectGoodAnswer(other.receive(), "TCP");
    dnstest::UdpClient udp;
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
TEST(HostileDns, ClientsThatNeverReadDoNotStallOthers) {
  ASSERT_EQ(server().err, nullptr);
  const unsigned slowCount = 2 * ozn::cpusAvailable() + 2;
  std::vector<dnstest::Fd> slow;
  const Bytes q = dnstest::query("bulk.qova.", 16);
  Bytes framed = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  dnstest::append(framed, q);
  Bytes many;
  for (int i = 0; i < 120; ++i)
    dnstest::append(many, framed);
  for (unsigned i = 0; i < slowCount; ++i) {
    dnstest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;  // set before connecting, so the window stays small
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in a = dnstest::loopback(server().port);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // 120 queries of 64 KB answers: far more than the socket buffers hold.
    ASSERT_EQ(::send(fd.get(), many.data(), many.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(many.size()));
    slow.push_back(std::move(fd));
  }
  for (int i = 0; i < 5; ++i) {
    dnstest::TcpClient other(server().port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send(kGood));
    expectGoodAnswer(other.receive(), "TCP beside clients that never read");
    dnstest::UdpClient udp;
    ASSERT_TRUE(udp.send(server().port, kGood));
    expectGoodAnswer(udp.receive(), "UDP beside clients that never read");
  }
}

}  // namespace
