#include "cmd/ozn/dnssec/canonical.h"

#include <algorithm>

#include "dns/name.h"

namespace ozn::dnssec {

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// Where the names lie in an RDATA of a type whose names are lower-cased: the offset of the first
// and how many follow one another from there.
struct NameLayout {
  size_t offset = 0;
  int names = 0;
};

NameLayout nameLayout(uint16_t type) {
  switch (type) {
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 5:   // CNAME
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
    case 39:  // DNAME
      return {0, 1};
    case 6:   // SOA: MNAME, RNAME, then the numbers
    case 14:  // MINFO
    case 17:  // RP
      return {0, 2};
    case 15:  // MX: preference first
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
      return {2, 1};
    case 33:  // SRV: priority, weight, port
      return {6, 1};
    default:
      return {0, 0};
  }
}

}  // namespace

void writeRRSIGPrefix(const RRSIGFields& f, std::span<uint8_t, kRRSIGPrefixSize> out) {
  uint8_t* p = out.data();
  auto u16 = [&](uint16_t v) {
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  };
  u16(f.typeCovered);
  *p++ = f.algorithm;
  *p++ = f.labels;
  u32(f.originalTTL);
  u32(f.expiration);
  u32(f.inception);
  u16(f.keyTag);
  std::copy(kZoneWire.begin(), kZoneWire.end(), p);
}

bool canonicalRdata(uint16_t type, std::span<const uint8_t> rdata, std::vector<uint8_t>& out) {
  out.assign(rdata.begin(), rdata.end());
  const NameLayout layout = nameLayout(type);
  size_t pos = layout.offset;
  if (layout.names > 0 && pos > rdata.size()) return false;
  for (int i = 0; i < layout.names; ++i) {
    const size_t len = wireNameLength(rdata.subspan(pos));
    if (len == 0) return false;
    lowerWireName(rdata.subspan(pos, len), out.data() + pos);
    pos += len;
  }
  return true;
}

SignError canonicalRdataSet(uint16_t type, std::span<const std::span<const uint8_t>> rdatas,
                            std::vector<std::vector<uint8_t>>& out) {
  if (rdatas.empty()) return SignError::Empty;
  out.resize(rdatas.size());
  for (size_t i = 0; i < rdatas.size(); ++i) {
    if (rdatas[i].size() > 0xffff || !canonicalRdata(type, rdatas[i], out[i]))
      return SignError::BadRdata;
  }
  // std::vector<uint8_t> compares as unsigned bytes with a prefix first: the canonical RR order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return SignError::None;
}

SignError signedData(const RRset& rrset, const RRSIGFields& f, std::vector<uint8_t>& out) {
  const size_t ownerLen = wireNameLength(rrset.owner);
  if (ownerLen == 0 || ownerLen != rrset.owner.size()) return SignError::BadOwner;
  if (!inZone(rrset.owner)) return SignError::OutOfZone;
  std::vector<std::vector<uint8_t>> rdatas;
  if (const auto e = canonicalRdataSet(rrset.type, rrset.rdatas, rdatas); e != SignError::None)
    return e;

  uint8_t owner[dns::kMaxNameWire];
  lowerWireName(rrset.owner, owner);
  out.resize(kRRSIGPrefixSize);
  writeRRSIGPrefix(f, std::span<uint8_t, kRRSIGPrefixSize>(out.data(), kRRSIGPrefixSize));
  for (const auto& rd : rdatas) {
    out.insert(out.end(), owner, owner + ownerLen);
    put16(out, rrset.type);
    put16(out, 1);  // class IN
    put32(out, f.originalTTL);
    put16(out, static_cast<uint16_t>(rd.size()));
    out.insert(out.end(), rd.begin(), rd.end());
  }
  return SignError::None;
}

}  // namespace ozn::dnssec
