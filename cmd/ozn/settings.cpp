#include "cmd/ozn/settings.h"

#include <charconv>

#include "zolt/info.h"
#include "zolt/string.h"

namespace ozn {

std::string envDefault(std::string_view key, std::string_view fallback) {
  std::string v = zolt::Env(key);
  return v.empty() ? std::string(fallback) : v;
}

Settings readSettings() {
  Settings s;
  s.daemonURL = envDefault("DAEMON_URL", "http://127.0.0.1:46941");
  s.hsdURL = envDefault("HSD_URL", "http://127.0.0.1:14037");
  s.hsdKey = envDefault("HSD_API_KEY", "");
  s.dnsPort = envDefault("DNS_PORT", "5354");
  s.checkSec = envDefault("CHECK_INTERVAL", "15");
  s.mode = envDefault("OZN_MODE", "light");
  s.httpPort = envDefault("HTTP_PORT", "5553");
  s.metricsPort = envDefault("METRICS_PORT", "");
  return s;
}

std::optional<long> checkIntervalSeconds(std::string_view text) {
  long v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || v <= 0 || v > kMaxCheckIntervalSeconds)
    return std::nullopt;
  return v;
}

std::optional<HTTPLimits> httpLimitsFrom(const std::function<std::string(std::string_view)>& lookup,
                                         std::string& problem) {
  HTTPLimits limits;
  const auto read = [&](std::string_view key, std::string_view unit, long max, auto apply) {
    const std::string text = lookup(key);
    if (text.empty()) return true;
    const auto v = checkIntervalSeconds(text);
    if (!v || *v > max) {
      problem = zolt::Sprintf("ozn: %s must be a positive whole number of %s, got \"%s\"",
                              std::string(key).c_str(), std::string(unit).c_str(), text.c_str());
      return false;
    }
    apply(*v);
    return true;
  };
  constexpr long kMaxSeconds = 86400L * 365;
  constexpr long kMaxMiB = 1L << 30;
  if (!read("HTTP_HEADER_TIMEOUT", "seconds", kMaxSeconds,
            [&](long v) { limits.headerTimeout = std::chrono::seconds(v); }) ||
      !read("HTTP_IDLE_TIMEOUT", "seconds", kMaxSeconds,
            [&](long v) { limits.idleTimeout = std::chrono::seconds(v); }) ||
      !read("HTTP_WRITE_TIMEOUT", "seconds", kMaxSeconds,
            [&](long v) { limits.writeTimeout = std::chrono::seconds(v); }) ||
      !read("HTTP_MEMORY_BUDGET", "MiB", kMaxMiB,
            [&](long v) { limits.memoryBudget = static_cast<size_t>(v) << 20; }))
    return std::nullopt;
  return limits;
}

std::optional<HTTPLimits> readHTTPLimits(std::string& problem) {
  return httpLimitsFrom([](std::string_view key) { return zolt::Env(key); }, problem);
}

std::string maskURLPassword(std::string_view url) {
  // scheme://user:password@host... ; only the authority part is looked at.
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::vector<std::string> bannerLines(const Settings& s) {
  return {
      "Vorlane Name Server (OZN)",
      zolt::Sprintf("  Mode:      %s", s.mode.c_str()),
      zolt::Sprintf("  Chain:     %s", maskURLPassword(s.daemonURL).c_str()),
      zolt::Sprintf("  HSD:       %s", maskURLPassword(s.hsdURL).c_str()),
      zolt::Sprintf("  HTTP port: %s", s.httpPort.c_str()),
      zolt::Sprintf("  DNS port:  %s", s.dnsPort.c_str()),
      "",
  };
}

}  // namespace ozn
