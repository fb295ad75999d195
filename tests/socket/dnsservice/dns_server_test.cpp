/*
 * Runs a real DNS server on loopback and checks its replies over UDP and TCP, its printed lines
 * and its bind errors. Most tests share the one server that server() starts on first use. Its
 * cache is filled by a callback, and printed() is set up before it so that the start-up lines are
 * captured. Each of those tests first asserts that the shared server started, then sends raw
 * queries and compares parsed replies. Two tests call startDNSServer themselves, to provoke bind
 * failures, and the last one checks only the CPU count.
 */
#include "cmd/ozn/dnsservice/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/net/listen.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/line_capture.h"
#include "tests/support/served_cache.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace {

using ozntest::Bytes;
using Lines = std::vector<std::string>;

// Lines printed by the serving tasks; the sink and clock are set once, before any server thread,
// and the capture lives as long as they do.
ozntest::LineCapture& printed() {
  static ozntest::LineCapture* p = [] {
    // The clock is fixed so that a test can build the exact time stamp of a printed line from
    // zolt::LocalTimeOfDay().
    zolt::SetClock([] { return ozntest::kTestClock; });
    return &ozntest::forever<ozntest::LineCapture>();
  }();
  return *p;
}

// One server for the whole test process, on a free loopback port, over a filled cache.
ozntest::ServedCache& server() {
  // The initializer of a function static runs once, so whichever test comes first starts the
  // server and the later ones reuse it. A failed start is kept in err, which is why the tests
  // assert on that before sending anything.
  static ozntest::ServedCache& s = []() -> ozntest::ServedCache& {
    // Must come before serveForever: the listening lines are printed during start-up and would
    // otherwise miss the capture.
    printed();
    return ozntest::serveForever([](ozn::NameCache& cache) {
      ozntest::fillTestCache(cache);
      std::vector<std::string> many;
      for (int i = 0; i < 5000; ++i)
        many.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
      ozntest::store(cache, {"huge", many, {}, {}, {}});
      // One TXT record whose reply is exactly 65535 bytes (header 12, question 16, record head
      // 22, 255 strings of 255 bytes and one of 204), and a name one byte longer in total.
      std::vector<std::string> exact(255, std::string(255, 'e'));
      // Each string costs one length byte more than its text: 255 * 256 + 205 = 65485, and with
      // the 50 bytes of header, question and record head that makes 65535.
      exact.push_back(std::string(204, 'e'));
      std::vector<std::string> over = exact;
      over.back().push_back('o');
      ozntest::store(cache, {"exact", {}, {}, exact, {}});
      // The label has five letters like "exact", so the question and record head keep their size
      // and the added 'o' alone takes the reply to 65536 bytes.
      ozntest::store(cache, {"overs", {}, {}, over, {}});
    });
  }();
  return s;
}

// Asks over a fresh socket, so a late reply to an earlier question cannot be taken for this one. A
// missing reply is recorded as a failure without stopping the test, and the caller gets a default
// Parsed.
ozntest::Parsed udpAsk(const Bytes& q) {
  ozntest::UDPClient c;
  EXPECT_TRUE(c.send(server().port, q));
  const auto r = c.receive();
  EXPECT_TRUE(r.has_value()) << "no UDP reply";
  return r ? ozntest::parseReply(*r) : ozntest::Parsed{};
}

// One question and the reply expected for it. The type and rcode are the plain wire numbers, and
// answer is compared in order with duplicates counted.
struct WireCase {
  std::string name;
  std::string qname;
  uint16_t type;
  int rcode;
  Lines answer;
};

// Shared by the UDP and TCP tests, so both transports must give the same answers. The cases pin
// down that a repeated address is answered twice, that an IPv4-mapped AAAA keeps its form, that an
// NS may be the root, and that a PTR target keeps its letter case.
const std::vector<WireCase>& wireCases() {
  static const std::vector<WireCase> cases = {
      {"A",
       "example.qova.",
       1,
       0,
       {"example.qova. A 300 192.0.2.1", "example.qova. A 300 192.0.2.1"}},
      {"AAAA",
       "example.qova.",
       28,
       0,
       {"example.qova. AAAA 300 2001:db8::1", "example.qova. AAAA 300 ::ffff:192.0.2.1"}},
      {"NS",
       "example.qova.",
       2,
       0,
       {"example.qova. NS 300 ns1.example.com.", "example.qova. NS 300 ns2.example.com.",
        "example.qova. NS 300 ."}},
      {"TXT", "example.qova.", 16, 0, {"example.qova. TXT 300 \"hello\" \"world\""}},
      {"PTR",
       "5.113.0.203.in-addr.arpa.",
       12,
       0,
       {"5.113.0.203.in-addr.arpa. PTR 300 Mixed.qova."}},
      {"apex SOA", "qova.", 6, 0, {ozntest::kSoaLine}},
      {"NXDOMAIN", "nope.qova.", 1, 3, {}},
      {"REFUSED", "example.com.", 1, 5, {}},
  };
  return cases;
}

