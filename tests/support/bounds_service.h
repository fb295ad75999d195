#pragma once
// The built service against one fake peer (chain daemon and HSD node at once), for the tests of
// what its bounds hold under abuse: started with a few settings on top of the peer's URLs, ready
// once its HTTP API answers.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/live_http.h"
#include "tests/support/metrics_text.h"
#include "tests/support/ozn_process.h"
#include "tools/fakepeer.h"
#include "zolt/string.h"

namespace ozntest {

inline constexpr double kMiB = 1024.0 * 1024.0;

// A resource answer of the node: one GLUE4 entry and one TXT entry holding txt (raw JSON
// string contents, so it must need no escaping in JSON).
inline std::string resourceAnswer(const std::string& address, const std::string& txt) {
  return R"({"result":{"records":[{"type":"GLUE4","ns":"ns.x.","address":")" + address +
         R"("},{"type":"TXT","txt":[")" + txt + R"("]}]}})";
}

struct ServiceUnderTest {
  uint16_t httpPort = 0;
  uint16_t dnsPort = 0;
  uint16_t metricsPort = 0;  // 0: no metrics listener
  std::unique_ptr<OznProcess> ozn;

  // Starts binary (the built service unless told otherwise) with peer as both peers and the
  // extra NAME=value settings; waits until the first pass is done and the API answers.
  bool start(const ozn::fakepeer::FakePeer& peer, std::vector<std::string> extra,
             bool withMetrics = false, const std::string& binary = oznBinary()) {
    httpPort = servicePort();
    dnsPort = servicePort();
    std::vector<std::string> env = {
        "HOME=/tmp", "DAEMON_URL=" + peer.url(), "HSD_URL=" + peer.url() + "/",
        "DNS_PORT=" + std::to_string(dnsPort), "HTTP_PORT=" + std::to_string(httpPort)};
    if (withMetrics) {
      metricsPort = servicePort();
      env.push_back("METRICS_PORT=" + std::to_string(metricsPort));
    }
    for (auto& e : extra)
      env.push_back(std::move(e));
    ozn = std::make_unique<OznProcess>(binary, env);
    if (!ozn->ok() || !ozn->waitFor("HTTP API listening", 180000)) return false;
    for (int i = 0; i < 200; ++i) {
      if (zolt::HasPrefix(httpExchange(httpPort, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200"))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  size_t peak() const { return ozn->statusBytes("VmHWM"); }
  size_t resident() const { return ozn->statusBytes("VmRSS"); }

  // One series of the metrics listener's exposition, 0 when absent or unreadable.
  double metric(const std::string& series) const {
    const std::string got =
        httpExchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t body = got.find("\r\n\r\n");
    if (body == std::string::npos) return 0;
    return ozntest::exposedValue(ozntest::exposedSamples(got.substr(body + 4)), series);
  }
};

inline double mib(size_t after, size_t before) {
  return (static_cast<double>(after) - static_cast<double>(before)) / kMiB;
}

}  // namespace ozntest
