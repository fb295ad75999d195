#pragma once
// The HTTP query API: routes, handlers and the server that carries them.

#include <string>

#include "cmd/ozn/state.h"
#include "zolt/error.h"

namespace ozn {

// Registers the routes and serves on address (":port", all local addresses) on the calling
// thread. Returns only when listening fails or the listener ends, with the reason.
zolt::ErrorPtr runHTTPServer(const std::string& address, const NameCache& cache,
                             const std::string& mode);

}  // namespace ozn
