#pragma once
// DNS over TCP: length-prefixed messages on connections served by per-thread event loops, with
// pipelined queries read together, a limit on messages and idle time per connection, a write
// time limit, and closes that deliver what was written first.

#include <string>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/net/listen.h"
#include "cmd/ozn/settings/settings.h"

namespace ozn {

namespace dnstap {
class Sink;
}

// Prints the listening line, listens on a and serves on up to threads event loops, then
// returns; when listening fails, prints the error line instead. address is the text given at
// start, for the lines. A reply that makes no progress for limits.tcpWriteTimeout resets its
// connection. Serving runs for the rest of the process; cache must outlive it. Throws
// (std::exception) only when no event loop or thread can be made at all. answers holds the opt-in
// answering and must outlive the serving too; dnstap, when not null, is given every message
// received and every reply sent, and must outlive the serving.
void startDNSOverTCP(const ListenAddr& a, const std::string& address, const NameCache& cache,
                     unsigned threads, const DNSLimits& limits, const AnswerOptions& answers,
                     dnstap::Sink* dnstap = nullptr);

}  // namespace ozn
