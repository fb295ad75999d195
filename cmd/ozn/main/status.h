#pragma once
// What the service manager's status line says: what the last pass left and, once the DNS
// listeners have been started, which of them does not serve.

#include <cstddef>
#include <mutex>

namespace ozn {

class StatusReporter {
 public:
  // A pass ended (on the pass thread): sends the status.
  void passEnded(size_t names, bool treeRoot);
  // The DNS listeners were started, or failed to (on the start-up thread): from now on the status
  // tells when one is down; sent at once when a pass has ended.
  void dnsStarted();

 private:
  void sendLocked();

  std::mutex mu_;
  bool passed_ = false;
  size_t names_ = 0;
  bool treeRoot_ = false;
  bool dnsStarted_ = false;
};

// Stops the process in order on the signal signo: one line saying so, STOPPING=1 to the manager,
// the servers' stop within kStopBound, then exit status 0.
[[noreturn]] void stopService(int signo);

}  // namespace ozn