TEST(DNSServer, StartsAndPrintsListeningLines) {
  ASSERT_EQ(server().err, nullptr) << zolt::ErrorText(server().err);
  const std::string t = zolt::LocalTimeOfDay();
  const Lines lines = printed().lines();
  for (const char* proto : {"UDP", "TCP"}) {
    const std::string want =
        "[" + t + "] DNS server listening on " + server().address + " (" + proto + ")\n";
    // Searches for the whole line anywhere in the capture, because other tests in the same process
    // may have printed lines too.
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

TEST(DNSServer, AnswersOverUDP) {
  ASSERT_EQ(server().err, nullptr);
  uint16_t id = 100;
  for (const auto& c : wireCases()) {
    SCOPED_TRACE(c.name);
    // The id is raised before use, so the first query carries 101 and a reply to another question
    // would fail the id check.
    const auto p = udpAsk(ozntest::query(c.qname, c.type, 1, ++id));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.id, id);
    EXPECT_TRUE(p.qr());
    // The authoritative bit is expected in every case, the NXDOMAIN and REFUSED ones included.
    EXPECT_TRUE(p.aa());
    EXPECT_EQ(p.rcode(), c.rcode);
    EXPECT_EQ(ozntest::texts(p.answer), c.answer);
  }
}

TEST(DNSServer, AnswersOverTCPOnOneConnection) {
  ASSERT_EQ(server().err, nullptr);
  // Opened once outside the loop, so each reply must leave the connection usable for the next
  // question.
  ozntest::TCPClient tcp(server().port);
  ASSERT_TRUE(tcp.connected());
  uint16_t id = 200;
  for (const auto& c : wireCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tcp.send(ozntest::query(c.qname, c.type, 1, ++id)));
    const auto r = tcp.receive();
    ASSERT_TRUE(r.has_value());
    const auto p = ozntest::parseReply(*r);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.rcode(), c.rcode);
    EXPECT_EQ(ozntest::texts(p.answer), c.answer);
  }
}

// Returns what the command writes to standard output, read until end of file, or an empty string
// if popen fails. The exit status is not looked at, so a command that cannot run shows up as an
// output mismatch.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(DNSServer, DigOverUDPAndTCP) {
  ASSERT_EQ(server().err, nullptr);
  for (const char* transport : {"+notcp", "+tcp"}) {
    SCOPED_TRACE(transport);
    // Two tries of three seconds end well within the 20 second timeout, which only stops a dig
    // that hangs.
    const std::string base = "timeout 20 dig +short +time=3 +tries=2 " + std::string(transport) +
                             " @127.0.0.1 -p " + std::to_string(server().port) + " ";
    EXPECT_EQ(run(base + "example.qova A"), "192.0.2.1\n192.0.2.1\n");
    EXPECT_EQ(run(base + "example.qova AAAA"), "2001:db8::1\n::ffff:192.0.2.1\n");
    EXPECT_EQ(run(base + "example.qova TXT"), "\"hello\" \"world\"\n");
    EXPECT_EQ(run(base + "-x 203.0.113.5"), "Mixed.qova.\n");
  }
}

