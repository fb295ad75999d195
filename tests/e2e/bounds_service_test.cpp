// The built service where one party's fault would stop it for everyone: a standard output that
// nobody reads (a stuck log collector), and one cached name that cannot be written as a PTR
// target beside others on the same address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounds_service.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tools/fakepeer.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using fakepeer::FakePeer;

// The service with its standard output a pipe of one page that this test reads only when told
// to, and standard error into a file.
class UnreadOutput {
 public:
  UnreadOutput(const std::string& binary, std::vector<std::string> env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    (void)::fcntl(out_, F_SETPIPE_SZ, 4096);
    std::vector<char*> envp;
    env.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    for (const char* pass : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~UnreadOutput() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  UnreadOutput(const UnreadOutput&) = delete;
  UnreadOutput& operator=(const UnreadOutput&) = delete;

  bool ok() const { return pid_ > 0 && out_ >= 0; }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

  // Reads what comes for ms; true as soon as a whole line containing text has come (when text
  // is not empty).
  bool read(int ms, std::string_view text = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (!text.empty())
        for (size_t nl = 0, start = 0; (nl = all_.find('\n', start)) != std::string::npos;
             start = nl + 1)
          if (std::string_view(all_).substr(start, nl - start).find(text) != std::string::npos)
            return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return text.empty();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return text.empty();
      all_.append(buf, static_cast<size_t>(n));
    }
  }
  // Every whole line read so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (size_t nl = 0, start = 0; (nl = all_.find('\n', start)) != std::string::npos;
         start = nl + 1)
      out.push_back(all_.substr(start, nl - start));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string all_;
};

// A pass every second writes a 16 kB line (the chain daemon's failure, naming its long URL) into
// a one-page pipe that nobody reads: passes go on, the lines that do not fit are dropped and
// counted, and once the pipe is read again a line says how many, and every line is whole.
TEST(BoundsService, UnreadOutputNeverStopsTheSync) {
  FakePeer hsd;
  ASSERT_TRUE(hsd.ok());
  hsd.setRecording(false);
  hsd.setRpc("getblockchaininfo", R"({"result":{"treeroot":"r"}})");
  hsd.setNameResource("vorlane", ozntest::resourceAnswer("192.0.2.1", "v"));
  const std::string path(16000, 'p');
  const std::string daemon = "http://127.0.0.1:" + std::to_string(ozntest::freePort()) + "/" + path;
  const uint16_t httpPort = ozntest::servicePort();
  const uint16_t metricsPort = ozntest::servicePort();
  const uint16_t dnsPort = ozntest::servicePort();
  UnreadOutput ozn(
      ozntest::oznBinary(),
      {"HOME=/tmp", "DAEMON_URL=" + daemon, "HSD_URL=" + hsd.url() + "/", "CHECK_INTERVAL=1",
       "HTTP_PORT=" + std::to_string(httpPort), "DNS_PORT=" + std::to_string(dnsPort),
       "METRICS_PORT=" + std::to_string(metricsPort)});
  ASSERT_TRUE(ozn.ok());
  ASSERT_TRUE(ozn.read(60000, "HTTP API listening"));
  ozntest::ServiceUnderTest probe;
  probe.metricsPort = metricsPort;
  const auto passes = [&] { return probe.metric("ozn_sync_passes_total"); };
  for (int i = 0; i < 100 && passes() < 1; ++i)
    std::this_thread::sleep_for(50ms);

  // Nobody reads from here on.
  const double before = passes();
  std::this_thread::sleep_for(8s);
  const double after = passes();
  const double dropped = probe.metric("ozn_stdout_lines_dropped_total");
  const std::string health =
      ozntest::httpExchange(httpPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::printf("unread output for 8 s: %.0f passes, %.0f lines dropped\n", after - before, dropped);
  EXPECT_TRUE(ozn.running());
  EXPECT_GE(after - before, 4) << "the passes stopped";
  EXPECT_GT(dropped, 0);
  EXPECT_TRUE(zolt::HasPrefix(health, "HTTP/1.1 200")) << health.substr(0, 60);

  // Read again: the next lines come, one of them saying how many were lost.
  EXPECT_TRUE(ozn.read(15000, "of output dropped while it was not being read"));
  ozn.read(3000);

  size_t failures = 0;
  for (const auto& line : ozn.lines()) {
    SCOPED_TRACE(line.substr(0, 60));
    if (line.find("[discover]") == std::string::npos) continue;
    ++failures;
    // Whole: the failure line once, from its start, with the whole URL and its cause after it.
    EXPECT_TRUE(
        zolt::HasPrefix(line, "[discover] Chain RPC failed: Post \"" + daemon + "/json_rpc\": "));
    EXPECT_EQ(line.find("[discover]", 1), std::string::npos);
  }
  EXPECT_GE(failures, 2u);
}

// Names that cannot be written as a PTR target (a label over 63 bytes, an empty label, a name
// over 255 bytes) share an address with one that can: that one is answered.
TEST(BoundsService, AnUnencodableNameLeavesTheOthersOnItsAddressAnswered) {
  FakePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string comment = R"(,"comment":"dns=A:x:192.0.2.1"})";
  std::string aliases = "[";
  for (const std::string& name : {std::string(64, 'l'), std::string(), std::string("."),
                                  std::string("a..b"), std::string(250, 'n'), std::string("good")})
    aliases +=
        (aliases.size() > 1 ? "," : "") + std::string(R"({"alias":")") + name + "\"" + comment;
  peer.setAliases(aliases + "]");
  ozntest::ServiceUnderTest s;
  ASSERT_TRUE(s.start(peer, {"CHECK_INTERVAL=3600"}));
  ozntest::UDPClient udp;
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 20 && !got; ++i) {
    ASSERT_TRUE(udp.send(s.dnsPort, ozntest::query("1.2.0.192.in-addr.arpa.", 12)));
    got = udp.receive(500);
  }
  ASSERT_TRUE(got) << "no reply";
  const auto p = ozntest::parseReply(*got);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.flags & 0xF, 0);  // NOERROR
  EXPECT_EQ(ozntest::texts(p.answer),
            std::vector<std::string>{"1.2.0.192.in-addr.arpa. PTR 300 good.qova."});
  // An address only unencodable names hold has no answer to give.
  FakePeer lone;
  ASSERT_TRUE(lone.ok());
  lone.setAliases(R"([{"alias":")" + std::string(64, 'l') + "\"" + comment + "]");
  ozntest::ServiceUnderTest t;
  ASSERT_TRUE(t.start(lone, {"CHECK_INTERVAL=3600"}));
  got.reset();
  for (int i = 0; i < 20 && !got; ++i) {
    ASSERT_TRUE(udp.send(t.dnsPort, ozntest::query("1.2.0.192.in-addr.arpa.", 12)));
    got = udp.receive(500);
  }
  ASSERT_TRUE(got) << "no reply";
  const auto q = ozntest::parseReply(*got);
  EXPECT_EQ(q.flags & 0xF, 3);  // NXDOMAIN
  EXPECT_TRUE(q.answer.empty());
}

}  // namespace
}  // namespace ozn
