#include "cmd/ozn/dnsservice/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/dnsservice/rrl.h"
#include "cmd/ozn/dnstap/sink.h"
#include "cmd/ozn/net/drain.h"
#include "dns/writer.h"
#include "zolt/clock.h"
#include "zolt/string.h"

namespace ozn {

namespace {

constexpr size_t kUDPReceive = 512;
// Datagrams taken and answered per pair of system calls: under load a worker drains this many at
// once, so the cost of the calls is shared among them.
constexpr size_t kUDPBatch = 32;

// One listener's part in a stop: once stopping is set, a worker answers no batch it has not
// begun; busy says which workers are inside one. Each worker's flag has a cache line of its own.
struct UDPStop {
  struct alignas(64) Busy {
    std::atomic<bool> on{false};
  };
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Busy>> busy;  // one per worker, fixed before the first starts
  drain::Membership membership;             // last: leaves the stop before the rest goes

  size_t inFlight() const {
    size_t n = 0;
    for (const auto& b : busy)
      n += b->on.load() ? 1 : 0;
    return n;
  }
};

struct UDPShared {
  UniqueFd fd;
  int family = AF_INET6;
  const NameCache* cache = nullptr;
  std::string address;
  std::atomic<bool> failed{false};
  std::shared_ptr<ResponseLimiter> rrl;  // the listener's, none when rate limiting is off
  std::shared_ptr<UDPStop> stop;         // the listener's
  const AnswerOptions* answers = nullptr;
  dnstap::Sink* dnstap = nullptr;  // null when dnstap is off
  dnstap::Endpoint local;          // the socket's own address, for dnstap
};

constexpr size_t kCtlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// One worker's buffers for a batch of datagrams.
struct UDPBatch {
  std::array<std::array<uint8_t, kUDPReceive>, kUDPBatch> in{};
  std::array<sockaddr_storage, kUDPBatch> peer{};
  std::array<std::array<uint8_t, kCtlSize>, kUDPBatch> ctlIn{};
  std::array<std::array<uint8_t, kCtlSize>, kUDPBatch> ctlOut{};
  std::array<iovec, kUDPBatch> inIov{};
  std::array<iovec, kUDPBatch> outIov{};
  std::array<mmsghdr, kUDPBatch> inMsg{};
  std::array<mmsghdr, kUDPBatch> outMsg{};
  std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(kUDPBatch * kMaxReply);
};

// Writes one control message of the given level and type holding data into ctl. Returns its
// length.
template <class T>
size_t putControl(uint8_t* ctl, int level, int type, const T& data) {
  auto* o = reinterpret_cast<cmsghdr*>(ctl);
  o->cmsg_level = level;
  o->cmsg_type = type;
  o->cmsg_len = CMSG_LEN(sizeof data);
  std::memcpy(CMSG_DATA(o), &data, sizeof data);
  return CMSG_SPACE(sizeof data);
}

// The largest reply one datagram to peer carries: an IPv4 client on the dual-stack socket is
// reached over IPv4.
size_t datagramLimit(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &peer, sizeof sin6);
    if (!IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) return dns::kMaxUdpMessageIPv6;
  }
  return dns::kMaxUdpMessageIPv4;
}

// The client's address family, as the counters tell them apart.
counters::Family clientFamily(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return counters::Family::IPv4;
  if (peer.ss_family != AF_INET6) return counters::Family::Unknown;
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, &peer, sizeof sin6);
  return IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr) ? counters::Family::IPv4 : counters::Family::IPv6;
}

// What goes out for one encoded reply in out: the reply whole, its header-only TC form (too large
// for a datagram or the client's EDNS buffer, or slipped by the rate limit; an OPT record kept;
// cut says which), or nothing (dropped by it; the TC form of a reply that serveMessage wrote is
// always there). A query with a valid server cookie is not rate limited: its source address is
// not forged.
WireReply fitReply(uint8_t* out, const Served& served, const sockaddr_storage& peer,
                   ResponseLimiter* rrl, int64_t nowNs, std::optional<counters::Truncation>& cut) {
  const size_t len = *served.reply;
  cut.reset();
  bool cutNow = len > datagramLimit(peer);
  // Cut down to the client's buffer size by the answering path already, or too large here.
  if (served.truncated || cutNow) cut = counters::Truncation::TooLarge;
  if (rrl && !served.cookieValid) {
    switch (rrl->decide(rrlPrefix(peer), nowNs)) {
      case RrlVerdict::Send:
        break;
      case RrlVerdict::Slip:
        if (!cut) cut = counters::Truncation::Slip;
        cutNow = true;
        break;
      case RrlVerdict::Drop:
        cut.reset();
        return std::nullopt;
    }
  }
  if (!cutNow) return len;
  return truncateReply(std::span<uint8_t>(out, len), len, served.optAt);
}

