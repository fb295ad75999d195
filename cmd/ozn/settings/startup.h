#pragma once
// Every setting start-up reads, read and checked in one go before anything is bound or any peer
// is called: what the service runs with, and all that `ozn --check` looks at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/settings/settings.h"

namespace ozn {

using EnvReader = std::function<std::string(std::string_view)>;

// The port of a *_PORT setting: a whole number from 1 to 65535 with nothing around it, or
// nullopt.
std::optional<uint16_t> portNumber(std::string_view text);

// An address list setting (DNS_ADDRESSES, HTTP_ADDRESSES, METRICS_ADDRESSES): IPv4 and IPv6
// addresses separated by commas, spaces around each allowed, an IPv6 one bare or in brackets.
// Returns the addresses in their usual text form, in the order given; nullopt with problem set
// (the line to print, naming key) for an entry that is no address, an empty entry or an address
// given twice.
std::optional<std::vector<std::string>> addressList(std::string_view key, std::string_view text,
                                                    std::string& problem);

// What the listeners are given for port on each of hosts ("192.0.2.1:53", "[2001:db8::1]:53"),
// or ":port" alone (every local address) when hosts is empty.
std::vector<std::string> listenAddresses(const std::vector<std::string>& hosts,
                                         std::string_view port);

// The longest path a Unix socket address holds (sun_path less its terminating zero).
inline constexpr size_t kMaxUnixSocketPath = 107;

struct StartupSettings {
  Settings settings;
  long checkInterval = 15;
  DNSLimits dnsLimits;
  HTTPLimits httpLimits;
  std::vector<std::string> dnsListen;      // the DNS listeners' addresses, one or more
  std::vector<std::string> httpListen;     // the HTTP API's, one or more
  std::vector<std::string> metricsListen;  // the metrics listener's; empty when it is off
  std::string journalStream;               // JOURNAL_STREAM, as the service manager set it
  DNSStandards standards;                  // EDNS_UDP_SIZE, NSID, DNS_COOKIE_SECRET, ZONE_NS
  std::string dnstapSocket;  // DNSTAP_SOCKET, blanks around it trimmed; empty: no dnstap
  // The line to print when a setting is bad (the first one found, in the order start-up has
  // always checked them: CHECK_INTERVAL, the DNS limits, the HTTP limits, then the ports and the
  // address lists, then DNSTAP_SOCKET and the DNS standards); empty when every setting is good.
  std::string problem;
};

// Reads every setting through env (an empty value counts as unset) and checks each; stops at the
// first bad one, with problem set. Binds nothing and calls no peer.
StartupSettings readStartupSettings(const EnvReader& env);

}  // namespace ozn
