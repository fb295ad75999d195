#pragma once
// DNS over UDP: workers that take datagrams in batches, answer each and send the replies from
// the address each query was sent to; a reply no datagram carries goes out truncated (TC=1), and
// with rate limiting on, replies past a source prefix's rate are truncated or dropped.

#include <string>
#include <vector>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/net/listen.h"
#include "cmd/ozn/settings/settings.h"

namespace ozn {

namespace dnstap {
class Sink;
}

// Prints the listening line and starts threads workers on each bound socket (one listener's
// sockets, bindDatagramListeners), then returns. When a socket cannot report the address a
// datagram was sent to, prints the error line and serves nothing. address is the text given at
// start, for the lines. The workers run for the rest of the process; cache must outlive them.
// limits.rrlRate above 0 turns rate limiting on, with limits.rrlSlip, over all the sockets.
// answers holds the opt-in answering and must outlive the workers too; dnstap, when not null, is
// given every query received and every reply sent (the query alone of one dropped by rate
// limiting), and must outlive the workers.
void startDNSOverUDP(std::vector<BoundSocket> sockets, const std::string& address,
                     const NameCache& cache, unsigned threads, const DNSLimits& limits,
                     const AnswerOptions& answers, dnstap::Sink* dnstap = nullptr);

}  // namespace ozn
