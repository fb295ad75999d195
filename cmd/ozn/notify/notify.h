#pragma once
// Reports to the service manager that started the process, over its notify socket (systemd's
// Type=notify). Each call sends one datagram to $NOTIFY_SOCKET; without that variable it sends
// nothing and succeeds, so a process started by hand behaves exactly as before.

#include <cstddef>
#include <string>

#include "zolt/error.h"

namespace ozn {

// The status shown after a pass: the names the cache holds and whether the pass read the tree
// root, e.g. "12 names loaded, tree root read".
std::string passStatus(size_t names, bool treeRoot);

// passStatus followed by what of DNS does not serve: "; DNS over UDP down", "; DNS over TCP
// down", or "; DNS down" for both; nothing when both serve.
std::string serviceStatus(size_t names, bool treeRoot, bool dnsUDPUp, bool dnsTCPUp);

// Sends "READY=1": start-up is over and the listeners are up. Returns the reason when the
// manager was asked for but could not be told.
zolt::ErrorPtr notifyReady();

// Sends "STOPPING=1": the service has begun to stop.
zolt::ErrorPtr notifyStopping();

// Sends "STATUS=" + text, the one line the manager shows beside the unit; text holds no line
// break. Returns the reason when the manager was asked for but could not be told.
zolt::ErrorPtr notifyStatus(const std::string& text);

}  // namespace ozn
