#pragma once
// The process figures every Prometheus client reports (process_*), read from /proc when asked.

#include <optional>
#include <string_view>

namespace ozn {

struct ProcessFigures {
  double cpuSeconds = 0;        // user + system time
  double residentBytes = 0;     // resident set size
  double virtualBytes = 0;      // virtual memory size
  double startTimeSeconds = 0;  // since the Unix epoch
  double openFds = 0;           // descriptors open now
  double maxFds = 0;            // the soft descriptor limit
};

// The figures of this process; nullopt when /proc cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// The figures in the text of /proc/PID/stat: CPU time, memory and start time, given the clock
// ticks and page size of the system and its boot time (/proc/stat "btime"). Descriptor figures
// are left at 0. nullopt when the text is not of that form.
std::optional<ProcessFigures> parseProcStat(std::string_view stat, double ticksPerSecond,
                                            double pageBytes, double bootTimeSeconds);

// The "btime" of the text of /proc/stat, or nullopt.
std::optional<double> parseBootTime(std::string_view procStat);

}  // namespace ozn
