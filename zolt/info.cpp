/*
 * Collects facts about the process and its surroundings into one string table, and answers setting
 * lookups from that table before the environment. FillSystemInfo makes its queries through the
 * Platform it is given, so the same fill runs on the real process or on substitutes. Start runs it
 * once with the real queries and then installs the default log. Lookups take no lock, so Start has
 * to finish before other threads read the table.
 */
#include "zolt/info.h"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "zolt/clock.h"
#include "zolt/log.h"
#include "zolt/path.h"
#include "zolt/string.h"

namespace zolt {

namespace {
SysInfo& table() {
  static SysInfo info;
  return info;
}

// An unset variable and a Platform without getenv both give the empty string, so callers can't
// tell unset from empty.
std::string getenvOr(const Platform& p, const std::string& key) {
  auto v = p.getenv ? p.getenv(key) : std::nullopt;
  return v ? *v : std::string();
}
}  // namespace

namespace detail {
// Takes the table as a parameter because the fill looks up entries while its own table is still
// being built, before table() holds them.
std::string envIn(const SysInfo& info, const Platform& platform, std::string_view key) {
  if (auto it = info.values.find(key); it != info.values.end() && !it->second.empty()) {
    return it->second;
  }
  return getenvOr(platform, std::string(key));
}
}  // namespace detail

const SysInfo& systemInfo() {
  return table();
}

std::string Env(std::string_view key) {
  if (auto it = table().values.find(key); it != table().values.end() && !it->second.empty()) {
    return it->second;
  }
  // A string_view need not end in a null byte, which getenv relies on, hence the copy into a
  // string.
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails, for instance, when the kernel's mask is larger than cpu_set_t; the count of
  // online processors then stands in, and 1 after that.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Platform SystemPlatform() {
  Platform p;
  p.getenv = [](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  p.accountName = []() -> std::optional<std::string> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    // A uid with no entry gives 0 with out left null, so both are checked. The strings in pw point
    // into buf, so the name is copied before buf goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
      return std::nullopt;
    }
    return std::string(out->pw_name);
  };
  p.hostname = []() -> std::optional<std::string> {
    char buf[256] = {};
    // Offering one byte less than the buffer keeps the zeroed last byte as terminator, even for a
    // name that was cut off.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  p.cwd = []() -> std::optional<std::string> {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
    return std::string(buf.data());
  };
  p.pid = [] { return static_cast<long>(::getpid()); };
  p.numCPU = NumCPU;
  p.nowRfc3339 = [] { return UtcRfc3339(); };
  return p;
}

std::string UsernameFrom(const Platform& platform) {
  if (platform.accountName) {
    if (auto name = platform.accountName()) return *name;
  }
  if (auto user = getenvOr(platform, "USER"); !user.empty()) return user;
  return getenvOr(platform, "USERNAME");
}

std::string Username() {
  return UsernameFrom(SystemPlatform());
}

SysInfo FillSystemInfo(const Platform& p) {
  SysInfo info;
  auto set = [&info](const char* key, std::string value) {
    info.values.emplace(key, std::move(value));  // each key at most once
  };
  auto env = [&p](const char* key) { return getenvOr(p, key); };
  // Reads DS and DIR_HOME from the table being filled, so both have to be set before the first
  // call.
  auto path = [&](std::vector<std::string> segs) {
    return PathWith(detail::envIn(info, p, "DS"), detail::envIn(info, p, "DIR_HOME"), segs);
  };

  set("OS", "linux");
  set("ARCH", "amd64");
  set("GO", __VERSION__);
  set("DS", "/");
  set("PS", ":");
  set("PID", std::to_string(p.pid ? p.pid() : 0));
  set("NUM_CPU", std::to_string(p.numCPU ? p.numCPU() : 1));
  set("USER", UsernameFrom(p));
  if (p.hostname) {
    if (auto h = p.hostname()) set("HOSTNAME", *h);
  }
  if (auto z = env("ZOLT_HOME"); !z.empty()) {
    set("DIR_HOME", z);
  } else if (auto h = env("HOME"); !h.empty()) {
    set("DIR_HOME", h);
  }
  set("DIR_DOWNLOADS", path({"Downloads"}));
  set("DIR_CODE", path({"Code"}));
  const std::string home = env("HOME");
  // With HOME=/home/u and XDG_CACHE_HOME unset, DIR_CACHE becomes /home/u/.cache. The fallback
  // uses HOME itself, so ZOLT_HOME doesn't move it.
  auto xdgDir = [&](const char* key, const char* xdg, const char* suffix) {
    const std::string v = env(xdg);
    if (!v.empty()) {
      if (v[0] == '/') set(key, v);  // a relative value leaves the key out, with no fall-back
    } else if (!home.empty()) {
      set(key, home + suffix);
    }
  };
  xdgDir("DIR_CONFIG", "XDG_CONFIG_HOME", "/.config");
  xdgDir("DIR_CACHE", "XDG_CACHE_HOME", "/.cache");
  const std::string tmp = env("TMPDIR");
  set("DIR_TMP", tmp.empty() ? std::string("/tmp") : tmp);
  if (p.cwd) {
    if (auto c = p.cwd()) set("DIR_CWD", *c);
  }
  if (auto d = env("XDG_DATA_HOME"); !d.empty()) {
    set("DIR_DATA", d);
  } else if (auto h = detail::envIn(info, p, "DIR_HOME"); !h.empty()) {
    set("DIR_DATA", path({h, ".local", "share"}));
  }
  set("ZOLT_START", p.nowRfc3339 ? p.nowRfc3339() : UtcRfc3339());
  return info;
}

void Start() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one is done, so each of them returns with the
  // table filled.
  std::call_once(once, [] {
    table().values.clear();
    assetGroups().clear();
    table() = FillSystemInfo(SystemPlatform());
    LogOptions opts;
    opts.Level = LevelInfo;
    SetDefaultLog(NewLog(opts));
  });
}

}  // namespace zolt
