// The dnstap sink against the real reader on the other side: Debian's fstrm_capture takes the
// stream on a Unix socket and writes it to a file, which is read back frame by frame (libfstrm's
// file reader), decoded field by field and shown by kdig -G. Also: no reader, a reader that
// stops reading, a reader that goes away and comes back, one that never answers, and many
// logging threads at once.
#include "cmd/ozn/dnstap/sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dns_wire.h"
#include "tests/support/dnstap_decode.h"

extern char** environ;

namespace {

using namespace ozn::dnstap;
using ozntest::Bytes;
namespace field = ozntest::field;
using namespace std::chrono_literals;

// Waits for cond, at most 10 s; a bound for a wait, not a measurement.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// True when a Unix socket at path is listening (/proc/net/unix: the accepting flag).
bool listening(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;)
      w.push_back(s);
    if (w.size() >= 8 && w[7] == path && w[3] == "00010000") return true;
  }
  return false;
}

char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// fstrm_capture reading the dnstap content type on socket and writing to file; ended (and
// waited for) when the object goes.
class Capture {
 public:
  Capture(const std::string& socket, const std::string& file, const std::string& log) {
    std::vector<std::string> args = {
        "fstrm_capture", "-t", std::string(kContentType), "-u", socket, "-w", file};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&pid_, "fstrm_capture", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    ready_ = pid_ > 0 && eventually([&] { return listening(socket); });
  }
  ~Capture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool ready() const { return ready_; }
  // Stops reading: the process is stopped (SIGSTOP) before this returns.
  bool pause() {
    ::kill(pid_, SIGSTOP);
    return eventually([&] { return processState(pid_) == 'T'; });
  }
  void resume() { ::kill(pid_, SIGCONT); }
  // Ends it as an operator would (SIGTERM), so that it closes its file; true when it exited.
  bool stop() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

Endpoint v4(const char* text, uint16_t port) {
  std::array<uint8_t, 4> a{};
  inet_pton(AF_INET, text, a.data());
  return endpointFrom(a, port);
}

Endpoint v6(const char* text, uint16_t port) {
  std::array<uint8_t, 16> a{};
  inet_pton(AF_INET6, text, a.data());
  return endpointFrom(a, port);
}

Bytes addressOf(const Endpoint& ep) {
  return Bytes(ep.address.begin(), ep.address.begin() + (ep.v6 ? 16 : 4));
}

// An authoritative answer with one A record for the question of query.
Bytes answerA(const std::string& name, uint16_t id, std::array<uint8_t, 4> a) {
  Bytes b = ozntest::header(id, ozntest::kFlagQR | ozntest::kFlagAA, 1, 1);
  ozntest::append(b, ozntest::wireName(name));
  ozntest::put16(b, 1);
  ozntest::put16(b, 1);
  ozntest::put16(b, 0xc00c);  // the question's name
  ozntest::put16(b, 1);
  ozntest::put16(b, 1);
  ozntest::put32(b, 300);
  ozntest::put16(b, 4);
  b.insert(b.end(), a.begin(), a.end());
  return b;
}

std::string hostName() {
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name.data();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class DnstapSink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/ozn-dnstap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/tap.sock";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string captureLog() const {
    std::ifstream in(path("capture.log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::unique_ptr<Capture> capture(const std::string& file) {
    auto c = std::make_unique<Capture>(socket_, path(file), path("capture.log"));
    EXPECT_TRUE(c->ready()) << "fstrm_capture (Debian fstrm-bin) did not listen on " << socket_
                            << ": " << captureLog();
    return c;
  }
  SinkOptions options() const {
    SinkOptions o;
    o.socketPath = socket_;
    o.version = "9.8.7";
    o.reconnectInterval = 20ms;
    o.handshakeTimeout = 2000ms;
    o.stopGrace = 2000ms;
    return o;
  }
  std::unique_ptr<Sink> open(const SinkOptions& o) {
    zolt::ErrorPtr err;
    auto s = Sink::open(o, err);
    EXPECT_TRUE(s) << zolt::ErrorText(err);
    return s;
  }
  // The data frames of a capture's file, each decoded; the content type checked.
  std::vector<ozntest::Dnstap> decoded(const std::string& file) {
    std::vector<ozntest::Dnstap> out;
    const auto frames = ozntest::readFrameFile(path(file));
    EXPECT_TRUE(frames) << path(file) << " is not a Frame Streams file";
    if (!frames) return out;
    EXPECT_EQ(frames->contentType, kContentType);
    for (const Bytes& f : frames->frames) {
      auto d = ozntest::parseDnstap(f);
      EXPECT_TRUE(d) << "a frame that is not a Dnstap message";
      if (d) out.push_back(*d);
    }
    return out;
  }

  std::string dir_;
  std::string socket_;
};

struct Exchange {
  std::string name;
  Endpoint client;
  Endpoint server;
  Transport transport;
  uint64_t family;
  uint64_t protocol;
};

const std::vector<Exchange>& exchanges() {
  static const std::vector<Exchange> list = {
      {"IPv4 UDP", v4("192.0.2.10", 40001), v4("198.51.100.53", 53), Transport::UDP, ozntest::kInet,
       ozntest::kUDP},
      {"IPv4 TCP", v4("192.0.2.11", 40002), v4("198.51.100.53", 53), Transport::TCP, ozntest::kInet,
       ozntest::kTCP},
      {"IPv6 UDP", v6("2001:db8::10", 40003), v6("2001:db8::53", 53), Transport::UDP,
       ozntest::kInet6, ozntest::kUDP},
      {"IPv6 TCP", v6("2001:db8::11", 40004), v6("2001:db8::53", 5353), Transport::TCP,
       ozntest::kInet6, ozntest::kTCP},
  };
  return list;
}

TEST_F(DnstapSink, EveryFieldReachesTheReader) {
  auto reader = capture("all.tap");
  ASSERT_TRUE(reader->ready());
  auto sink = open(options());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));

