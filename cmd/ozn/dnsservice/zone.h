#pragma once
// What every answer of the zone qova. shares: its apex, the TTL of its records, its SOA record
// and what a listener is handed back. Below both the forward answers and the reverse lookups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd/ozn/zone/name.h"
#include "dns/writer.h"

namespace ozn {

inline constexpr uint32_t kRecordTTL = 300;

// What a listener does after answering: send this many bytes of the buffer, or nothing
// (nullopt: the message is dropped, or its reply cannot be encoded).
using WireReply = std::optional<size_t>;

// The zone's SOA record; its serial is read from the clock when it is built.
struct SoaRecord {
  uint32_t ttl = 0;
  dns::SoaData data;
};
SoaRecord soaRecord();

}  // namespace ozn