// Sets the reply's source to the address the query was sent to. Returns the control length.
size_t replySource(msghdr& in, uint8_t* ctl, int family) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && family == AF_INET6) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // IPv4 on the dual-stack socket: let routing pick the interface for the mapped source.
      if (IN6_IS_ADDR_V4MAPPED(&pi.ipi6_addr)) pi.ipi6_ifindex = 0;
      return putControl(ctl, IPPROTO_IPV6, IPV6_PKTINFO, pi);
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && family == AF_INET) {
      in_pktinfo got{};
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      in_pktinfo pi{};
      pi.ipi_spec_dst = got.ipi_addr;
      return putControl(ctl, IPPROTO_IP, IP_PKTINFO, pi);
    }
  }
  return 0;
}

// For dnstap: the address the query was sent to, from its packet information, with the
// socket's port; the socket's own address when there is none.
dnstap::Endpoint queryDestination(msghdr& in, const dnstap::Endpoint& local) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      return dnstap::endpointFrom(std::span<const uint8_t>(pi.ipi6_addr.s6_addr, 16), local.port);
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      return dnstap::endpointFrom(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&pi.ipi_addr), 4), local.port);
    }
  }
  return local;
}

void udpWorker(const std::shared_ptr<UDPShared>& s, std::atomic<bool>& busy) {
  auto b = std::make_unique<UDPBatch>();
  const int fd = s->fd.get();
  std::atomic<bool>& stopping = s->stop->stopping;
  dnstap::Sink* const tap = s->dnstap;
  while (!s->failed.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < kUDPBatch; ++i) {
      b->inIov[i] = iovec{b->in[i].data(), kUDPReceive};  // longer datagrams are cut
      msghdr& h = b->inMsg[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &b->peer[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &b->inIov[i];
      h.msg_iovlen = 1;
      h.msg_control = b->ctlIn[i].data();
      h.msg_controllen = kCtlSize;
      b->inMsg[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, b->inMsg.data(), kUDPBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      const int e = errno;
      if (temporarySocketError(e)) continue;
      if (!s->failed.exchange(true)) {
        counters::listenerDown(counters::Listener::DNSUDP);
        zolt::PrintlnStamped(
            "DNS UDP error: " + socketCallError("read udp " + s->address, e)->Error(),
            zolt::Priority::Error);
      }
      return;
    }
    // Busy before the look at stopping, which the stop sets before it looks at busy: either the
    // stop waits for this batch, or this worker sees the stop and answers nothing more.
    busy.store(true);
    if (stopping.load()) {
      busy.store(false);
      return;
    }
    size_t replies = 0;
    // Replies lie end to end, so a batch's replies share a few pages and cache lines; each is
    // given room for the largest message, which the buffer holds for every datagram of a batch.
    size_t used = 0;
    // One clock reading for the batch: its datagrams arrived together.
    const int64_t now = s->rrl ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()
                               : 0;
    // dnstap's one reading for the batch, as the time each query came and its reply went.
    const timespec tapTime = tap ? dnstap::wallClock() : timespec{};
    for (int i = 0; i < n; ++i) {
      const size_t len = std::min<size_t>(b->inMsg[i].msg_len, kUDPReceive);
      uint8_t* out = b->out.get() + used;
      const std::span<const uint8_t> msg(b->in[i].data(), len);
      const counters::Family family =
          counters::enabled() ? clientFamily(b->peer[i]) : counters::Family::Unknown;
      dnstap::Endpoint tapClient, tapServer;
      if (tap) {
        tapClient = dnstap::endpointFrom(reinterpret_cast<const sockaddr*>(&b->peer[i]),
                                         b->inMsg[i].msg_hdr.msg_namelen);
        tapServer = queryDestination(b->inMsg[i].msg_hdr, s->local);
        tap->logQuery(tapClient, tapServer, dnstap::Transport::UDP, msg, tapTime);
      }
      const Served served = serveMessage(msg, *s->cache, std::span<uint8_t>(out, kMaxReply),
                                         *s->answers, {counters::Transport::UDP, &b->peer[i]});
      if (!served.reply) {
        counters::dnsDropped(counters::Transport::UDP, served.dropped, msg, family);
        continue;
      }
      std::optional<counters::Truncation> cut;
      const WireReply r = fitReply(out, served, b->peer[i], s->rrl.get(), now, cut);
      if (!r) {
        counters::dnsDropped(counters::Transport::UDP, counters::DropReason::RateLimited, msg,
                             family);
        continue;
      }
      counters::dnsReplied(counters::Transport::UDP, msg, std::span<const uint8_t>(out, *r), family,
                           served.extendedRcode);
      if (cut) counters::dnsTruncated(*cut);
      // What goes out: after the truncation of a reply too large or slipped.
      if (tap)
        tap->logResponse(tapClient, tapServer, dnstap::Transport::UDP,
                         std::span<const uint8_t>(out, *r), tapTime, tapTime);
      b->outIov[replies] = iovec{out, *r};
      used += *r;
      msghdr& o = b->outMsg[replies].msg_hdr;
      o = msghdr{};
      o.msg_name = &b->peer[i];
      o.msg_namelen = b->inMsg[i].msg_hdr.msg_namelen;
      o.msg_iov = &b->outIov[replies];
      o.msg_iovlen = 1;
      const size_t ctl = replySource(b->inMsg[i].msg_hdr, b->ctlOut[replies].data(), s->family);
      o.msg_control = ctl ? b->ctlOut[replies].data() : nullptr;
      o.msg_controllen = ctl;
      ++replies;
    }
    // A reply whose send fails is dropped; the rest still go.
    size_t sent = 0;
    while (sent < replies) {
      const int m =
          ::sendmmsg(fd, b->outMsg.data() + sent, static_cast<unsigned>(replies - sent), 0);
      if (m < 0) {
        if (errno == EINTR) continue;
        ++sent;
      } else {
        sent += static_cast<size_t>(m);
      }
    }
    busy.store(false);
  }
}

}  // namespace

void startDNSOverUDP(std::vector<BoundSocket> sockets, const std::string& address,
                     const NameCache& cache, unsigned threads, const DNSLimits& limits,
                     const AnswerOptions& answers, dnstap::Sink* dnstap) {
  // One limiter for the listener: a source is counted alike on either socket.
  std::shared_ptr<ResponseLimiter> rrl;
  if (limits.rrlRate > 0) {
    std::random_device seed;
    rrl = std::make_shared<ResponseLimiter>(limits.rrlRate, limits.rrlSlip,
                                            uint64_t{seed()} << 32 | seed());
  }
  zolt::PrintlnStamped("DNS server listening on " + address + " (UDP)");
  auto stop = std::make_shared<UDPStop>();
  std::vector<std::shared_ptr<UDPShared>> shared;
  for (BoundSocket& socket : sockets) {
    auto s = std::make_shared<UDPShared>();
    s->fd = std::move(socket.fd);
    s->family = socket.family;
    s->cache = &cache;
    s->address = address;
    s->rrl = rrl;
    s->stop = stop;
    s->answers = &answers;
    s->dnstap = dnstap;
    if (dnstap) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(s->fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
        s->local = dnstap::endpointFrom(reinterpret_cast<const sockaddr*>(&local), len);
    }
    const int on = 1;
    const bool v6 = s->family == AF_INET6;
    const int rc = v6 ? ::setsockopt(s->fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                      : ::setsockopt(s->fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (rc != 0) {
      counters::listenerDown(counters::Listener::DNSUDP);
      zolt::PrintlnStamped(
          "DNS UDP error: " + socketCallError("listen udp " + s->address, errno)->Error(),
          zolt::Priority::Error);
      return;
    }
    shared.push_back(std::move(s));
  }
  for (size_t i = 0; i < shared.size() * threads; ++i)
    stop->busy.push_back(std::make_unique<UDPStop::Busy>());
  // The stop: no batch is begun after stopping is set, and those begun are waited for. The
  // listener stays listed for the rest of the process, as its workers serve.
  stop->membership = drain::join({[stop] { stop->stopping.store(true); },
                                  [stop](drain::Deadline) { return stop->inFlight(); }});
  counters::listenerUp(counters::Listener::DNSUDP);
  // Each socket has workers of its own: a worker waits in one socket's receive call.
  size_t worker = 0;
  for (const auto& s : shared) {
    for (unsigned i = 0; i < threads; ++i) {
      std::atomic<bool>& busy = stop->busy[worker++]->on;
      std::thread([s, &busy] {
        try {
          udpWorker(s, busy);
        } catch (...) {  // the worker thread's root
          // Nothing crosses the thread boundary; the other workers go on.
        }
      }).detach();
    }
  }
}

}  // namespace ozn
