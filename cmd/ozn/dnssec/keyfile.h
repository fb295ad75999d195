#pragma once
// Zone keys from BIND-format key files (K<zone>.+<alg>+<tag>.private and the .key beside it, as
// dnssec-keygen writes them) and the DNSSEC_KEYS list that names them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/dnssec/signingkey.h"
#include "zolt/error.h"

namespace ozn::dnssec {

inline constexpr uint16_t kFlagZone = 0x0100;    // DNSKEY flag: a zone key
inline constexpr uint16_t kFlagRevoke = 0x0080;  // DNSKEY flag: revoked (RFC 5011)
inline constexpr uint16_t kFlagSEP = 0x0001;     // DNSKEY flag: secure entry point (a KSK)
inline constexpr uint8_t kDNSKEYProtocol = 3;

// One key of the zone: what signs and what the DNSKEY record publishes of it.
struct ZoneKey {
  SigningKey key;
  uint16_t flags = 0;
  uint16_t tag = 0;                  // the key tag of dnskeyRdata
  std::vector<uint8_t> dnskeyRdata;  // flags, protocol 3, algorithm, public key
  std::string file;                  // the .private path it came from ("" when made in memory)

  uint8_t algorithm() const { return key.algorithm(); }
  bool sep() const { return (flags & kFlagSEP) != 0; }
};

// The zone key of key with the given DNSKEY flags: its DNSKEY RDATA and key tag.
ZoneKey makeZoneKey(SigningKey key, uint16_t flags, std::string file = {});

struct KeyFileLoad {
  std::optional<ZoneKey> key;
  // When key is empty: dnssec.keys "<file>: <reason>", the file being the .private or the .key
  // one, the reason one of: not a .private file, unreadable (with the system's reason), malformed
  // (which part), unsupported algorithm N, a key for another zone than qova., the two files
  // disagreeing, not a zone key, revoked. Never any key text.
  zolt::ErrorPtr err;
};

// Loads the key of privatePath (ending in ".private") and the ".key" file beside it, which gives
// the flags and must hold the public key that belongs to the private one. The text read is
// cleared from memory before this returns; only the key object keeps the private key.
KeyFileLoad loadKeyFile(const std::string& privatePath);

// The keys the zone is signed with.
struct KeySet {
  ZoneKey dnskeySigner;  // signs the DNSKEY RRset: the SEP key of two, or the only key
  ZoneKey zoneSigner;    // signs every other RRset: the key without SEP, or the only key
  bool combined = true;  // one key does both

  // The DNSKEY RRset's keys: the DNSKEY signer, then the zone signer unless combined.
  std::vector<const ZoneKey*> published() const;
};

struct KeySetLoad {
  std::optional<KeySet> keys;
  // When keys is empty: a file's error as loadKeyFile gives it, or dnssec.keys "DNSSEC_KEYS:
  // <reason>" for the list itself (no path, an empty entry, more than two, two of different
  // algorithms, the same key twice, two without exactly one SEP key).
  zolt::ErrorPtr err;
};

// The keys named by a DNSSEC_KEYS value: comma-separated .private paths, spaces around each
// ignored. One key is a combined key; of two, the one with the SEP flag signs the DNSKEY RRset
// and the other the rest. Both must have the same algorithm, since a validator expects every
// RRset signed with each algorithm the DNSKEY RRset lists.
KeySetLoad loadKeySet(std::string_view dnssecKeys);

}  // namespace ozn::dnssec
