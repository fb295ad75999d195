#pragma once
// The Prometheus figures of the service: the serving counters summed over their threads, the
// sync pass figures, the build and the process, written out in the text exposition format.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/ozn/sync/pass.h"

namespace ozn::dnstap {
class Sink;
}

namespace ozn::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A peer call: its duration observed, and counted as a failure when it got no answer. Set as the
// sync's call hook.
void peerCall(const PeerCall& call);

// What a sync pass left behind, recorded as it ends.
void passEnded(const PassSummary& pass);

// From now on the exposition holds sink's figures (ozn_dnstap_written_total and
// ozn_dnstap_dropped_total), read from it when collected; null takes them out again. sink must
// outlive every collection while it is watched.
void watchDnstap(const dnstap::Sink* sink);

// Every family with its help text, in the text format (version 0.0.4). Throws only when out of
// memory.
std::string exposition();

}  // namespace ozn::metrics
