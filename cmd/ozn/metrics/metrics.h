#pragma once
// The Prometheus figures of the service: the serving counters summed over their threads, the
// sync pass figures, the build and the process, written out in the text exposition format.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ozn::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A peer call that got no answer (refused, timed out, oversized, ...).
enum class Peer : uint8_t { Hsd, Chain };
void peerFailure(Peer peer);
// A peer call ended after seconds, answered or not.
void peerCallEnded(Peer peer, double seconds);

// What a sync pass leaves behind, recorded as it ends.
struct PassEnd {
  double seconds = 0;         // from its start to its end
  double endUnixSeconds = 0;  // when it ended
  bool treeRoot = false;      // it read the tree root
  size_t names = 0;           // names cached after it
};
void passEnded(const PassEnd& pass);

// Every family with its help text, in the text format (version 0.0.4). Throws only when out of
// memory.
std::string exposition();

}  // namespace ozn::metrics
