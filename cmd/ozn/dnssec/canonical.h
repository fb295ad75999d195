#pragma once
// The canonical form of an RRset and the RRSIG RDATA over it (RFC 4034 sections 3.1 and 6): what
// a signature covers and what a validator rebuilds from the reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cmd/ozn/dnssec/signingkey.h"
#include "cmd/ozn/dnssec/wirename.h"

namespace ozn::dnssec {

inline constexpr uint16_t kTypeRRSIG = 46;
inline constexpr uint16_t kTypeNSEC = 47;
inline constexpr uint16_t kTypeDNSKEY = 48;

// One RRset of class IN to sign, as the reply will carry it. Nothing is owned.
struct RRset {
  std::span<const uint8_t> owner;  // uncompressed wire name, any letter case
  uint16_t type = 0;
  uint32_t ttl = 0;  // becomes the RRSIG's original TTL
  // Each record's RDATA in wire form with any names in it uncompressed; order and repeats free.
  std::span<const std::span<const uint8_t>> rdatas;
};

// The RRSIG fields before the signature; the signer name is always kZoneWire.
struct RRSIGFields {
  uint16_t typeCovered = 0;
  uint8_t algorithm = 0;
  uint8_t labels = 0;
  uint32_t originalTTL = 0;
  uint32_t expiration = 0;
  uint32_t inception = 0;
  uint16_t keyTag = 0;
};

// The RRSIG RDATA up to the signature: 18 bytes of fields, then the signer name.
inline constexpr size_t kRRSIGPrefixSize = 18 + kZoneWire.size();
// Every RRSIG this server makes is this long: both algorithms sign in 64 bytes.
inline constexpr size_t kRRSIGSize = kRRSIGPrefixSize + kSignatureSize;
using RRSIGRdata = std::array<uint8_t, kRRSIGSize>;

// Writes the RRSIG RDATA fields and signer name (kRRSIGPrefixSize bytes) to out.
void writeRRSIGPrefix(const RRSIGFields& f, std::span<uint8_t, kRRSIGPrefixSize> out);

// Why an RRset cannot be signed.
enum class SignError : uint8_t {
  None,
  BadOwner,   // the owner is not a well-formed uncompressed wire name
  OutOfZone,  // the owner lies outside qova. (reverse names, say)
  Empty,      // no records
  BadRdata,   // a name inside an RDATA is malformed or compressed, or an RDATA over 65535 bytes
  Crypto,     // the library failed to sign
};

// The canonical form of one RDATA of the given type into out (replacing what it held): the names
// inside it lower-cased for the types RFC 4034 section 6.2 lists that carry names (NS, MD, MF,
// CNAME, SOA, MB, MG, MR, PTR, MINFO, MX, RP, AFSDB, RT, KX, SRV, DNAME); other types as they are.
// False when such a name is malformed or compressed, or the fixed fields before it are cut short.
bool canonicalRdata(uint16_t type, std::span<const uint8_t> rdata, std::vector<uint8_t>& out);

// The RRset's RDATAs in canonical form and order (as left-aligned unsigned byte strings, a prefix
// first), duplicates removed. SignError::None on success, else Empty or BadRdata (out is then
// unspecified).
SignError canonicalRdataSet(uint16_t type, std::span<const std::span<const uint8_t>> rdatas,
                            std::vector<std::vector<uint8_t>>& out);

// The bytes a signature covers (RFC 4034 section 3.1.8.1) into out, replacing what it held: the
// RRSIG prefix of f, then each record as owner (lower-cased) | type | class IN | original TTL |
// RDLENGTH | RDATA in canonical form and order. The owner is checked here (BadOwner, OutOfZone);
// f.labels and f.originalTTL are taken as given.
SignError signedData(const RRset& rrset, const RRSIGFields& f, std::vector<uint8_t>& out);

}  // namespace ozn::dnssec
