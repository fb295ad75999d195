#pragma once
// The DNS listeners' start: one address, served over UDP (dnsudp.h) and TCP (dnstcp.h).

#include <string>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/settings/settings.h"
#include "zolt/error.h"

namespace ozn {

namespace dnstap {
class Sink;
}

// Probes the UDP address, then starts the UDP and TCP serving tasks and returns at once.
// address is ":PORT" (every local address, IPv4 and IPv6), "IPv4:PORT" or "[IPv6]:PORT".
// Returns the dns.bind error when the UDP port cannot be bound (nothing is started then).
// Each transport serves with one thread per CPU (cpusAvailable(); TCP with fewer under a small
// descriptor limit) for the rest of the process; cache must outlive them. limits holds the rate
// limiting of UDP replies and the TCP write time limit; the defaults leave rate limiting off.
// answers holds the opt-in answering (EDNS, NSID, cookies, apex name servers); it must outlive the
// serving, and the default answers as without them. dnstap, when not null, logs every message
// both transports receive and send; it must outlive them.
zolt::ErrorPtr startDNSServer(const std::string& address, const NameCache& cache,
                              const DNSLimits& limits = {}, const AnswerOptions& answers = {},
                              dnstap::Sink* dnstap = nullptr);

}  // namespace ozn
