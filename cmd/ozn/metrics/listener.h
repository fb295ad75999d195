#pragma once
// The metrics listener: the Prometheus exposition on GET /metrics, served by the service's own
// HTTP server on a port of its own.

#include <string>
#include <vector>

#include "cmd/ozn/http/server.h"
#include "zolt/error.h"

namespace ozn {

// The listener's request -> reply function: GET or HEAD of /metrics (with any query) gives the
// exposition, anything else 404. Never throws.
Reply metricsReply(const HTTPRequest& request);

// Listens on address (":port": every local address), turns counting on and serves on a thread of
// its own for the rest of the process. Returns the reason when it cannot listen; nothing is
// started or counted then.
zolt::ErrorPtr startMetricsServer(const std::string& address);
// The same on each of addresses (at least one), with one thread for them all.
zolt::ErrorPtr startMetricsServer(const std::vector<std::string>& addresses);

}  // namespace ozn
