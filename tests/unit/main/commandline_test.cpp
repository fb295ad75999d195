/*
 * Checks how arguments are turned into an action, and the version and usage texts. The argument
 * list starts after the program name, as the empty list that means Serve shows. The usage test
 * walks settingsTable(), so a row added there is checked without a change here.
 */
#include "cmd/ozn/main/commandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ozn/settings/table.h"

namespace {

TEST(CommandLine, Arguments) {
  struct Case {
    std::string name;
    std::vector<const char*> args;
    ozn::Action want;
    std::string unknown;
  };
  // Misuse has to be told from the action, not from unknown: an empty argument is Misused with
  // unknown "", the same text a good command line leaves. With two flags the second is reported,
  // though each is valid alone.
  const std::vector<Case> cases = {
      {"none", {}, ozn::Action::Serve, ""},
      {"--check", {"--check"}, ozn::Action::Check, ""},
      {"--help", {"--help"}, ozn::Action::Help, ""},
      {"-h", {"-h"}, ozn::Action::Help, ""},
      {"--version", {"--version"}, ozn::Action::Version, ""},
      {"-V", {"-V"}, ozn::Action::Version, ""},
      {"an unknown flag", {"--verbose"}, ozn::Action::Misused, "--verbose"},
      {"a word", {"start"}, ozn::Action::Misused, "start"},
      {"an empty argument", {""}, ozn::Action::Misused, ""},
      {"letter case matters", {"-v"}, ozn::Action::Misused, "-v"},
      {"a flag with a value", {"--check=yes"}, ozn::Action::Misused, "--check=yes"},
      {"two flags", {"--check", "--version"}, ozn::Action::Misused, "--version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ozn::CommandLine got = ozn::parseCommandLine(c.args);
    EXPECT_EQ(got.action, c.want);
    EXPECT_EQ(got.unknown, c.unknown);
  }
}

TEST(CommandLine, VersionIsTheBuilds) {
  // The macro must expand to a string literal, since it is joined to its neighbours at compile
  // time.
  EXPECT_EQ(ozn::versionText(), "ozn " OZN_TEST_VERSION "\n");
}

// The usage lists every variable of the table, one line each, with what unset means.
TEST(CommandLine, UsageListsEverySetting) {
  const std::string usage = ozn::usageText();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.back(), '\n');
  // Searching backwards from position 0 can match only at the very start of the text.
  EXPECT_EQ(usage.rfind("Usage: ozn [--check | --help | --version]\n", 0), 0u);
  for (const ozn::SettingRow& row : ozn::settingsTable()) {
    SCOPED_TRACE(row.name);
    // The line break and indent before the name and the space after it keep a name from matching
    // inside a longer one.
    const size_t at = usage.find("\n  " + std::string(row.name) + " ");
    ASSERT_NE(at, std::string::npos);
    // at is the line break before the row, so the row starts one later. With breaks at 40 and 100
    // it is the 59 characters from 41.
    const std::string line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(std::string(row.meaning)), std::string::npos) << line;
    EXPECT_NE(line.find("[" + std::string(row.fallback) + "]"), std::string::npos) << line;
  }
  for (const std::string flag : {"--check", "-h, --help", "-V, --version", "SIGHUP", "SIGTERM"})
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
}

}  // namespace
