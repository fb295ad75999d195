#pragma once
// The answering rule for the zone qova.: a function of a decoded query and the name cache that
// writes the one reply into a caller's buffer. No sockets, no printing, no allocation on a hit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cmd/ozn/state.h"
#include "cmd/ozn/zone.h"
#include "dns/message.h"
#include "dns/writer.h"

namespace ozn {

// Result of the zone check: the bare label (a prefix of the name given, letter case kept) and
// whether the name lies in the zone. The apex gives an empty label and ok.
struct ZoneLabel {
  std::string_view label;
  bool ok = false;
};
ZoneLabel parseQOVAName(std::string_view name);

// The reply form of a query's header (QR 1, AA 1, RA 0; RD and CD kept for QUERY only).
dns::Header replyHeader(const dns::Header& query);

// Answers one decoded query from the cache into out. Holds the cache's shared lock only for the
// lookup; the reply is encoded afterwards from the immutable record.
WireReply handleDNS(const dns::Message& query, const NameCache& cache, std::span<uint8_t> out);

// The one path of every listener for one received message: messages under 12 bytes and
// responses are dropped, the header checks give NOTIMP or FORMERR rejections, a decoding failure
// gives FORMERR, and everything else goes to handleDNS. A failure inside (out of memory on the
// reverse path, say) drops that message alone: nothing is thrown.
WireReply serveMessage(std::span<const uint8_t> msg, const NameCache& cache,
                       std::span<uint8_t> out);

// Address texts: IPv4 dotted decimal without leading zeros, or IPv6 text (optionally with a
// dotted IPv4 tail); anything else (zones, spaces) is not an address.
bool parseIPv4(std::string_view text, std::span<uint8_t, 4> out);
// The 16-byte form of an address text (IPv4 as IPv4-mapped); false when it does not parse.
bool parseIP(std::string_view text, std::span<uint8_t, 16> out);
// True when the 16-byte form is an IPv4 address (IPv4-mapped).
bool isIPv4Mapped(std::span<const uint8_t, 16> ip);

}  // namespace ozn
