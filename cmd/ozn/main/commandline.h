#pragma once
// The command line: none to serve, or one of the flags that tell about the program or check its
// settings without starting it.

#include <span>
#include <string>

namespace ozn {

enum class Action {
  Serve,    // no argument: start-up as always
  Check,    // --check: read and check every setting, then exit
  Help,     // --help, -h
  Version,  // --version, -V
  Misused,  // anything else: the usage on standard error, status 2
};

struct CommandLine {
  Action action = Action::Serve;
  std::string unknown;  // the argument that was not understood, for Misused
};

// args are the arguments after the program name.
CommandLine parseCommandLine(std::span<const char* const> args);

// "ozn VERSION" and a line feed.
std::string versionText();

// The usage: the flags, the environment in short (every row of settingsTable()), the exit
// statuses and the signals; ends in a line feed.
std::string usageText();

}  // namespace ozn
