#include "cmd/ozn/dnsservice/server.h"

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/dnsservice/tcp.h"
#include "cmd/ozn/dnsservice/udp.h"
#include "cmd/ozn/net/listen.h"
#include "zolt/string.h"

namespace ozn {

zolt::ErrorPtr startDNSServer(const std::string& address, const NameCache& cache,
                              const DNSLimits& limits, const AnswerOptions& answers,
                              dnstap::Sink* dnstap) {
  // The default argument is a temporary: the serving keeps a copy that lives as long as it does.
  const AnswerOptions* kept = &answers;
  if (!answers.edns() && answers.nameServers.empty()) {
    static const AnswerOptions kNone{};
    kept = &kNone;
  }
  const auto fail = [&](zolt::ErrorPtr cause) {
    return zolt::E("dns.bind", zolt::Sprintf("bind %s failed", address.c_str()), std::move(cause));
  };
  std::string why;
  const auto a = parseListenAddr(address, why);
  if (!a) {
    counters::listenerDown(counters::Listener::DNSUDP);
    counters::listenerDown(counters::Listener::DNSTCP);
    return fail(zolt::TextError(why));
  }

  // The probe socket is kept and served on, so no other process can take the port in between.
  std::vector<BoundSocket> udp = bindDatagramListeners(*a);
  if (udp.front().error.code != 0) {
    // Neither transport serves this address.
    counters::listenerDown(counters::Listener::DNSUDP);
    counters::listenerDown(counters::Listener::DNSTCP);
    return fail(socketError(udp.front().error.code));
  }

  const unsigned threads = cpusAvailable();
  try {
    startDNSOverUDP(std::move(udp), address, cache, threads, limits, *kept, dnstap);
    startDNSOverTCP(*a, address, cache, threads, limits, *kept, dnstap);
  } catch (const std::exception&) {
    // Thread creation failed: whatever started keeps serving; start-up is not stopped.
  }
  return nullptr;
}

}  // namespace ozn
