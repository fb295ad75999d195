#pragma once
// The metrics listener: the Prometheus exposition on GET /metrics, served by the service's own
// HTTP server on a port of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/ozn/http/server.h"
#include "zolt/error.h"

namespace ozn {

// The listener's request -> reply function: GET or HEAD of /metrics (with any query) gives the
// exposition, anything else 404. Never throws.
Reply metricsReply(const HTTPRequest& request);

// The limits of the metrics listener, from those of the API's: the same time limits, and its own
// small share of memory (a sixteenth of the API's budget, at least 1 MiB), so that scrapes and
// whoever holds its connections never take what the API and DNS need.
HTTPLimits metricsLimits(const HTTPLimits& api);
// The connections it keeps open at once: a sixteenth of the descriptor limit nofile, from 4 to
// 64 (a scraper needs one).
size_t metricsConnections(uint64_t nofile);

// Listens on address (":port": every local address) with the limits above, turns counting on and
// serves on a thread of its own for the rest of the process. Returns the reason when it cannot
// listen; nothing is started or counted then.
zolt::ErrorPtr startMetricsServer(const std::string& address, const HTTPLimits& apiLimits = {});
// The same on each of addresses (at least one), with one thread for them all.
zolt::ErrorPtr startMetricsServer(const std::vector<std::string>& addresses,
                                  const HTTPLimits& apiLimits = {});

}  // namespace ozn
