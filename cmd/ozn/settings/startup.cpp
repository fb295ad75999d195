/*
 * Turns environment settings into a checked StartupSettings. readStartupSettings pulls each value
 * through the reader it is given and passes addresses through addressList, which normalises them,
 * then through listenAddresses, which joins them to a port. Checks run in a fixed order and return
 * at the first failure with problem filled in, so fields belonging to later steps then still hold
 * their defaults. A caller has to look at problem before using anything else in the result.
 */
#include "cmd/ozn/settings/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <charconv>

#include "zolt/string.h"

namespace ozn {

namespace {

// The usual text form of an IPv4 or IPv6 address, or nullopt. Zone indexes are not taken: a
// listener on a link-local address is not what these settings are for.
std::optional<std::string> canonicalAddress(std::string_view text) {
  // inet_pton takes no brackets, so "[2001:db8::1]" is cut down to "2001:db8::1" first.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton reads up to a terminating zero, which a view into a longer list does not have; hence
  // the copy.
  const std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // A colon appears in every IPv6 text and in no IPv4 one, so it is enough to pick the family.
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  // Writing the parsed bytes back gives one spelling per address: "2001:DB8:0::1" and
  // "2001:db8::1" both come out as the latter, which the duplicate check in addressList relies on.
  return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
}

}  // namespace

std::optional<uint16_t> portNumber(std::string_view text) {
  unsigned v = 0;
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Three kinds of bad input end here: "53x" stops before the end of the text, "99999999999"
  // overflows unsigned and sets ec, and "0" or "70000" parse but fall outside the range. The range
  // check also makes the narrowing cast lossless.
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 1 || v > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<std::vector<std::string>> addressList(std::string_view key, std::string_view text,
                                                    std::string& problem) {
  std::vector<std::string> out;
  const std::string keyText(key);
  for (const std::string& part : zolt::Split(text, ",")) {
    const std::string_view entry = zolt::TrimBlanks(part);
    const auto address = canonicalAddress(entry);
    if (!address) {
      problem = zolt::Sprintf(
          "ozn: %s must be IPv4 or IPv6 addresses separated by commas, got \"%s\" in \"%s\"",
          keyText.c_str(), std::string(entry).c_str(), std::string(text).c_str());
      return std::nullopt;
    }
    // Compares normalised forms, so two spellings of one address count as a repeat. The scan is
    // linear, which suits short lists.
    if (std::find(out.begin(), out.end(), *address) != out.end()) {
      problem = zolt::Sprintf("ozn: %s lists %s twice, in \"%s\"", keyText.c_str(),
                              address->c_str(), std::string(text).c_str());
      return std::nullopt;
    }
    out.push_back(*address);
  }
  return out;
}

// Ties the header's constant to the platform's real structure: the build stops where sun_path is
// not 108 bytes.
static_assert(kMaxUnixSocketPath + 1 == sizeof(sockaddr_un::sun_path));

std::vector<std::string> listenAddresses(const std::vector<std::string>& hosts,
                                         std::string_view port) {
  const std::string p(port);
  if (hosts.empty()) return {":" + p};
  std::vector<std::string> out;
  out.reserve(hosts.size());
  // An IPv6 host needs brackets, or its own colons would run into the one before the port:
  // "2001:db8::1" and "53" give "[2001:db8::1]:53".
  for (const std::string& h : hosts)
    out.push_back(h.find(':') == std::string::npos ? h + ":" + p : "[" + h + "]:" + p);
  return out;
}

StartupSettings readStartupSettings(const EnvReader& env) {
  StartupSettings s;
  // First, so that even the line about a bad setting goes out with its priority.
  s.journalStream = env("JOURNAL_STREAM");
  s.settings = readSettings(env);

  const auto interval = checkIntervalSeconds(s.settings.checkSec);
  if (!interval) {
    s.problem =
        zolt::Sprintf("ozn: CHECK_INTERVAL must be a positive whole number of seconds, got \"%s\"",
                      s.settings.checkSec.c_str());
    return s;
  }
  s.checkInterval = *interval;
  const auto dns = readDnsLimits(env, s.problem);
  if (!dns) return s;
  s.dnsLimits = *dns;
  const auto http = readHTTPLimits(env, s.problem);
  if (!http) return s;
  s.httpLimits = *http;

  struct Port {
    const char* key;
    const std::string& text;
  };
  // Each entry refers to a string inside s rather than copying it, so s.settings must stay in
  // place during the loop.
  for (const Port& p :
       {Port{"DNS_PORT", s.settings.dnsPort}, Port{"HTTP_PORT", s.settings.httpPort},
        Port{"METRICS_PORT", s.settings.metricsPort}}) {
    if (p.text.empty() || portNumber(p.text)) continue;  // only METRICS_PORT may be unset
    s.problem = zolt::Sprintf("ozn: %s must be a port number from 1 to 65535, got \"%s\"", p.key,
                              p.text.c_str());
    return s;
  }

  struct List {
    const char* key;
    const std::string& port;
    std::vector<std::string>& out;
  };
  // Runs after the port loop, so every non-empty port joined to an address here has already passed
  // portNumber. Results go straight into s through the out reference.
  for (const List& l : {List{"DNS_ADDRESSES", s.settings.dnsPort, s.dnsListen},
                        List{"HTTP_ADDRESSES", s.settings.httpPort, s.httpListen},
                        List{"METRICS_ADDRESSES", s.settings.metricsPort, s.metricsListen}}) {
    const std::string text = env(l.key);
    std::vector<std::string> hosts;
    if (!text.empty()) {
      auto got = addressList(l.key, text, s.problem);
      if (!got) return s;
      hosts = std::move(*got);
    }
    // The list is parsed before this test, so a malformed METRICS_ADDRESSES is reported as such
    // even when METRICS_PORT is unset.
    if (l.port.empty()) {  // METRICS_PORT unset: no metrics listener
      if (!hosts.empty()) {
        s.problem = zolt::Sprintf("ozn: %s is set but METRICS_PORT is not", l.key);
        return s;
      }
      continue;
    }
    l.out = listenAddresses(hosts, l.port);
  }

  // Only the path's form is checked: the reader may start after ozn, which reconnects to it.
  if (const std::string dnstap = env("DNSTAP_SOCKET"); !dnstap.empty()) {
    // A value of blanks alone passes the outer test but is empty once trimmed, so it is an error
    // and does not count as unset.
    const std::string_view path = zolt::TrimBlanks(dnstap);
    if (path.empty() || path.size() > kMaxUnixSocketPath) {
      s.problem = zolt::Sprintf(
          "ozn: DNSTAP_SOCKET must be a Unix socket path of 1 to %zu bytes, got \"%s\"",
          kMaxUnixSocketPath, dnstap.c_str());
      return s;
    }
    s.dnstapSocket = std::string(path);
  }
  auto standards = readDNSStandards(env, s.problem);
  if (!standards) return s;
  s.standards = std::move(*standards);
  return s;
}

}  // namespace ozn
