#pragma once
// The service's dnstap query log: the sink opened when DNSTAP_SOCKET is set, before the DNS
// listeners that log to it, and a part of the stop after them.

#include <memory>
#include <string>

#include "cmd/ozn/dnstap/sink.h"
#include "cmd/ozn/net/drain.h"

namespace ozn {

// Opens the sink for socketPath and prints "dnstap: logging DNS queries and replies to PATH".
// Null with nothing printed when socketPath is empty (dnstap off); null with the WARNING line
// when the sink cannot be opened (DNS is then served without it). A reader that is not there
// yet is no failure: the sink finds it when it comes.
std::unique_ptr<dnstap::Sink> openQueryLog(const std::string& socketPath);

// Lists sink in the stop, which then waits (within its bound) until what was logged has reached a
// connected reader. Join it after the DNS listeners have joined: the stop looks at its
// participants in the order they joined, so each look at the queue comes after the listeners
// have said that nothing is in flight, and so nothing more is logged.
drain::Membership flushQueryLogOnStop(const dnstap::Sink& sink);

}  // namespace ozn
