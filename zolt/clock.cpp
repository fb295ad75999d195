/*
 * Reads the time from a replaceable source of Unix seconds, or from the system clock when none is
 * set, and formats it as local time of day or UTC.
 */
#include "zolt/clock.h"

#include <ctime>

#include "zolt/string.h"

namespace zolt {

namespace {
std::function<int64_t()>& source() {
  static std::function<int64_t()> s;
  return s;
}

// Gives "" if the text does not fit in 32 bytes with its terminator.
std::string format(const std::tm& tm, const char* fmt) {
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}
}  // namespace

// An empty function brings back the system clock.
void SetClock(std::function<int64_t()> unix_seconds) {
  source() = std::move(unix_seconds);
}

int64_t UnixSeconds() {
  if (const auto& s = source()) return s();
  return static_cast<int64_t>(std::time(nullptr));
}

std::string LocalTimeOfDay() {
  const std::time_t t = static_cast<std::time_t>(UnixSeconds());
  std::tm tm{};
  localtime_r(&t, &tm);
  return format(tm, "%H:%M:%S");
}

void PrintlnStamped(std::string_view text, Priority priority) {
  std::string line = "[" + LocalTimeOfDay() + "] ";
  line += text;
  Println(line, priority);
}

std::string UtcRfc3339() {
  const std::time_t t = static_cast<std::time_t>(UnixSeconds());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format(tm, "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace zolt