TEST(DNSServer, UDPShortDatagramDroppedAndLongOneCut) {
  ASSERT_EQ(server().err, nullptr);
  ozntest::UDPClient c;
  // The 11-byte datagram gets no reply: the first reply that arrives is the next query's.
  ASSERT_TRUE(c.send(server().port, Bytes(11, 0)));
  ASSERT_TRUE(c.send(server().port, ozntest::query("qova.", 6, 1, 0x0BB1)));
  // The id tells the two datagrams apart: a reply to the short one, which is one byte under the
  // 12-byte DNS header, would arrive first and fail the check.
  auto r = c.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(ozntest::parseReply(*r).id, 0x0BB1);

  // An OPT record padded past 512 bytes: cut at 512, the record no longer decodes (FORMERR,
  // question kept); whole, it would be answered.
  Bytes q = ozntest::header(0x0BB2, 0, 1, 0, 0, 1);
  ozntest::append(q, ozntest::wireName("qova."));
  ozntest::put16(q, 6);
  ozntest::put16(q, 1);
  // The record is built by hand: root owner name, type 41 (OPT), payload size 4096 in the class
  // field, zero in the TTL field, then the data length.
  Bytes opt = {0};
  ozntest::put16(opt, 41);
  ozntest::put16(opt, 4096);
  ozntest::put32(opt, 0);
  // The query is 22 bytes of header and question plus 11 of record head and 560 of data, 593 in
  // all. Cut at 512, only 479 data bytes are left against the 560 announced here.
  ozntest::put16(opt, 560);
  opt.resize(opt.size() + 560, 0);
  ozntest::append(q, opt);
  ASSERT_GT(q.size(), 512u);
  ASSERT_TRUE(c.send(server().port, q));
  r = c.receive();
  ASSERT_TRUE(r);
  const auto p = ozntest::parseReply(*r);
  EXPECT_EQ(p.id, 0x0BB2);
  EXPECT_EQ(p.rcode(), 1);
  EXPECT_FALSE(p.aa());
  EXPECT_EQ(p.question, "qova. SOA 1");
}

TEST(DNSServer, UDPReplyOver512SentWhole) {
  ASSERT_EQ(server().err, nullptr);
  ozntest::UDPClient c;
  ASSERT_TRUE(c.send(server().port, ozntest::query("big.qova.", 1, 1, 0x0CC1)));
  const auto r = c.receive();
  ASSERT_TRUE(r);
  // Forty A records take at least 640 bytes even with compressed owner names, so a reply kept
  // within 512 could not hold them all.
  EXPECT_GT(r->size(), 512u);
  const auto p = ozntest::parseReply(*r);
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.tc());
  EXPECT_EQ(p.answer.size(), 40u);
}

TEST(DNSServer, TCPSkipsShortAndUnsendableMessagesAndGoesOn) {
  ASSERT_EQ(server().err, nullptr);
  ozntest::TCPClient tcp(server().port);
  ASSERT_TRUE(tcp.connected());
  ASSERT_TRUE(tcp.send(Bytes(5, 0)));  // under a header: no reply
  ASSERT_TRUE(tcp.send(Bytes{}));      // empty message: no reply
  // 5000 A records do not fit 65535 bytes: not sent, the connection goes on.
  ASSERT_TRUE(tcp.send(ozntest::query("huge.qova.", 1, 1, 0x0DD1)));
  ASSERT_TRUE(tcp.send(ozntest::query("qova.", 6, 1, 0x0DD2)));
  // Replies carry no mark for skipped messages, so the proof is that the first one to arrive
  // belongs to the fourth message sent.
  const auto r = tcp.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(ozntest::parseReply(*r).id, 0x0DD2);
}

TEST(DNSServer, TCPLargestReplyIs65535Bytes) {
  ASSERT_EQ(server().err, nullptr);
  ozntest::TCPClient tcp(server().port);
  ASSERT_TRUE(tcp.connected());
  ASSERT_TRUE(tcp.send(ozntest::query("exact.qova.", 16, 1, 0x0FF1)));
  auto r = tcp.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 65535u);
  const auto p = ozntest::parseReply(*r);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.id, 0x0FF1);
  ASSERT_EQ(p.answer.size(), 1u);
  // One byte more cannot be framed: no reply, and the connection serves the next message.
  ASSERT_TRUE(tcp.send(ozntest::query("overs.qova.", 16, 1, 0x0FF2)));
  ASSERT_TRUE(tcp.send(ozntest::query("qova.", 6, 1, 0x0FF3)));
  r = tcp.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(ozntest::parseReply(*r).id, 0x0FF3);
}

TEST(DNSServer, TCPClosesAfter128Messages) {
  ASSERT_EQ(server().err, nullptr);
  ozntest::TCPClient tcp(server().port);
  ASSERT_TRUE(tcp.connected());
  Bytes all;
  for (int i = 0; i < 129; ++i) {
    Bytes q = ozntest::query("qova.", 6, 1, static_cast<uint16_t>(i));
    // Writes the two-byte length, high byte first, that TCP framing needs; the 22-byte question
    // gets 0 and 22.
    ozntest::append(all, {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())});
    ozntest::append(all, q);
  }
  // All 129 messages go out together, so the last is already sent when the server reaches its
  // limit and needs no further write to a closing connection.
  ASSERT_TRUE(tcp.sendRaw(all));
  for (int i = 0; i < 128; ++i) {
    const auto r = tcp.receive();
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ(ozntest::parseReply(*r).id, i);
  }
  EXPECT_FALSE(tcp.receive());  // the 129th is never answered: the connection is closed
}

