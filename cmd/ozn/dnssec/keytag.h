#pragma once
// The key tag that names a DNSKEY in RRSIG and DS records.

#include <cstdint>
#include <span>

namespace ozn::dnssec {

// The key tag of a DNSKEY RDATA (flags, protocol, algorithm, public key) by the checksum of
// RFC 4034 Appendix B, which every algorithm but the retired algorithm 1 uses.
uint16_t keyTag(std::span<const uint8_t> dnskeyRdata);

}  // namespace ozn::dnssec