  struct Sent {
    const Exchange* x;
    Bytes query;
    Bytes response;
    timespec received;
    timespec sent;
  };
  std::vector<Sent> sent;
  uint16_t id = 100;
  for (const Exchange& x : exchanges()) {
    Sent s{&x, ozntest::query("host" + std::to_string(id) + ".qova.", 1, 1, id), {}, {}, {}};
    s.response = answerA("host" + std::to_string(id) + ".qova.", id, {192, 0, 2, uint8_t(id)});
    s.received = {1700000000 + id, 1000 + id};
    s.sent = {1700000000 + id, 900000000 + id};
    sink->logQuery(x.client, x.server, x.transport, s.query, s.received);
    sink->logResponse(x.client, x.server, x.transport, s.response, s.received, s.sent);
    sent.push_back(s);
    ++id;
  }
  ASSERT_TRUE(eventually([&] { return sink->stats().written == 2 * sent.size(); }));
  sink.reset();  // the stream ends with STOP and the reader's FINISH
  ASSERT_TRUE(reader->stop());

  const auto got = decoded("all.tap");
  ASSERT_EQ(got.size(), 2 * sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    SCOPED_TRACE(s.x->name);
    for (int k = 0; k < 2; ++k) {
      const bool response = k == 1;
      SCOPED_TRACE(response ? "response" : "query");
      const auto& d = got[2 * i + k];
      EXPECT_EQ(d.top.text(field::kIdentity), hostName());
      EXPECT_EQ(d.top.text(field::kVersion), "ozn 9.8.7");
      EXPECT_EQ(d.top.number(field::kType), 1u);
      const auto& m = d.message;
      EXPECT_EQ(m.number(field::kMsgType), response ? ozntest::kAuthResponse : ozntest::kAuthQuery);
      EXPECT_EQ(m.number(field::kFamily), s.x->family);
      EXPECT_EQ(m.number(field::kProtocol), s.x->protocol);
      EXPECT_EQ(m.data(field::kQueryAddress), addressOf(s.x->client));
      EXPECT_EQ(m.data(field::kResponseAddress), addressOf(s.x->server));
      EXPECT_EQ(m.number(field::kQueryPort), s.x->client.port);
      EXPECT_EQ(m.number(field::kResponsePort), s.x->server.port);
      EXPECT_EQ(m.number(field::kQueryTimeSec), uint64_t(s.received.tv_sec));
      EXPECT_EQ(m.number(field::kQueryTimeNsec), uint64_t(s.received.tv_nsec));
      if (response) {
        EXPECT_EQ(m.number(field::kResponseTimeSec), uint64_t(s.sent.tv_sec));
        EXPECT_EQ(m.number(field::kResponseTimeNsec), uint64_t(s.sent.tv_nsec));
        EXPECT_EQ(m.data(field::kResponseMessage), s.response);
        EXPECT_FALSE(m.has(field::kQueryMessage));
      } else {
        EXPECT_EQ(m.data(field::kQueryMessage), s.query);
        EXPECT_FALSE(m.has(field::kResponseMessage));
        EXPECT_FALSE(m.has(field::kResponseTimeSec));
      }
    }
  }
}

