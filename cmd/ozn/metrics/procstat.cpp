/*
 * Gathers CPU time, memory, start time and descriptor counts of the running process from /proc and
 * system calls. The reader fetches the two /proc texts first and passes them, with the clock tick
 * rate and page size, to parsers that do no I/O of their own. The boot time has to be parsed
 * before the process line, whose start time counts from boot. A missing text or required field
 * gives nullopt for the whole result, while a failed descriptor lookup only leaves its figure at
 * 0.
 */
#include "cmd/ozn/metrics/procstat.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace ozn {

namespace {

// Reads through to the end instead of asking for a size first, since files under /proc report a
// size of 0.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The whole field must be decimal digits that fit the integer: "12" gives 12, while "", "-1" and
// "12x" give nullopt.
std::optional<double> number(std::string_view field) {
  unsigned long long v = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return static_cast<double>(v);
}

// Entries of /proc/self/fd, the one opened to read it excepted.
std::optional<double> openDescriptors() {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir.get()))
    if (e->d_name[0] != '.') ++n;
  // The guard keeps an empty listing from giving -1.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

std::optional<ProcessFigures> parseProcStat(std::string_view stat, double ticksPerSecond,
                                            double pageBytes, double bootTimeSeconds) {
  // The command name is in parentheses and may hold spaces and ")": the fields start after the
  // last ")". Field 3 (state) comes first there.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::vector<std::string_view> fields;
  size_t i = close + 1;
  while (i < stat.size()) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n'))
      ++i;
    const size_t start = i;
    while (i < stat.size() && stat[i] != ' ' && stat[i] != '\n')
      ++i;
    if (i > start) fields.push_back(stat.substr(start, i - start));
  }
  // Field n of the manual page is fields[n - 3].
  const auto field = [&](size_t n) -> std::optional<double> {
    // Field 24, the last one asked for, is index 21, so a text with fewer than 22 fields after the
    // name is refused.
    if (n - 3 >= fields.size()) return std::nullopt;
    return number(fields[n - 3]);
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessFigures f;
  f.cpuSeconds = (*utime + *stime) / ticksPerSecond;
  // With a boot time of 1000, a start of 250 ticks and 100 ticks per second this gives 1002.5.
  f.startTimeSeconds = bootTimeSeconds + *start / ticksPerSecond;
  f.virtualBytes = *vsize;
  f.residentBytes = *rss * pageBytes;
  return f;
}

std::optional<double> parseBootTime(std::string_view procStat) {
  size_t at = 0;
  while (at < procStat.size()) {
    size_t end = procStat.find('\n', at);
    // A last line without a newline is still looked at; at then passes the end and the loop stops.
    if (end == std::string_view::npos) end = procStat.size();
    const std::string_view line = procStat.substr(at, end - at);
    if (line.starts_with("btime ")) return number(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessFigures> readProcessFigures() {
  const auto stat = readFile("/proc/self/stat");
  const auto sys = readFile("/proc/stat");
  if (!stat || !sys) return std::nullopt;
  const auto boot = parseBootTime(*sys);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!boot || ticks <= 0 || page <= 0) return std::nullopt;
  auto f = parseProcStat(*stat, static_cast<double>(ticks), static_cast<double>(page), *boot);
  if (!f) return std::nullopt;
  if (const auto fds = openDescriptors()) f->openFds = *fds;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) f->maxFds = static_cast<double>(lim.rlim_cur);
  return f;
}

}  // namespace ozn
