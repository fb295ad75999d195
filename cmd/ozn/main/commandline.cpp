/*
 * Turns the arguments into one Action and builds the texts for --version and --help; printing and
 * exiting are left to the caller. The usage text is put together at run time from settingsTable()
 * and kStopBound, so a new row in the table or a changed bound shows up in the help without an
 * edit here.
 */
#include "cmd/ozn/main/commandline.h"

#include <string_view>

#include "cmd/ozn/main/signals.h"
#include "cmd/ozn/settings/table.h"
#include "zolt/string.h"

#ifndef OZN_VERSION
#define OZN_VERSION "unknown"
#endif

namespace ozn {

CommandLine parseCommandLine(std::span<const char* const> args) {
  // The empty braces give Action::Serve through the default member value in CommandLine, so that
  // default must stay.
  if (args.empty()) return {};
  const std::string_view a = args[0];
  // One argument at most: --check --help is Misused and names the second, --help.
  if (args.size() > 1) return {Action::Misused, std::string(args[1])};
  if (a == "--check") return {Action::Check, {}};
  if (a == "--help" || a == "-h") return {Action::Help, {}};
  if (a == "--version" || a == "-V") return {Action::Version, {}};
  return {Action::Misused, std::string(a)};
}

std::string versionText() {
  // Adjacent literals are joined at compile time, so OZN_VERSION must be a quoted string.
  return "ozn " OZN_VERSION "\n";
}

std::string usageText() {
  std::string out =
      "Usage: ozn [--check | --help | --version]\n"
      "\n"
      "Authoritative DNS server for qova. with a read-only HTTP JSON API. It takes its settings\n"
      "from the environment alone (a variable set to the empty text counts as unset) and serves\n"
      "until it is stopped; see ozn(8).\n"
      "\n"
      "  --check        read and check every setting, print the usual lines, and exit 0 when\n"
      "                 all are good or 2; binds nothing and calls no peer\n"
      "  -h, --help     print this text and exit\n"
      "  -V, --version  print the version and exit\n"
      "\n"
      "Environment (unset means what the brackets say):\n";
  for (const SettingRow& row : settingsTable()) {
    // Names are padded to 22 columns; a longer one is not cut but pushes its meaning to the right.
    out += zolt::Sprintf("  %-22s %s [%s]\n", std::string(row.name).c_str(),
                         std::string(row.meaning).c_str(), std::string(row.fallback).c_str());
  }
  out += zolt::Sprintf(
      "\n"
      "Signals: SIGHUP runs a sync pass now (one more after a running one); SIGTERM and SIGINT\n"
      "stop accepting, give replies in flight up to %d s, and exit 0; a second one exits at once;\n"
      "SIGUSR1 and SIGUSR2 are ignored.\n"
      "\n"
      "Exit status: 0 stopped by SIGTERM or SIGINT, or --check found every setting good;\n"
      "1 the HTTP server stopped (its port taken or not allowed); 2 a bad setting or argument;\n"
      "128 + the signal number when a second SIGTERM or SIGINT cut a stop short.\n",
      static_cast<int>(kStopBound.count()));
  return out;
}

}  // namespace ozn