// kdig reads the captured file as any dnstap consumer would: the questions, the answers and
// the transports are there.
TEST_F(DnstapSink, KdigShowsTheCapturedMessages) {
  auto reader = capture("kdig.tap");
  ASSERT_TRUE(reader->ready());
  auto sink = open(options());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  const timespec now = wallClock();
  const Exchange& udp4 = exchanges()[0];
  const Exchange& tcp6 = exchanges()[3];
  sink->logQuery(udp4.client, udp4.server, udp4.transport, ozntest::query("alpha.qova.", 1, 1, 7),
                 now);
  sink->logResponse(udp4.client, udp4.server, udp4.transport,
                    answerA("alpha.qova.", 7, {192, 0, 2, 77}), now, now);
  sink->logQuery(tcp6.client, tcp6.server, tcp6.transport, ozntest::query("beta.qova.", 1, 1, 8),
                 now);
  sink->logResponse(tcp6.client, tcp6.server, tcp6.transport,
                    answerA("beta.qova.", 8, {192, 0, 2, 88}), now, now);
  sink.reset();
  ASSERT_TRUE(reader->stop());
  // +qr: the queries too, each as received from its client; the responses as sent to it.
  const std::string out = run("kdig -G " + path("kdig.tap") + " +qr 2>&1");
  SCOPED_TRACE(out);
  for (const char* want :
       {"alpha.qova.", "192.0.2.77", "beta.qova.", "192.0.2.88", "From 192.0.2.10@40001(UDP)",
        "To 192.0.2.10@40001(UDP)", "From 2001:db8::11@40004(TCP)", "To 2001:db8::11@40004(TCP)"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(";; Received "), 2u);
  EXPECT_EQ(count(";; Sent "), 2u);
}

// The least queue the options allow still takes the largest TCP message whole.
TEST_F(DnstapSink, TheLargestMessageFitsTheLeastQueue) {
  auto reader = capture("large.tap");
  ASSERT_TRUE(reader->ready());
  SinkOptions o = options();
  o.queueBytes = 1;
  auto sink = open(o);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  Bytes response = answerA("large.qova.", 9, {192, 0, 2, 9});
  response.resize(65535, 0x5a);
  const Exchange& x = exchanges()[3];
  const timespec now = wallClock();
  sink->logResponse(x.client, x.server, x.transport, response, now, now);
  ASSERT_TRUE(eventually([&] { return sink->stats().written == 1; }));
  EXPECT_EQ(sink->dropped(), 0u);
  sink.reset();
  ASSERT_TRUE(reader->stop());
  const auto got = decoded("large.tap");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.data(field::kResponseMessage), response);
}

TEST_F(DnstapSink, NoReaderDropsAndCountsEveryMessage) {
  auto sink = open(options());
  ASSERT_TRUE(sink);
  const Bytes q = ozntest::query("gamma.qova.", 1);
  for (int i = 0; i < 100; ++i)
    sink->logQuery(exchanges()[0].client, exchanges()[0].server, Transport::UDP, q, wallClock());
  const SinkStats s = sink->stats();
  EXPECT_EQ(s.dropped, 100u);
  EXPECT_EQ(sink->dropped(), 100u);
  EXPECT_EQ(s.written, 0u);
  EXPECT_EQ(s.connections, 0u);
  EXPECT_FALSE(s.connected);
}