TEST(DNSServer, AnswersWhileTheCacheIsBeingWritten) {
  ASSERT_EQ(server().err, nullptr);
  // Stored before the writer starts, so that even the first query finds the name and rcode 0 can
  // be demanded throughout.
  ozntest::store(server().cache, {"churn", {"192.0.2.99"}, {}, {}, {}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Replaces the record again and again, as a sync pass would, for a bounded number of rounds.
    for (int i = 0; i < 20000 && !stop.load(); ++i)
      ozntest::store(server().cache, {"churn", {"192.0.2.99", "192.0.2.99"}, {}, {}, {}});
  });
  // Stops and joins the writer however the test leaves (an ASSERT returns early).
  struct Joiner {
    // Declared after the flag and the thread it refers to, so it is destroyed before them. Without
    // the join, an early return would destroy a running std::thread, which ends the process.
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, writer};
  ozntest::UDPClient udp;
  ozntest::TCPClient tcp(server().port);
  ASSERT_TRUE(tcp.connected());
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    // Odd rounds ask for the reverse name, so that lookups by address are also made while the
    // record is being replaced.
    const bool ptr = i % 2 == 1;
    const Bytes q =
        ptr ? ozntest::query("99.2.0.192.in-addr.arpa.", 12, 1, static_cast<uint16_t>(i))
            : ozntest::query("churn.qova.", 1, 1, static_cast<uint16_t>(i));
    ASSERT_TRUE(udp.send(server().port, q));
    const auto ru = udp.receive();
    ASSERT_TRUE(ru);
    ASSERT_TRUE(tcp.send(q));
    const auto rt = tcp.receive();
    ASSERT_TRUE(rt);
    for (const auto* r : {&*ru, &*rt}) {
      const auto p = ozntest::parseReply(*r);
      ASSERT_TRUE(p.ok);
      EXPECT_EQ(p.rcode(), 0);
      // The record seen is either the first or a later one, never a mix of the two.
      EXPECT_TRUE(p.answer.size() == 1 || p.answer.size() == 2) << p.answer.size();
    }
  }
}

TEST(DNSServer, UDPPortInUseIsABindErrorAndStartsNothing) {
  ASSERT_EQ(server().err, nullptr);
  const size_t before = printed().lines().size();
  // A local cache is enough here only because both calls are expected to fail before any thread
  // could read it.
  ozn::NameCache unused;
  const auto err = ozn::startDNSServer(server().address, unused);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "dns.bind: bind " + server().address + " failed: Address already in use");
  EXPECT_EQ(printed().lines().size(), before);

  const auto bad = ozn::startDNSServer("127.0.0.1:abc", unused);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Error(), "dns.bind: bind 127.0.0.1:abc failed: unknown port \"abc\"");
}

TEST(DNSServer, TCPPortInUsePrintsErrorWhileUDPServes) {
  // This test does not go through server(), so it sets up the sink and clock itself in case it
  // runs alone.
  printed();
  // Hold a TCP listener on a port whose UDP side is free.
  ozntest::Fd holder(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 lets the kernel choose; getsockname then reads back the port it gave.
  sockaddr_in a = ozntest::loopback(0);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  static ozn::NameCache& cache = ozntest::forever<ozn::NameCache>();  // outlives its threads
  const auto err = ozn::startDNSServer(address, cache);
  // The UDP bind decides the returned error. A TCP failure is only printed, so the call still
  // succeeds.
  ASSERT_EQ(err, nullptr) << zolt::ErrorText(err);
  const std::string t = "[" + zolt::LocalTimeOfDay() + "] ";
  // The capture is read once, right after the start, so all three lines must be printed before
  // startDNSServer returns.
  const Lines lines = printed().lines();
  const auto find = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(find(t + "DNS server listening on " + address + " (UDP)\n"));
  EXPECT_TRUE(find(t + "DNS server listening on " + address + " (TCP)\n"));
  EXPECT_TRUE(find(t + "DNS TCP error: listen tcp " + address + ": Address already in use\n"));

  ozntest::UDPClient c;
  ASSERT_TRUE(c.send(port, ozntest::query("qova.", 6, 1, 0x0EE1)));
  const auto r = c.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(ozntest::parseReply(*r).id, 0x0EE1);
}

TEST(DNSServer, ServingThreadsFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The expected number is the CPUs this process may run on, not those of the machine: limited to
  // 2 of 8, it must be 2.
  EXPECT_EQ(ozn::cpusAvailable(), static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
