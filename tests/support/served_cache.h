#pragma once
// One name cache served over DNS for the rest of the test process.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/dnsservice/server.h"
#include "cmd/ozn/settings/settings.h"
#include "tests/support/dns_client.h"
#include "zolt/error.h"

namespace ozntest {

// An object that is never destroyed. Serving threads never end, so whatever they reach must not
// be: a destructor at exit would race with them.
template <class T, class... Args>
T& forever(Args&&... args) {
  return *std::make_unique<T>(std::forward<Args>(args)...).release();
}

// A cache and the DNS server over it on a free loopback port, both for the rest of the process.
struct ServedCache {
  explicit ServedCache(ozn::ListedSize listedSize) : cache(listedSize) {}
  ozn::NameCache cache;
  uint16_t port = 0;
  std::string address;  // "127.0.0.1:PORT"
  zolt::ErrorPtr err;   // why the server did not start, or null
};

// Fills a new cache (listing sizes from listedSize) with fill, then starts the DNS server over it
// with limits. Call it once per
// process and limits, from a function-local static, after the print sink and clock the threads
// will use are set.
inline ServedCache& serveForever(const std::function<void(ozn::NameCache&)>& fill,
                                 const ozn::DNSLimits& limits = {},
                                 ozn::ListedSize listedSize = nullptr) {
  ServedCache& served = forever<ServedCache>(listedSize);
  fill(served.cache);
  served.port = ozntest::freePort();
  served.address = "127.0.0.1:" + std::to_string(served.port);
  served.err = ozn::startDNSServer(served.address, served.cache, limits);
  return served;
}

}  // namespace ozntest
