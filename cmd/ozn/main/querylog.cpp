/*
 * Turns a socket path into an open dnstap sink, or null, and lets the stop see whether logged
 * messages are still unsent.
 */
#include "cmd/ozn/main/querylog.h"

#include "zolt/string.h"

#ifndef OZN_VERSION
#define OZN_VERSION "unknown"
#endif

namespace ozn {

std::unique_ptr<dnstap::Sink> openQueryLog(const std::string& socketPath) {
  if (socketPath.empty()) return nullptr;
  dnstap::SinkOptions options;
  options.socketPath = socketPath;
  options.version = OZN_VERSION;
  zolt::ErrorPtr err;
  auto sink = dnstap::Sink::open(options, err);
  if (!sink) {
    zolt::Println(
        zolt::Sprintf("WARNING: dnstap failed to start: %s", zolt::ErrorText(err).c_str()),
        zolt::Priority::Warning);
    return nullptr;
  }
  zolt::Println("dnstap: logging DNS queries and replies to " + socketPath);
  return sink;
}

drain::Membership flushQueryLogOnStop(const dnstap::Sink& sink) {
  // Only a reference is captured, so sink must outlive the last look of the stop; 1 means
  // something is unsent, 0 nothing.
  return drain::join({nullptr, [&sink](drain::Deadline) { return sink.unsent() ? size_t{1} : 0; }});
}

}  // namespace ozn
