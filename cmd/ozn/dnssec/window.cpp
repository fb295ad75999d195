#include "cmd/ozn/dnssec/window.h"

namespace ozn::dnssec {

Window windowAt(int64_t unixSeconds) {
  int64_t index = unixSeconds / kWindowPeriod;
  if (unixSeconds % kWindowPeriod < 0) --index;  // floor, for a clock set before 1970
  const int64_t start = index * kWindowPeriod;
  // Serial-number time: the low 32 bits, read by validators relative to their own clock.
  return Window{index, static_cast<uint32_t>(start - kInceptionLead),
                static_cast<uint32_t>(start + kWindowPeriod + kMinRemaining)};
}

}  // namespace ozn::dnssec
