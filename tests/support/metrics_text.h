#pragma once
// Reads a Prometheus text exposition back: every sample by its series text.

#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace ozntest {

// Sample value by series as written, e.g. `ozn_dns_queries_total{transport="udp"}`; comment
// lines are skipped.
inline std::map<std::string, double> exposedSamples(std::string_view text) {
  std::map<std::string, double> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The value of one series, 0 when it is not exposed.
inline double exposedValue(const std::map<std::string, double>& samples, const std::string& key) {
  const auto it = samples.find(key);
  return it == samples.end() ? 0 : it->second;
}

}  // namespace ozntest
