#include "cmd/ozn/settings/settings.h"

#include <charconv>
#include <iterator>

#include "zolt/info.h"
#include "zolt/string.h"

namespace ozn {

std::string envDefault(std::string_view key, std::string_view fallback) {
  std::string v = zolt::Env(key);
  return v.empty() ? std::string(fallback) : v;
}

Settings readSettings() {
  return readSettings(zolt::Env);
}

Settings readSettings(const std::function<std::string(std::string_view)>& env) {
  const auto get = [&env](std::string_view key, std::string_view fallback) {
    std::string v = env(key);
    return v.empty() ? std::string(fallback) : v;
  };
  Settings s;
  s.daemonURL = get("DAEMON_URL", "http://127.0.0.1:46941");
  s.hsdURL = get("HSD_URL", "http://127.0.0.1:14037");
  s.hsdKey = get("HSD_API_KEY", "");
  s.dnsPort = get("DNS_PORT", "5354");
  s.checkSec = get("CHECK_INTERVAL", "15");
  s.mode = get("OZN_MODE", "light");
  s.httpPort = get("HTTP_PORT", "5553");
  s.metricsPort = get("METRICS_PORT", "");
  return s;
}

namespace {

// A whole decimal number from min to max, nothing around it; nullopt otherwise.
std::optional<long> wholeNumber(std::string_view text, long min, long max) {
  long v = 0;
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < min || v > max)
    return std::nullopt;
  return v;
}

// One optional numeric setting: its fallback when unset, its bounds and its unit for the line
// that rejects it.
struct Bounded {
  const char* key;
  long min, max, fallback;
  const char* what;
};

// Reads every item into values (same order); false with problem set at the first bad one.
template <size_t N>
bool readBounded(const std::function<std::string(std::string_view)>& env, const Bounded (&items)[N],
                 long (&values)[N], std::string& problem) {
  for (size_t i = 0; i < N; ++i) {
    const Bounded& it = items[i];
    const std::string text = env(it.key);
    if (text.empty()) {
      values[i] = it.fallback;
      continue;
    }
    const auto v = wholeNumber(text, it.min, it.max);
    if (!v) {
      problem = zolt::Sprintf("ozn: %s must be a whole number of %s from %ld to %ld, got \"%s\"",
                              it.key, it.what, it.min, it.max, text.c_str());
      return false;
    }
    values[i] = *v;
  }
  return true;
}

}  // namespace

std::optional<long> checkIntervalSeconds(std::string_view text) {
  return wholeNumber(text, 1, kMaxCheckIntervalSeconds);
}

std::optional<DNSLimits> readDnsLimits(const std::function<std::string(std::string_view)>& env,
                                       std::string& problem) {
  DNSLimits l;
  const Bounded items[] = {
      {"RRL_RATE", 0, kMaxRrlRate, l.rrlRate, "responses per second"},
      {"RRL_SLIP", 0, kMaxRrlSlip, l.rrlSlip, "limited replies per truncated one"},
      {"DNS_TCP_WRITE_TIMEOUT", 1, kMaxTcpWriteTimeout, l.tcpWriteTimeout.count(), "seconds"},
  };
  long values[std::size(items)] = {};
  if (!readBounded(env, items, values, problem)) return std::nullopt;
  l.rrlRate = static_cast<uint32_t>(values[0]);
  l.rrlSlip = static_cast<uint32_t>(values[1]);
  l.tcpWriteTimeout = std::chrono::seconds(values[2]);
  return l;
}

std::optional<HTTPLimits> readHTTPLimits(const std::function<std::string(std::string_view)>& env,
                                         std::string& problem) {
  HTTPLimits l;
  const Bounded items[] = {
      {"HTTP_HEADER_TIMEOUT", 1, kMaxHTTPTimeout, l.headerTimeout.count(), "seconds"},
      {"HTTP_IDLE_TIMEOUT", 1, kMaxHTTPTimeout, l.idleTimeout.count(), "seconds"},
      {"HTTP_WRITE_TIMEOUT", 1, kMaxHTTPTimeout, l.writeTimeout.count(), "seconds"},
      {"HTTP_MEMORY_BUDGET", 1, kMaxHTTPMemoryBudgetMiB, static_cast<long>(l.memoryBudget >> 20),
       "MiB"},
  };
  long values[std::size(items)] = {};
  if (!readBounded(env, items, values, problem)) return std::nullopt;
  l.headerTimeout = std::chrono::seconds(values[0]);
  l.idleTimeout = std::chrono::seconds(values[1]);
  l.writeTimeout = std::chrono::seconds(values[2]);
  l.memoryBudget = static_cast<size_t>(values[3]) << 20;
  return l;
}

std::vector<std::string> bannerLines(const Settings& s) {
  return {
      "Vorlane Name Server (OZN)",
      zolt::Sprintf("  Mode:      %s", s.mode.c_str()),
      zolt::Sprintf("  Chain:     %s", zolt::MaskURLPassword(s.daemonURL).c_str()),
      zolt::Sprintf("  HSD:       %s", zolt::MaskURLPassword(s.hsdURL).c_str()),
      zolt::Sprintf("  HTTP port: %s", s.httpPort.c_str()),
      zolt::Sprintf("  DNS port:  %s", s.dnsPort.c_str()),
      "",
  };
}

}  // namespace ozn
