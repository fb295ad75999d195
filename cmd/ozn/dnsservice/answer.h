#pragma once
// The answering rule for the zone qova.: a function of a decoded query and the name cache that
// writes the one reply into a caller's buffer. No sockets, no printing, no allocation on a hit.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/cache/ipaddr.h"
#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/dnsservice/cookie.h"
#include "cmd/ozn/dnsservice/zone.h"
#include "cmd/ozn/settings/settings.h"
#include "dns/message.h"
#include "dns/writer.h"

namespace ozn {

// The opt-in answering of EDNS(0), NSID, cookies and the apex name servers, made once at start
// from the settings. The default answers every message as without them.
struct AnswerOptions {
  // The UDP size of every OPT record sent, and the most a UDP reply carries; 0: OPT records in
  // queries are passed over and UDP replies go whole, as without EDNS.
  uint16_t ednsUDPSize = 0;
  std::string nsid;                          // empty: NSID options and CH id.server. unanswered
  std::optional<CookieSecret> cookieSecret;  // none: COOKIE options passed over
  // The apex name servers; beside each, its name on the wire and, inside the zone, its label
  // below the apex in lower case.
  struct NameServer {
    ZoneNameServer ns;
    std::vector<uint8_t> wire;
    std::string label;
  };
  std::vector<NameServer> nameServers;

  bool edns() const { return ednsUDPSize > 0; }
};

// The options for the settings; nullopt with problem set (one line naming the variable, never the
// secret) when DNS_COOKIE_SECRET does not parse. draw is parseCookieSecret's random source.
std::optional<AnswerOptions> makeAnswerOptions(const DNSStandards& s, std::string& problem,
                                               const RandomSource& draw = {});

// Where a message came from, for what depends on it.
struct QueryOrigin {
  counters::Transport transport = counters::Transport::UDP;
  const sockaddr_storage* peer = nullptr;  // the cookies' client address; null: none
};

// Result of the zone check: the bare label (a prefix of the name given, letter case kept) and
// whether the name lies in the zone. The apex gives an empty label and ok.
struct ZoneLabel {
  std::string_view label;
  bool ok = false;
};
// The check is made on the decoded name's wire form: the label is the name's text without its
// final ".qova.".
ZoneLabel parseQOVAName(const dns::Name& name);

// The reply form of a query's header (QR 1, AA 1, RA 0; RD and CD kept for QUERY only).
dns::Header replyHeader(const dns::Header& query);

// Answers one decoded query from the cache into out. Holds the cache's shared lock only for the
// lookup; the reply is encoded afterwards from the immutable record.
WireReply handleDNS(const dns::Message& query, const NameCache& cache, std::span<uint8_t> out);
// The same with the opt-in answering of options (no OPT record is written here).
WireReply handleDNS(const dns::Message& query, const NameCache& cache, std::span<uint8_t> out,
                    const AnswerOptions& options);

// The room a listener gives serveMessage for one reply: the largest DNS message.
inline constexpr size_t kMaxReply = dns::kMaxMessage;

// What became of one received message: the reply to send, or none and why.
struct Served {
  WireReply reply;  // the reply's size at the start of the buffer; nullopt: nothing is sent
  counters::DropReason dropped = counters::DropReason::Unencodable;  // when nothing is sent
  uint8_t extendedRcode = 0;  // the rcode's bits above the header's four, from the OPT record
  uint16_t optAt = 0;         // where the reply's OPT record starts, its last record; 0: none
  bool truncated = false;     // cut to the client's UDP limit: header, question, OPT and TC=1
  bool cookieValid = false;   // the query's server cookie was ours and current
};

// The one path of every listener for one received message: messages under 12 bytes and
// responses are dropped, the header checks give NOTIMP or FORMERR rejections, a decoding failure
// gives FORMERR, and everything else goes to handleDNS. A failure inside (out of memory on the
// reverse path, say) drops that message alone as unencodable: nothing is thrown.
Served serveMessage(std::span<const uint8_t> msg, const NameCache& cache, std::span<uint8_t> out);
// The same with the opt-in answering of options, for a message that came from origin. With EDNS
// on: a query's OPT record is checked (FORMERR, BADVERS) and answered with one, rejections of a
// message whose OPT record decoded carry one, and a UDP reply over the client's limit (its
// advertised size, at least 512 and at most options.ednsUDPSize; 512 without OPT) is cut down.
Served serveMessage(std::span<const uint8_t> msg, const NameCache& cache, std::span<uint8_t> out,
                    const AnswerOptions& options, const QueryOrigin& origin);

// Cuts the whole reply of len bytes in place to its header with TC set, its question and, when
// optAt is not 0, the OPT record that starts there and ends the reply.
WireReply truncateReply(std::span<uint8_t> reply, size_t len, size_t optAt);

}  // namespace ozn
