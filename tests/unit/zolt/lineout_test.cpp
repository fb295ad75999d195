// Lines to a descriptor nobody may be reading: printing never waits, what cannot be queued is
// dropped and counted, and what is written comes out whole, in order, with one line telling how
// many went once the reader is back.
#include "zolt/lineout.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zolt {
namespace {

using namespace std::chrono_literals;

// A pipe of one page; the read end is drained only when asked.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    (void)::fcntl(w, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Everything that comes within ms of quiet.
  std::string drain(int ms) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return out;
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "a line without its end";
  return out;
}

TEST(LineWriter, AStuckReaderCostsLinesNotTime) {
  Pipe pipe;
  ASSERT_GE(pipe.r, 0);
  LineWriter out(pipe.w, 8192, 16);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  // Four threads print 2,000 lines of 200 bytes into a page nobody reads: they all return.
  std::vector<std::thread> printers;
  for (int t = 0; t < kThreads; ++t)
    printers.emplace_back([&out, t] {
      for (int i = 0; i < kLines; ++i)
        out.print("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(190, 'x'));
    });
  for (auto& p : printers)
    p.join();
  const uint64_t dropped = out.dropped();
  EXPECT_GT(dropped, 0u);

  // The reader comes back: what was queued comes out, then the next line says how many went.
  std::string text = pipe.drain(200);
  out.print("after");
  ASSERT_TRUE(out.flush(5s));
  text += pipe.drain(200);
  std::map<int, int> next;  // per thread, the number its next line must be above
  uint64_t reported = 0;
  size_t written = 0;
  bool sawAfter = false;
  for (const auto& line : linesOf(text)) {
    SCOPED_TRACE(line.substr(0, 40));
    if (line.find("of output dropped while it was not being read") != std::string::npos) {
      reported += std::stoull(line.substr(line.find("] ") + 2));
      continue;
    }
    if (line == "after") {
      sawAfter = true;
      continue;
    }
    ++written;
    ASSERT_EQ(line.size(), 190 + line.find(' ', 3) + 1);
    const int t = std::stoi(line.substr(1));
    const int i = std::stoi(line.substr(line.find(' ') + 1));
    EXPECT_GE(i, next[t]) << "out of order";
    next[t] = i + 1;
  }
  EXPECT_TRUE(sawAfter);
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(written + dropped, static_cast<size_t>(kThreads * kLines));
}

TEST(LineWriter, LargeLinesComeOutWholeThroughAFullPipe) {
  Pipe pipe;
  ASSERT_GE(pipe.r, 0);
  LineWriter out(pipe.w, 1 << 20, 64);
  // Each line is several pipes' worth: the writer finishes it before the next, whatever the
  // reader takes at a time.
  for (char c : std::string("abcde"))
    out.print(std::string(20000, c));
  std::string text;
  for (int i = 0; i < 50 && text.size() < 5 * 20001; ++i)
    text += pipe.drain(100);
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], std::string(20000, "abcde"[i]));
  EXPECT_EQ(out.dropped(), 0u);
}

TEST(LineWriter, AClosedReaderLosesLinesQuietly) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ASSERT_GE(pipe.r, 0);
  ::close(pipe.r);
  pipe.r = -1;
  LineWriter out(pipe.w, 8192, 16);
  for (int i = 0; i < 100; ++i)
    out.print("nobody");
  EXPECT_TRUE(out.flush(5s));
}

}  // namespace
}  // namespace zolt
