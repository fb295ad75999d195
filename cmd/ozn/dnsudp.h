#pragma once
// DNS over UDP: workers that take datagrams in batches, answer each and send the replies from
// the address each query was sent to.

#include <string>

#include "cmd/ozn/netlisten.h"
#include "cmd/ozn/state.h"

namespace ozn {

// Prints the listening line and starts threads workers on the bound socket, then returns. When
// the socket cannot report the address a datagram was sent to, prints the error line and serves
// nothing. address is the text given at start, for the lines. The workers run for the rest of
// the process; cache must outlive them.
void startDNSOverUDP(BoundSocket socket, const std::string& address, const NameCache& cache,
                     unsigned threads);

}  // namespace ozn
