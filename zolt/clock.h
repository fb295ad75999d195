#pragma once
// Wall-clock reading behind a replaceable source, so exact output lines can be tested.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zolt/string.h"

namespace zolt {

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t UnixSeconds();
// Local time of day as "HH:MM:SS" (24-hour clock).
std::string LocalTimeOfDay();
// Writes "[HH:MM:SS] " (the local time of day) and text as one line, through Println.
void PrintlnStamped(std::string_view text, Priority priority = Priority::Info);
// Current UTC time as RFC 3339 to whole seconds: "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcRfc3339();

// Replaces the clock (tests only, before any thread starts); null restores the system clock.
void SetClock(std::function<int64_t()> unix_seconds);

}  // namespace zolt
