#pragma once
// IPv4 reverse lookups: PTR answers found from the forward A data of the cache, through the
// cache's index of A entry texts.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/dnsservice/zone.h"
#include "dns/message.h"
#include "dns/writer.h"

namespace ozn {

// Completes the prepared reply (header and question already in reply) for a PTR question under
// in-addr.arpa.: one PTR record per matching A entry of every cached name, else NXDOMAIN. The
// cache is read under one shared hold, released before the caller sends.
WireReply handlePTR(dns::Writer& reply, const dns::Question& question, const NameCache& cache);
// The same without finishing the reply, so that a caller can add its OPT record.
void writePTR(dns::Writer& reply, const dns::Question& question, const NameCache& cache);

// The dotted address text of a fully qualified four-label reverse name (labels reversed, taken
// as text), or empty text when the name is not of that form.
std::string arpaToIP(std::string_view name);

// Segments between dots: each dot ends a segment (empty ones too); a final segment is kept only
// when it is not empty. Backslash escapes are not honoured.
std::vector<std::string> splitDot(std::string_view text);

}  // namespace ozn
