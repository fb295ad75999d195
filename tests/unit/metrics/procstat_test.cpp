/*
 * Checks the readers of Linux process figures, first on fixed text and then on the running test
 * process. The stat parser is given the tick rate, page size and boot time as arguments, so its
 * results can be worked out by hand. Input that is incomplete or not numeric must give no value at
 * all, not a partly filled result.
 */
#include "cmd/ozn/metrics/procstat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ozn {
namespace {

// Fields 3 to 24 of /proc/PID/stat after the command: state, ..., utime (14), stime (15), ...,
// starttime (22), vsize (23), rss (24), then more.
std::string statLine(const std::string& comm) {
  // The command is inserted unescaped, as the kernel does it, so it may itself contain spaces and
  // parentheses.
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 9 0 12345 104857600 2560 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcStat, ParseTable) {
  struct Case {
    std::string name;
    std::string stat;
    std::optional<ProcessFigures> want;
  };
  ProcessFigures f;
  f.cpuSeconds = 3.0;               // (250 + 50) / 100
  f.startTimeSeconds = 1000123.45;  // 1000000 + 12345 / 100
  f.virtualBytes = 104857600;
  // The resident size is given in pages: 2560 pages of 4096 bytes are 10485760 bytes.
  f.residentBytes = 2560.0 * 4096;
  // With the command "a) (b c" the line reads "(a) (b c)", so fields must be counted from the last
  // closing parenthesis. The short line ends right after stime, field 15, and so lacks the start
  // time and both sizes.
  const std::vector<Case> cases = {
      {"plain", statLine("ozn"), f},
      {"spaces and parentheses in the command", statLine("a) (b c"), f},
      {"no command", "4242 S 1 2 3", std::nullopt},
      {"cut short", "4242 (ozn) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50", std::nullopt},
      {"not a number",
       "4242 (ozn) S 1 4242 4242 0 -1 4194560 1000 0 0 0 x50 50 0 0 20 0 9 0 12345 104857600 "
       "2560 1\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 ticks per second, pages of 4096 bytes, and a boot time of 1000000 seconds.
    const auto got = parseProcStat(c.stat, 100, 4096, 1000000);
    // Must stop on a mismatch, because the lines below read through both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->cpuSeconds, c.want->cpuSeconds);
    EXPECT_DOUBLE_EQ(got->startTimeSeconds, c.want->startTimeSeconds);
    EXPECT_DOUBLE_EQ(got->virtualBytes, c.want->virtualBytes);
    EXPECT_DOUBLE_EQ(got->residentBytes, c.want->residentBytes);
  }
}

TEST(ProcStat, BootTime) {
  // The btime line has to be found among others, wherever it stands.
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000.0);
  EXPECT_EQ(parseBootTime("cpu  1 2 3\n"), std::nullopt);
  EXPECT_EQ(parseBootTime("btime x\n"), std::nullopt);
}

TEST(ProcStat, ThisProcess) {
  const auto f = readProcessFigures();
  ASSERT_TRUE(f.has_value());
  EXPECT_GE(f->openFds, 3);  // at least the standard three
  EXPECT_GE(f->maxFds, f->openFds);
  EXPECT_GT(f->residentBytes, 0);
  EXPECT_GE(f->virtualBytes, f->residentBytes);
  EXPECT_GE(f->cpuSeconds, 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is put together from a boot time in whole seconds and a tick count, so a second
  // of slack allows for rounding.
  EXPECT_LE(f->startTimeSeconds, now + 1);
  EXPECT_GT(f->startTimeSeconds, now - 3600);
}

}  // namespace
}  // namespace ozn
