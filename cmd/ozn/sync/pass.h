#pragma once
// What the sync reports to whoever watches it: each peer call as it returns, each pass as it
// ends. The pass calls the hooks on its own thread; nothing here knows who listens.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ozn {

enum class Peer : uint8_t { Hsd, Chain };

// One peer call: which peer, how long it took, and whether any answer came (a refused,
// unreachable, timed-out or oversized call did not).
struct PeerCall {
  Peer peer = Peer::Hsd;
  double seconds = 0;
  bool answered = false;
};
using PeerCallHook = std::function<void(const PeerCall&)>;

// What a finished pass left behind.
struct PassSummary {
  size_t names = 0;           // entries in the cache
  bool treeRoot = false;      // the pass read the tree root
  double seconds = 0;         // from its start to its end
  double endUnixSeconds = 0;  // when it ended
};
using PassHook = std::function<void(const PassSummary&)>;

}  // namespace ozn
