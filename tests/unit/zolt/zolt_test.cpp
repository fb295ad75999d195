/*
 * Checks the zolt base library piece by piece: error text, string helpers, clock formats, paths,
 * the system information table and the log. Most tests are tables of inputs and expected results,
 * with the case name or input traced so a failure points at its row. System information is read
 * through a Platform of replaceable functions, so its rules are tested without the real
 * environment. The clock, the line sink and the rotation factory are process-wide, and tests that
 * set them clear them again before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zolt/clock.h"
#include "zolt/error.h"
#include "zolt/info.h"
#include "zolt/log.h"
#include "zolt/path.h"
#include "zolt/string.h"

namespace {

using zolt::E;
using zolt::Err;
using zolt::TextError;

// The text is built from left to right: the operation with ": ", the message, the code in
// brackets, then ": " and the cause's own text. Empty parts drop out with their separators, except
// that an operation alone keeps its colon and gives "hsd.rpc: ". Nesting repeats the rule, so a, b
// around c, d reads "a: b: c: d".
TEST(ErrText, Table) {
  // E takes no code, so errors that carry one are assembled field by field.
  auto withCode = [](std::string op, std::string msg, std::string code, zolt::ErrorPtr cause) {
    auto e = std::make_shared<Err>();
    e->Operation = std::move(op);
    e->Message = std::move(msg);
    e->Code = std::move(code);
    e->Cause = std::move(cause);
    return e;
  };
  struct Case {
    const char* name;
    zolt::ErrorPtr err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all empty", E("", "", nullptr), ""},
      {"operation only", E("hsd.rpc", "", nullptr), "hsd.rpc: "},
      {"with cause", E("hsd.rpc", "getblockchaininfo failed", TextError("T")),
       "hsd.rpc: getblockchaininfo failed: T"},
      {"code, no cause", withCode("hsd.rpc", "getblockchaininfo failed", "K", nullptr),
       "hsd.rpc: getblockchaininfo failed [K]"},
      {"code and cause", withCode("hsd.rpc", "getblockchaininfo failed", "K", TextError("T")),
       "hsd.rpc: getblockchaininfo failed [K]: T"},
      {"no operation", E("", "bind failed", TextError("in use")), "bind failed: in use"},
      {"nested", E("a", "b", E("c", "d", nullptr)), "a: b: c: d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err->Error(), c.want);
  }
}

TEST(ErrText, UnwrapGivesCauseAsStored) {
  auto cause = TextError("x");
  // E returns the general error pointer; the cast gives access to Unwrap. The checks compare
  // pointers, so a copied or wrapped cause would fail even with the same text.
  auto e = std::static_pointer_cast<const Err>(E("op", "m", cause));
  EXPECT_EQ(e->Unwrap(), cause);
  auto bare = std::static_pointer_cast<const Err>(E("op", "m", nullptr));
  EXPECT_EQ(bare->Unwrap(), nullptr);
}

TEST(Text, ThinFunctions) {
  // At most one suffix is removed per call, so "a.qova.qova" keeps one, and a string equal to the
  // suffix becomes empty.
  EXPECT_EQ(zolt::TrimSuffix("a.qova.qova", ".qova"), "a.qova");
  EXPECT_EQ(zolt::TrimSuffix("a", ".qova"), "a");
  EXPECT_EQ(zolt::TrimSuffix(".qova", ".qova"), "");
  EXPECT_TRUE(zolt::Contains("xdns=1", "dns="));
  EXPECT_TRUE(zolt::Contains("", ""));
  EXPECT_FALSE(zolt::Contains("dns", "dns="));
  EXPECT_TRUE(zolt::HasPrefix("abc", ""));
  // Neighbouring separators produce an empty part, and a string without a separator comes back as
  // a single part.
  EXPECT_EQ(zolt::Split("a;;b", ";"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(zolt::Split("ab", ";"), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(zolt::Concat({"a", "", "b"}), "ab");
  EXPECT_EQ(zolt::Sprintf("[%s] %d names", "12:00:00", 18), "[12:00:00] 18 names");
  // Long enough to show that the result is not cut to some small fixed size: all 1000 characters
  // and the "!" must come through.
  const std::string longText(1000, 'x');
  EXPECT_EQ(zolt::Sprintf("%s!", longText.c_str()), longText + "!");
  auto r = zolt::NewReader("body");
  std::string got;
  r >> got;
  EXPECT_EQ(got, "body");
}

TEST(Text, PrintlnWritesOneLineToTheSink) {
  std::vector<std::string> lines;
  // The sink gets a view, so each line is copied into the vector. It also refers to a local
  // variable, which is why it is removed before the test returns.
  zolt::SetPrintlnSink([&](std::string_view l) { lines.emplace_back(l); });
  zolt::Println("hello");
  zolt::Println("");
  zolt::SetPrintlnSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"hello\n", "\n"}));
}

TEST(Clock, Formats) {
  zolt::SetClock([] { return int64_t{1700000000}; });  // 2023-11-14T22:13:20Z
  EXPECT_EQ(zolt::UtcRfc3339(), "2023-11-14T22:13:20Z");
  // Local time depends on the zone of the machine, so only the length of HH:MM:SS is checked,
  // whereas the UTC text can be compared in full.
  EXPECT_EQ(zolt::LocalTimeOfDay().size(), 8u);
  zolt::SetClock(nullptr);
}

TEST(Path, CleanPath) {
  struct Case {
    std::string in, want;
  };
  // Cleaning is purely textual. In "a/../.." the first ".." cancels a and the second has nothing
  // left to cancel, so ".." remains; at the root it is dropped instead, so "/.." gives "/". "C:"
  // is an ordinary element here, which is why "C:/.." shrinks to ".".
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/a//b/./c/", "/a/b/c"},
      {"C:/..", "."},
      {"a/b/../c", "a/c"},
      {"//x", "/x"},
      {"/a/../../b", "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zolt::CleanPath(c.in, "/"), c.want);
  }
}

// A path is absolute if it starts with a slash, or with one character, a colon and a slash or
// backslash. "C:" alone fails for want of the slash, and "1:/x" passes because the character need
// not be a letter.
TEST(Path, IsAbsAndJoin) {
  EXPECT_TRUE(zolt::PathIsAbs("/x"));
  EXPECT_TRUE(zolt::PathIsAbs("C:/x"));
  EXPECT_TRUE(zolt::PathIsAbs("1:/x"));
  EXPECT_TRUE(zolt::PathIsAbs("C:\\x"));
  EXPECT_FALSE(zolt::PathIsAbs(""));
  EXPECT_FALSE(zolt::PathIsAbs("C:"));
  EXPECT_FALSE(zolt::PathIsAbs("a/b"));
  // The drive is one character, however many bytes it takes; a stray byte is one character.
  EXPECT_TRUE(zolt::PathIsAbs("\xC3\xA9:/x"));
  EXPECT_TRUE(zolt::PathIsAbs("\xE2\x82\xAC:\\x"));
  EXPECT_TRUE(zolt::PathIsAbs("\xF0\x9F\x98\x80:/"));
  EXPECT_TRUE(zolt::PathIsAbs("\xFF:/x"));
  EXPECT_FALSE(zolt::PathIsAbs("\xC3\xA9:"));
  EXPECT_FALSE(zolt::PathIsAbs("\xC3\xA9/x"));
  EXPECT_FALSE(zolt::PathIsAbs("a\xC3\xA9:/x"));
  // Join only puts separators between parts and cleans nothing: the empty middle part leaves
  // "a//b".
  EXPECT_EQ(zolt::Join("/", {}), "");
  EXPECT_EQ(zolt::Join("/", {"a", "", "b"}), "a//b");
}

TEST(Path, PathWithHome) {
  struct Case {
    const char* name;
    std::string home;
    std::vector<std::string> segs;
    std::string want;
  };
  // With no segments a home is returned untouched, so "/h/" keeps its slash, but a single empty
  // segment is enough to trigger cleaning and "/h//" becomes "/h". Home is put in front only if
  // the first segment is relative; a later "/b" is just another part, giving "/h/a/b". The
  // backslash in "C:\\x" is kept as it is.
  const std::vector<Case> cases = {
      {"no segments keeps home", "/h/", {}, "/h/"},
      {"no segments no home", "", {}, "."},
      {"absolute first segment", "/h", {"/etc", "x"}, "/etc/x"},
      {"relative anchored at home", "/h", {"a", "/b"}, "/h/a/b"},
      {"one empty segment", "/h//", {""}, "/h"},
      {"drive form", "/h", {"C:/x"}, "C:/x"},
      {"drive with digit", "/h", {"1:/x"}, "1:/x"},
      {"drive with backslash", "/h", {"C:\\x"}, "C:\\x"},
      {"drive with a two-byte character", "/h", {"\xC3\xA9:/x"}, "\xC3\xA9:/x"},
      {"relative home", "", {"Downloads"}, "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zolt::PathWith("/", c.home, c.segs), c.want);
  }
}

// A platform whose environment and queries are fixed by the test.
zolt::Platform fakePlatform(std::map<std::string, std::string> env, bool accountOk = true) {
  zolt::Platform p;
  // The closure owns a copy of the map, so the platform can outlive the caller's table. An unset
  // variable gives nullopt and one set to "" gives an empty string, a difference several cases
  // depend on.
  p.getenv = [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  p.accountName = [accountOk]() -> std::optional<std::string> {
    if (!accountOk) return std::nullopt;
    return std::string("svc");
  };
  p.hostname = []() -> std::optional<std::string> { return std::string("host1"); };
  p.cwd = []() -> std::optional<std::string> { return std::string("/work"); };
  p.pid = [] { return 4242L; };
  p.numCPU = [] { return 3; };
  p.nowRfc3339 = [] { return std::string("2026-01-02T03:04:05Z"); };
  return p;
}

// Keeps a missing key (nullopt) apart from a key with an empty value, which a plain map access
// would blur.
std::optional<std::string> lookup(const zolt::SysInfo& info, const std::string& key) {
  auto it = info.values.find(key);
  if (it == info.values.end()) return std::nullopt;
  return it->second;
}

// Each case lists only the keys it is about; other entries in the filled table are not compared.
TEST(SystemInfo, FillTable) {
  using Env = std::map<std::string, std::string>;
  using Want = std::map<std::string, std::optional<std::string>>;
  const auto absent = std::nullopt;
  struct Case {
    const char* name;
    Env env;
    bool accountOk;
    Want want;
  };
  // The entries follow different sources. DIR_HOME in the environment is not copied to the table
  // but still serves as the base for Downloads, Code and data, giving "/e/Downloads". ZOLT_HOME
  // beats HOME for those entries, while config and cache keep following HOME. A relative XDG value
  // removes config and cache from the table, yet is accepted unchanged for data. An empty TMPDIR
  // or USER counts as unset.
  const std::vector<Case> cases = {
      {"home only",
       {{"HOME", "/var/lib/svc"}},
       true,
       {{"DIR_HOME", "/var/lib/svc"},
        {"DIR_DOWNLOADS", "/var/lib/svc/Downloads"},
        {"DIR_CODE", "/var/lib/svc/Code"},
        {"DIR_CONFIG", "/var/lib/svc/.config"},
        {"DIR_CACHE", "/var/lib/svc/.cache"},
        {"DIR_TMP", "/tmp"},
        {"DIR_DATA", "/var/lib/svc/.local/share"},
        {"USER", "svc"}}},
      {"no home at all",
       {},
       true,
       {{"DIR_HOME", absent},
        {"DIR_DOWNLOADS", "Downloads"},
        {"DIR_CODE", "Code"},
        {"DIR_DATA", absent},
        {"DIR_CONFIG", absent},
        {"DIR_CACHE", absent}}},
      {"DIR_HOME from the environment only",
       {{"DIR_HOME", "/e"}},
       true,
       {{"DIR_HOME", absent}, {"DIR_DOWNLOADS", "/e/Downloads"}, {"DIR_DATA", "/e/.local/share"}}},
      {"ZOLT_HOME beats HOME for home-derived entries",
       {{"ZOLT_HOME", "/z"}, {"HOME", "/h"}},
       true,
       {{"DIR_HOME", "/z"},
        {"DIR_DOWNLOADS", "/z/Downloads"},
        {"DIR_CODE", "/z/Code"},
        {"DIR_DATA", "/z/.local/share"},
        {"DIR_CONFIG", "/h/.config"},
        {"DIR_CACHE", "/h/.cache"}}},
      {"relative XDG values",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "rel"},
        {"XDG_CACHE_HOME", "/c"},
        {"XDG_DATA_HOME", "d"}},
       true,
       {{"DIR_CONFIG", absent}, {"DIR_CACHE", "/c"}, {"DIR_DATA", "d"}}},
      {"TMPDIR empty", {{"TMPDIR", ""}}, true, {{"DIR_TMP", "/tmp"}}},
      {"TMPDIR set", {{"TMPDIR", "/scratch"}}, true, {{"DIR_TMP", "/scratch"}}},
      {"account fails, USERNAME used",
       {{"USER", ""}, {"USERNAME", "bob"}},
       false,
       {{"USER", "bob"}}},
      {"account fails, nothing set", {}, false, {{"USER", ""}}},
      {"fixed entries",
       {},
       true,
       {{"OS", "linux"},
        {"ARCH", "amd64"},
        {"DS", "/"},
        {"PS", ":"},
        {"PID", "4242"},
        {"NUM_CPU", "3"},
        {"HOSTNAME", "host1"},
        {"DIR_CWD", "/work"},
        {"ZOLT_START", "2026-01-02T03:04:05Z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = zolt::FillSystemInfo(fakePlatform(c.env, c.accountOk));
    for (const auto& [key, want] : c.want) {
      SCOPED_TRACE(key);
      EXPECT_EQ(lookup(info, key), want);
    }
    // Only its presence is checked, in every case, so the value may change without breaking the
    // table.
    EXPECT_FALSE(lookup(info, "GO").value_or("").empty());
  }
}

// A query that fails must leave its key out; an empty string in its place would look like a known
// value.
TEST(SystemInfo, FailedQueriesLeaveKeysOut) {
  auto p = fakePlatform({});
  p.hostname = [] { return std::optional<std::string>(); };
  p.cwd = [] { return std::optional<std::string>(); };
  const auto info = zolt::FillSystemInfo(p);
  EXPECT_FALSE(lookup(info, "HOSTNAME"));
  EXPECT_FALSE(lookup(info, "DIR_CWD"));
}

TEST(SystemInfo, EnvPrefersTableThenEnvironment) {
  zolt::SysInfo info;
  // An empty value in the table does not hide the environment: HOSTNAME is taken from the table,
  // EMPTY falls through to "envval", and a name found in neither gives "".
  info.values = {{"HOSTNAME", "fromtable"}, {"EMPTY", ""}};
  const auto p = fakePlatform({{"HOSTNAME", "fromenv"}, {"EMPTY", "envval"}, {"ONLY", "e"}});
  EXPECT_EQ(zolt::detail::envIn(info, p, "HOSTNAME"), "fromtable");
  EXPECT_EQ(zolt::detail::envIn(info, p, "EMPTY"), "envval");
  EXPECT_EQ(zolt::detail::envIn(info, p, "ONLY"), "e");
  EXPECT_EQ(zolt::detail::envIn(info, p, "NEITHER"), "");
}

TEST(SystemInfo, StartFillsTheProcessTable) {
  // Works on the real process, unlike the tests above, so the PID can only be checked for being
  // there. Start also has to come before the default log is read.
  zolt::Start();
  EXPECT_EQ(zolt::Env("OS"), "linux");
  EXPECT_EQ(zolt::Env("DS"), "/");
  EXPECT_FALSE(zolt::Env("PID").empty());
  auto log = zolt::DefaultLog();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->level(), zolt::LevelInfo);
  EXPECT_EQ(log->output(), zolt::StderrSink());
  EXPECT_TRUE(zolt::assetGroups().empty());
}

// Throws its input away. The destination test compares only sink pointers, so two distinct
// instances are all it needs.
struct RecordingSink : zolt::Sink {
  void Write(std::string_view) override {}
};

TEST(Log, DestinationChoice) {
  auto output = std::make_shared<RecordingSink>();
  auto rotated = std::make_shared<RecordingSink>();
  // The numbers differ from one another so that a mix-up of MaxBackups with a neighbouring field
  // would show in the check for 3.
  zolt::RotationLogOptions withFile{"/var/log/x.log", 1, 2, 3, true};
  zolt::RotationLogOptions noFile{};
  enum class Hook { Unset, ReturnsSink, ReturnsNothing };
  struct Case {
    const char* name;
    bool giveOutput;
    const zolt::RotationLogOptions* rotation;
    Hook hook;
    zolt::SinkPtr want;
    int wantCalls;
  };
  // The hook is consulted only if rotation options with a filename are given and a hook is set;
  // otherwise the given output is used, or stderr without one. Once called, the hook decides
  // alone: if it returns nothing, the log goes to stderr even though an output was supplied. The
  // call counts show that an ignored hook is not run at all.
  const std::vector<Case> cases = {
      {"nothing set", false, nullptr, Hook::Unset, zolt::StderrSink(), 0},
      {"output only", true, nullptr, Hook::Unset, output, 0},
      {"empty filename ignores hook", true, &noFile, Hook::ReturnsSink, output, 0},
      {"empty filename, no output", false, &noFile, Hook::ReturnsSink, zolt::StderrSink(), 0},
      {"filename without hook", true, &withFile, Hook::Unset, output, 0},
      {"filename without hook, no output", false, &withFile, Hook::Unset, zolt::StderrSink(), 0},
      {"hook sink beats output", true, &withFile, Hook::ReturnsSink, rotated, 1},
      {"hook returns nothing", true, &withFile, Hook::ReturnsNothing, zolt::StderrSink(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    zolt::RotationLogOptions seen;
    // Assigned anew for each case, because the factory is global and the lambdas refer to calls
    // and seen, which last for one iteration only.
    switch (c.hook) {
      case Hook::Unset:
        zolt::RotationWriterFactory = nullptr;
        break;
      case Hook::ReturnsSink:
        zolt::RotationWriterFactory = [&](zolt::RotationLogOptions o) -> zolt::SinkPtr {
          ++calls;
          seen = o;
          return rotated;
        };
        break;
      case Hook::ReturnsNothing:
        zolt::RotationWriterFactory = [&](zolt::RotationLogOptions) -> zolt::SinkPtr {
          ++calls;
          return nullptr;
        };
        break;
    }
    zolt::LogOptions opts;
    if (c.giveOutput) opts.Output = output;
    opts.Rotation = c.rotation;
    auto log = zolt::NewLog(opts);
    EXPECT_EQ(log->output(), c.want);
    EXPECT_EQ(calls, c.wantCalls);
    if (c.hook == Hook::ReturnsSink && calls == 1) {
      EXPECT_EQ(seen.Filename, "/var/log/x.log");
      EXPECT_EQ(seen.MaxBackups, 3);
      EXPECT_TRUE(seen.Compress);
    }
  }
  // The last case leaves a hook that refers to variables which are gone by now, so it must be
  // cleared before another test creates a log with a filename.
  zolt::RotationWriterFactory = nullptr;
}

// Lines written to one log from many threads reach its sink one whole write at a time, even
// when the sink itself takes several steps per write.
TEST(Log, WritesFromThreadsDoNotInterleave) {
  struct SlowSink : zolt::Sink {
    void Write(std::string_view bytes) override {
      // exchange returns the previous value, so true means another thread is still inside Write
      // and the overlap is counted.
      if (busy.exchange(true)) overlaps.fetch_add(1);
      for (const char c : bytes) {  // byte by byte, as a sink of partial writes would
        text.push_back(c);
        // Gives other threads a chance to run in the middle of a line, which makes a missing lock
        // in the log likely to show.
        std::this_thread::yield();
      }
      busy = false;
    }
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    // Has no lock of its own: the test depends on the log letting one writer in at a time.
    std::string text;
  };
  auto sink = std::make_shared<SlowSink>();
  zolt::LogOptions opts;
  opts.Output = sink;
  const auto log = zolt::NewLog(opts);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      // Sixteen copies of the thread's own letter and a newline, 17 bytes in all, so a mixed line
      // can be recognised from its content.
      const std::string line = std::string(16, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 50; ++i)
        log->Write(line);
    });
  }
  for (auto& w : writers)
    w.join();
  EXPECT_EQ(sink->overlaps.load(), 0);
  // 4 threads * 50 lines * 17 bytes = 3400. The exact length is asserted first because the loop
  // below cuts the text into slices of 17.
  ASSERT_EQ(sink->text.size(), 4u * 50u * 17u);
  for (size_t at = 0; at < sink->text.size(); at += 17) {
    const std::string line = sink->text.substr(at, 17);
    // The order of the threads is free, so the expected line is built from its own first letter;
    // what matters is that the other 15 agree with it.
    EXPECT_EQ(line, std::string(16, line[0]) + "\n") << at;
  }
}

TEST(Log, LevelAndKeysAndStyles) {
  zolt::LogOptions opts;
  EXPECT_EQ(zolt::NewLog(opts)->level(), zolt::LevelQuiet);
  opts.Level = 42;  // stored as passed
  opts.RedactKeys = {"password", "key"};
  auto log = zolt::NewLog(opts);
  // Changing the options after the log was made must not reach it: the log keeps its own list of
  // keys, still "password" and "key".
  opts.RedactKeys[0] = "changed";
  opts.RedactKeys.push_back("more");
  EXPECT_EQ(log->level(), 42);
  EXPECT_EQ(log->redactKeys(), (std::vector<std::string>{"password", "key"}));
  // With no styles set in the options, the style functions hand the text back unchanged.
  EXPECT_EQ(log->StyleInfo("x"), "x");
  EXPECT_EQ(log->StyleSecurity("y"), "y");
}

}  // namespace
