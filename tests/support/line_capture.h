#pragma once
// The lines the code under test prints, kept in order instead of reaching the test output.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zolt/string.h"

namespace ozntest {

// Takes over the print sink while it lives and gives it back on the way out. Serving threads may
// print at any time, so the lines are guarded; a capture that such threads outlive must itself
// live for the process (see forever() in served_cache.h).
class LineCapture {
 public:
  LineCapture() {
    zolt::SetPrintlnSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LineCapture() { zolt::SetPrintlnSink(nullptr); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // Every line so far, each as printed (its final line feed included).
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ozntest
