#include "cmd/ozn/settings/settings.h"

#include <arpa/inet.h>

#include <algorithm>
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

namespace {

// A host name of letters, digits, hyphens and underscores in labels of 1 to 63 bytes, 255 bytes at
// most on the wire; fq is the name with its final dot.
bool hostName(std::string_view name, std::string& fq) {
  fq = std::string(name);
  if (fq.empty() || fq == ".") return false;
  if (fq.back() != '.') fq += '.';
  if (fq.size() + 1 > 255) return false;
  size_t label = 0;
  for (size_t i = 0; i < fq.size(); ++i) {
    const char c = fq[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// At or below "qova.", letter case ignored.
bool insideZone(std::string_view fq) {
  constexpr std::string_view kApex = "qova.";
  if (fq.size() < kApex.size()) return false;
  if (!zolt::EqualFoldASCII(fq.substr(fq.size() - kApex.size()), kApex)) return false;
  return fq.size() == kApex.size() || fq[fq.size() - kApex.size() - 1] == '.';
}

}  // namespace

std::optional<std::vector<ZoneNameServer>> parseZoneNS(std::string_view text,
                                                       std::string& problem) {
  std::vector<ZoneNameServer> out;
  const auto bad = [&](std::string_view item, const char* why) {
    problem = zolt::Sprintf("ozn: ZONE_NS: \"%s\" %s", std::string(item).c_str(), why);
    return std::nullopt;
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = zolt::TrimBlanks(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      problem =
          "ozn: ZONE_NS must be comma-separated NAME or NAME=ADDR ADDR... items, got an empty one";
      return std::nullopt;
    }
    const size_t eq = item.find('=');
    ZoneNameServer ns;
    if (!hostName(zolt::TrimBlanks(item.substr(0, eq)), ns.name))
      return bad(item, "is no host name");
    ns.inZone = insideZone(ns.name);
    if (ns.inZone && ns.name.size() == 5) return bad(item, "is the apex, not a name below it");
    if (eq != std::string_view::npos) {
      if (!ns.inZone) return bad(item, "gives addresses for a name outside qova.");
      std::string_view rest = item.substr(eq + 1);
      while (!(rest = zolt::TrimBlanks(rest)).empty()) {
        const size_t sp = rest.find_first_of(" \t");
        const std::string addr(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
        std::array<uint8_t, 4> v4{};
        std::array<uint8_t, 16> v6{};
        if (::inet_pton(AF_INET, addr.c_str(), v4.data()) == 1)
          ns.ipv4.push_back(v4);
        else if (::inet_pton(AF_INET6, addr.c_str(), v6.data()) == 1)
          ns.ipv6.push_back(v6);
        else
          return bad(item, "holds an address that does not parse");
      }
      if (ns.ipv4.empty() && ns.ipv6.empty()) return bad(item, "lists no address after =");
    } else if (ns.inZone) {
      return bad(item, "is inside qova. and needs its addresses (NAME=ADDR ...)");
    }
    out.push_back(std::move(ns));
  }
  return out;
}

std::optional<DNSStandards> readDNSStandards(
    const std::function<std::string(std::string_view)>& env, std::string& problem) {
  DNSStandards d;
  const Bounded items[] = {
      {"EDNS_UDP_SIZE", kMinEdnsUDPSize, kMaxEdnsUDPSize, 0, "bytes"},
  };
  long values[std::size(items)] = {};
  if (!readBounded(env, items, values, problem)) return std::nullopt;
  d.ednsUDPSize = static_cast<uint16_t>(values[0]);
  d.nsid = env("NSID");
  d.cookieSecret = env("DNS_COOKIE_SECRET");
  if (!d.nsid.empty()) {
    const bool printable =
        std::all_of(d.nsid.begin(), d.nsid.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (d.nsid.size() > kMaxNSIDSize || !printable) {
      problem =
          zolt::Sprintf("ozn: NSID must be 1 to %zu printable ASCII characters", kMaxNSIDSize);
      return std::nullopt;
    }
  }
  for (const char* key : {"NSID", "DNS_COOKIE_SECRET"}) {
    const bool set = std::string_view(key) == "NSID" ? !d.nsid.empty() : !d.cookieSecret.empty();
    if (set && d.ednsUDPSize == 0) {
      problem = zolt::Sprintf("ozn: %s needs EDNS_UDP_SIZE to be set", key);
      return std::nullopt;
    }
  }
  if (const std::string ns = env("ZONE_NS"); !ns.empty()) {
    auto parsed = parseZoneNS(ns, problem);
    if (!parsed) return std::nullopt;
    d.zoneNS = std::move(*parsed);
  }
  return d;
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
