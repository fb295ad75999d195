#pragma once
// The DNS listeners: UDP and TCP serving tasks over the name cache.

#include <string>

#include "cmd/ozn/state.h"
#include "zolt/error.h"

namespace ozn {

// Probes the UDP address, then starts the UDP and TCP serving tasks and returns at once.
// Returns the dns.bind error when the UDP port cannot be bound (nothing is started then).
zolt::ErrorPtr startDNSServer(const std::string& address, const NameCache& cache);

}  // namespace ozn