// A reader that stops reading: the socket's buffer and then the queue fill, the rest is dropped
// and counted, and every message counted as written is in the file once the reader goes on.
TEST_F(DnstapSink, AReaderThatStopsReadingOverflowsTheQueue) {
  auto reader = capture("slow.tap");
  ASSERT_TRUE(reader->ready());
  SinkOptions o = options();
  o.queueBytes = 64 << 10;
  auto sink = open(o);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  ASSERT_TRUE(reader->pause());
  constexpr uint64_t kMessages = 20000;
  Bytes q = ozntest::query("delta.qova.", 1);
  q.resize(500, 0);
  for (uint64_t i = 0; i < kMessages; ++i)
    sink->logQuery(exchanges()[2].client, exchanges()[2].server, Transport::UDP, q, wallClock());
  EXPECT_GT(sink->stats().dropped, 0u);
  reader->resume();
  ASSERT_TRUE(eventually([&] {
    const SinkStats s = sink->stats();
    return s.written + s.dropped == kMessages;
  }));
  const SinkStats s = sink->stats();
  EXPECT_GT(s.written, 0u);
  EXPECT_EQ(s.connections, 1u);
  sink.reset();
  ASSERT_TRUE(reader->stop());
  EXPECT_EQ(decoded("slow.tap").size(), s.written);
}

// unsent() is what a stop waits on: true while a message logged is queued or being written to a
// connected reader, false once the reader has them all; never true without a reader.
TEST_F(DnstapSink, UnsentUntilTheReaderHasEveryMessage) {
  const Bytes q = ozntest::query("kappa.qova.", 1);
  {
    auto alone = open(options());
    ASSERT_TRUE(alone);
    alone->logQuery(exchanges()[0].client, exchanges()[0].server, Transport::UDP, q, wallClock());
    EXPECT_FALSE(alone->unsent());
  }
  auto reader = capture("unsent.tap");
  ASSERT_TRUE(reader->ready());
  auto sink = open(options());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  EXPECT_FALSE(sink->unsent());
  // More than the socket's buffer and the least queue hold together, the reader stopped: some
  // stays queued or in the batch being written until it reads again.
  ASSERT_TRUE(reader->pause());
  constexpr uint64_t kMessages = 200;
  Bytes big = q;
  big.resize(4096, 0);
  for (uint64_t i = 0; i < kMessages; ++i)
    sink->logQuery(exchanges()[1].client, exchanges()[1].server, Transport::TCP, big, wallClock());
  EXPECT_TRUE(sink->unsent());
  reader->resume();
  ASSERT_TRUE(eventually([&] { return !sink->unsent(); }));
  const SinkStats s = sink->stats();
  EXPECT_EQ(s.written + s.dropped, kMessages);
  EXPECT_GT(s.written, 0u);
  sink.reset();
  ASSERT_TRUE(reader->stop());
  EXPECT_EQ(decoded("unsent.tap").size(), s.written);
}

// The reader goes away (its successor is not there yet) and comes back: the sink notices,
// drops while there is no reader, and the new reader gets what is logged after it is found.
TEST_F(DnstapSink, AReaderThatComesBackIsFoundAgain) {
  auto first = capture("first.tap");
  ASSERT_TRUE(first->ready());
  auto sink = open(options());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  const Exchange& x = exchanges()[1];
  auto logBatch = [&](const std::string& name, int n) {
    for (int i = 0; i < n; ++i)
      sink->logQuery(x.client, x.server, x.transport,
                     ozntest::query(name + std::to_string(i) + ".qova.", 1), wallClock());
  };
  logBatch("before", 10);
  ASSERT_TRUE(eventually([&] { return sink->stats().written == 10; }));
  ASSERT_TRUE(first->stop());
  ASSERT_TRUE(eventually([&] { return !sink->stats().connected; }));
  logBatch("between", 5);
  EXPECT_EQ(sink->stats().dropped, 5u);

  auto second = capture("second.tap");
  ASSERT_TRUE(second->ready());
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  logBatch("after", 10);
  ASSERT_TRUE(eventually([&] { return sink->stats().written == 20; }));
  const SinkStats s = sink->stats();
  EXPECT_EQ(s.connections, 2u);
  EXPECT_EQ(s.dropped, 5u);
  sink.reset();
  ASSERT_TRUE(second->stop());

  auto questionOf = [](const ozntest::Dnstap& d) {
    const Bytes q = d.message.data(field::kQueryMessage);
    return Bytes(q.begin() + 12, q.end() - 4);  // the name between header and type/class
  };
  const auto before = decoded("first.tap");
  const auto after = decoded("second.tap");
  ASSERT_EQ(before.size(), 10u);
  ASSERT_EQ(after.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(questionOf(before[i]), ozntest::wireName("before" + std::to_string(i) + ".qova."));
    EXPECT_EQ(questionOf(after[i]), ozntest::wireName("after" + std::to_string(i) + ".qova."));
  }
}

