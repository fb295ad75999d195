#pragma once
// The one table of the service's environment variables: what `ozn --help` prints, and what the
// README, the manual page and /etc/default/ozn are checked against. A new variable (DNSTAP_SOCKET,
// say) is a row here, a field of StartupSettings read and checked in readStartupSettings, and an
// entry in each document and the unit's comment; StartupSettings.ReadsExactlyTheTablesVariables
// and settings_docs_e2e fail until all of them agree.

#include <span>
#include <string_view>

namespace ozn {

// Who reads a variable.
enum class SettingReader {
  Service,  // the settings code, at start (readStartupSettings)
  Peers,    // libcurl, for the peer calls
  Manager,  // set by systemd for the service; not one for /etc/default/ozn
};

struct SettingRow {
  std::string_view name;
  std::string_view fallback;  // what unset means, in a few words ("set by systemd": Manager)
  std::string_view meaning;   // one short line
  SettingReader reader = SettingReader::Service;
};

// Every variable, in the order the documents list them.
std::span<const SettingRow> settingsTable();

}  // namespace ozn
