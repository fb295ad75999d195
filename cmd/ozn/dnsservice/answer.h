#pragma once
// The answering rule for the zone qova.: a function of a decoded query and the name cache that
// writes the one reply into a caller's buffer. No sockets, no printing, no allocation on a hit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/cache/ipaddr.h"
#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/dnsservice/zone.h"
#include "dns/message.h"
#include "dns/writer.h"

namespace ozn {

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

// The room a listener gives serveMessage for one reply: the largest DNS message.
inline constexpr size_t kMaxReply = dns::kMaxMessage;

// What became of one received message: the reply to send, or none and why.
struct Served {
  WireReply reply;  // the reply's size at the start of the buffer; nullopt: nothing is sent
  counters::DropReason dropped = counters::DropReason::Unencodable;  // when nothing is sent
};

// The one path of every listener for one received message: messages under 12 bytes and
// responses are dropped, the header checks give NOTIMP or FORMERR rejections, a decoding failure
// gives FORMERR, and everything else goes to handleDNS. A failure inside (out of memory on the
// reverse path, say) drops that message alone as unencodable: nothing is thrown.
Served serveMessage(std::span<const uint8_t> msg, const NameCache& cache, std::span<uint8_t> out);

}  // namespace ozn