// A socket that takes the connection but never answers the handshake is no reader: the
// attempt ends after the handshake time, messages are dropped, and the sink still stops.
TEST_F(DnstapSink, AListenerThatNeverAnswersIsNoReader) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  SinkOptions o = options();
  o.handshakeTimeout = 100ms;
  auto sink = open(o);
  ASSERT_TRUE(sink);
  std::this_thread::sleep_for(350ms);  // a few attempts, each cut off at the handshake time
  sink->logQuery(exchanges()[0].client, exchanges()[0].server, Transport::UDP,
                 ozntest::query("epsilon.qova.", 1), wallClock());
  const SinkStats s = sink->stats();
  EXPECT_EQ(s.connections, 0u);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.dropped, 1u);
  sink.reset();
  ::close(fd);
}

// A reader that stops reading for good: the destructor gives up after the grace time and every
// message is counted once, written or dropped.
TEST_F(DnstapSink, StoppingWithAStuckReaderEndsAfterTheGraceTime) {
  auto reader = capture("stuck.tap");
  ASSERT_TRUE(reader->ready());
  SinkOptions o = options();
  o.stopGrace = 200ms;
  o.handshakeTimeout = 200ms;
  auto sink = open(o);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  ASSERT_TRUE(reader->pause());
  Bytes q = ozntest::query("zeta.qova.", 1);
  q.resize(1000, 0);
  constexpr uint64_t kMessages = 5000;
  for (uint64_t i = 0; i < kMessages; ++i)
    sink->logQuery(exchanges()[0].client, exchanges()[0].server, Transport::UDP, q, wallClock());
  const SinkStats before = sink->stats();
  EXPECT_GT(before.dropped, 0u);
  sink.reset();  // returns: the test would hang otherwise
  reader->resume();
  ASSERT_TRUE(reader->stop());
  const auto got = ozntest::readFrameFile(path("stuck.tap"));
  // What reached the reader's file is no more than was counted written before the end.
  if (got) {
    EXPECT_LE(got->frames.size(), kMessages - before.dropped);
  }
}

// Threads logging at once with a reader attached: each message is written or dropped, and each
// thread's messages reach the reader in the order it logged them.
TEST_F(DnstapSink, ManyLoggingThreads) {
  auto reader = capture("threads.tap");
  ASSERT_TRUE(reader->ready());
  auto sink = open(options());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(eventually([&] { return sink->stats().connected; }));
  constexpr int kThreads = 4;
  constexpr uint32_t kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Exchange& x = exchanges()[t];
      for (uint32_t i = 0; i < kEach; ++i) {
        Bytes q = ozntest::query("theta.qova.", 1, 1, uint16_t(i));
        q.push_back(uint8_t(t));
        sink->logQuery(x.client, x.server, x.transport, q, wallClock());
      }
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_TRUE(eventually([&] {
    const SinkStats s = sink->stats();
    return s.written + s.dropped == uint64_t(kThreads) * kEach;
  }));
  const SinkStats s = sink->stats();
  sink.reset();
  ASSERT_TRUE(reader->stop());
  const auto got = decoded("threads.tap");
  EXPECT_EQ(got.size(), s.written);
  std::array<int, kThreads> last;
  last.fill(-1);
  bool ordered = true;
  for (const auto& d : got) {
    const Bytes q = d.message.data(field::kQueryMessage);
    ASSERT_GE(q.size(), 13u);
    const int t = q.back();
    ASSERT_LT(t, kThreads);
    const int id = q[0] << 8 | q[1];
    ordered = ordered && id > last[t];
    last[t] = id;
    EXPECT_EQ(d.message.data(field::kQueryAddress), addressOf(exchanges()[t].client));
  }
  EXPECT_TRUE(ordered);
}

struct OpenCase {
  std::string name;
  std::string path;
  std::string error;
};

TEST(DnstapSinkOpen, PathsThatNameNoUnixSocket) {
  const std::vector<OpenCase> cases = {
      {"empty", "", "dnstap.open: no socket path"},
      {"too long", "/tmp/" + std::string(200, 'x'),
       "dnstap.open: socket path longer than a Unix socket takes"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    SinkOptions o;
    o.socketPath = c.path;
    zolt::ErrorPtr err;
    EXPECT_EQ(Sink::open(o, err), nullptr);
    EXPECT_EQ(zolt::ErrorText(err), c.error);
  }
}

}  // namespace
