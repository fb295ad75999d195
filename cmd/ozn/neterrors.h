#pragma once
// Which socket failures are passing ones, shared by the DNS and HTTP listeners.

namespace ozn {

// True for an errno that comes from load, a client's haste or a passing network state (out of
// descriptors or buffers, an aborted connection, an interrupted call), not from a broken socket:
// the listener waits briefly and goes on.
bool temporarySocketError(int e);

}  // namespace ozn
