#pragma once
// IPv4 reverse lookups: PTR answers found from the forward A data of the cache, through the
// cache's index of A entry texts.

#include <string_view>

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
// as text, backslash escapes not honoured), written into out (room for name.size() bytes)
// without allocating; an empty view when the name is not of that form.
std::string_view reversedAddress(std::string_view name, char* out);

}  // namespace ozn
