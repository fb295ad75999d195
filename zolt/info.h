#pragma once
// The system-information table, the setting lookup that consults it first, and its fill.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zolt {

// Process-wide facts, filled once at library start-up and never changed afterwards.
struct SysInfo {
  std::map<std::string, std::string, std::less<>> values;
};

// The process's table (empty before Start()).
const SysInfo& systemInfo();

// The table's value for key when non-empty, else the environment variable, else "".
std::string Env(std::string_view key);

// The operating-system queries the fill makes; tests hand in their own.
struct Platform {
  std::function<std::optional<std::string>(const std::string&)> getenv;  // nullopt: unset
  std::function<std::optional<std::string>()> accountName;  // login name of the real uid
  std::function<std::optional<std::string>()> hostname;
  std::function<std::optional<std::string>()> cwd;
  std::function<long()> pid;
  std::function<int()> numCPU;  // processors in the affinity mask at start
  std::function<std::string()> nowRfc3339;
};

// Logical processors in this process's affinity mask (so `taskset` bounds it), at least 1.
int NumCPU();

// The queries of the running process.
Platform SystemPlatform();

// Fills a table in the fixed order of keys; a failed query leaves its key out.
SysInfo FillSystemInfo(const Platform& platform);

// Username() against the given platform: account name, else USER, else USERNAME.
std::string UsernameFrom(const Platform& platform);
// The current user's login name.
std::string Username();

// Library start-up: makes the table and the asset-group registry, fills the table, then builds
// the default log. Runs once, before any setting is read; later calls do nothing.
void Start();

namespace detail {
// Env and Path against a given table and environment (the fill uses them on its own table).
std::string envIn(const SysInfo& info, const Platform& platform, std::string_view key);
}  // namespace detail

}  // namespace zolt
