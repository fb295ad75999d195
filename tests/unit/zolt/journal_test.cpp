// Lines under journald: the priority prefixes, and telling the journal's stream from any other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/line_capture.h"
#include "zolt/journal.h"
#include "zolt/string.h"

namespace {

TEST(Journal, PriorityPrefixes) {
  struct Case {
    std::string text;
    zolt::Priority priority;
    std::string off, on;
  };
  // Warnings and errors gain a priority prefix when prefixes are on, while Info lines stay bare.
  // Text that already begins like a prefix is the exception: "<6> looks like one" gets another <6>
  // in front, so the reader consumes the added one and the text survives.
  const std::vector<Case> cases = {
      {"WARNING: x", zolt::Priority::Warning, "WARNING: x\n", "<4>WARNING: x\n"},
      {"ozn: bad", zolt::Priority::Error, "ozn: bad\n", "<3>ozn: bad\n"},
      {"[12:00:00] Cache: 1 names loaded", zolt::Priority::Info,
       "[12:00:00] Cache: 1 names loaded\n", "[12:00:00] Cache: 1 names loaded\n"},
      {"<6> looks like one", zolt::Priority::Info, "<6> looks like one\n",
       "<6><6> looks like one\n"},
      {"", zolt::Priority::Info, "\n", "\n"},
  };
  ozntest::LineCapture capture;
  for (const bool on : {false, true}) {
    zolt::SetPriorityPrefixes(on);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + (on ? " (on)" : " (off)"));
      zolt::Println(c.text, c.priority);
      const auto lines = capture.take();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], on ? c.on : c.off);
    }
  }
  // The switch is process-wide, so it is put back before other tests print.
  zolt::SetPriorityPrefixes(false);
  zolt::Println("WARNING: plain");
  EXPECT_EQ(capture.take(), std::vector<std::string>{"WARNING: plain\n"});
}

TEST(Journal, StreamIsJournal) {
  char path[] = "/tmp/ozn-journal-XXXXXX";
  // A temporary file supplies a real device and inode. Unlinking it right away leaves nothing
  // behind, and the open descriptor still answers fstat.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(static_cast<unsigned long long>(st.st_dev));
  const std::string ino = std::to_string(static_cast<unsigned long long>(st.st_ino));
  struct Case {
    std::string value;
    bool want;
  };
  // The value must be exactly device, colon, inode. For device 5 and inode 77 only "5:77" passes;
  // a neighbouring number, a missing half, a space, a sign or trailing text all fail.
  const std::vector<Case> cases = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + " :" + ino, false},
      {"-" + dev + ":" + ino, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(zolt::StreamIsJournal(fd, c.value), c.want);
  }
  ::close(fd);
  // The text still matches, but the descriptor can no longer be queried, so the answer has to be
  // false.
  EXPECT_FALSE(zolt::StreamIsJournal(fd, dev + ":" + ino));  // closed
}

}  // namespace
