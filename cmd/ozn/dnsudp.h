#pragma once
// DNS over UDP: workers that take datagrams in batches, answer each and send the replies from
// the address each query was sent to.

#include <string>
#include <vector>

#include "cmd/ozn/netlisten.h"
#include "cmd/ozn/state.h"

namespace ozn {

// Prints the listening line and starts threads workers on each bound socket (one listener's
// sockets, bindDatagramListeners), then returns. When a socket cannot report the address a
// datagram was sent to, prints the error line and serves nothing from there on. address is the
// text given at start, for the lines. The workers run for the rest of the process; cache must
// outlive them.
void startDNSOverUDP(std::vector<BoundSocket> sockets, const std::string& address,
                     const NameCache& cache, unsigned threads);

}  // namespace ozn
