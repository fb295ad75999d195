#pragma once
// Test helpers for DNSSEC: the canonical form of an RRset built by hand here (not by the code under
// test) and OpenSSL's own verification of an RRSIG over it with a DNSKEY's public key.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dns_wire.h"

namespace ozntest {

using Bytes = std::vector<uint8_t>;

// A plain dotted name in wire form with ASCII letters lower-cased.
inline Bytes lowerWire(std::string_view dotted) {
  Bytes b = ozntest::wireName(dotted);
  for (auto& c : b)
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
  return b;
}

// RFC 4034 section 3.1.8.1 by hand: the RRSIG RDATA without its signature, then each record as
// owner | type | class IN | TTL | RDLENGTH | RDATA, the records given already canonical and in
// canonical order.
inline Bytes signedBytes(std::span<const uint8_t> rrsigPrefix, const Bytes& lowerOwner,
                         uint16_t type, uint32_t ttl, const std::vector<Bytes>& canonicalRdatas) {
  Bytes out(rrsigPrefix.begin(), rrsigPrefix.end());
  for (const auto& rd : canonicalRdatas) {
    ozntest::append(out, lowerOwner);
    ozntest::put16(out, type);
    ozntest::put16(out, 1);
    ozntest::put32(out, ttl);
    ozntest::put16(out, static_cast<uint16_t>(rd.size()));
    ozntest::append(out, rd);
  }
  return out;
}

// The fields of an RRSIG RDATA, read here byte by byte.
struct RRSIGView {
  uint16_t typeCovered = 0;
  uint8_t algorithm = 0;
  uint8_t labels = 0;
  uint32_t originalTTL = 0;
  uint32_t expiration = 0;
  uint32_t inception = 0;
  uint16_t keyTag = 0;
  Bytes signer;
  Bytes signature;
  Bytes prefix;  // everything before the signature
};

inline RRSIGView readRRSIG(std::span<const uint8_t> r) {
  auto u16 = [&](size_t i) { return static_cast<uint16_t>(r[i] << 8 | r[i + 1]); };
  auto u32 = [&](size_t i) { return uint32_t{u16(i)} << 16 | u16(i + 2); };
  RRSIGView v;
  v.typeCovered = u16(0);
  v.algorithm = r[2];
  v.labels = r[3];
  v.originalTTL = u32(4);
  v.expiration = u32(8);
  v.inception = u32(12);
  v.keyTag = u16(16);
  size_t pos = 18;
  while (pos < r.size() && r[pos] != 0)
    pos += 1 + r[pos];
  ++pos;
  v.signer.assign(r.begin() + 18, r.begin() + static_cast<ptrdiff_t>(pos));
  v.prefix.assign(r.begin(), r.begin() + static_cast<ptrdiff_t>(pos));
  v.signature.assign(r.begin() + static_cast<ptrdiff_t>(pos), r.end());
  return v;
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The public key of a DNSKEY RDATA (algorithm 13 or 15) as OpenSSL's own key object.
inline PKey publicKeyOf(std::span<const uint8_t> dnskey) {
  const uint8_t alg = dnskey[3];
  const auto pub = dnskey.subspan(4);
  if (alg == 15)
    return PKey(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, pub.data(), pub.size()));
  if (alg != 13 || pub.size() != 64) return nullptr;
  Bytes point{0x04};
  point.insert(point.end(), pub.begin(), pub.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PKey(key);
}

// Whether signature (64 bytes: r|s for 13, Ed25519 for 15) verifies over data with the DNSKEY's
// public key, by OpenSSL's EVP_DigestVerify.
inline bool verifySignature(std::span<const uint8_t> dnskey, std::span<const uint8_t> data,
                            std::span<const uint8_t> signature) {
  PKey key = publicKeyOf(dnskey);
  if (!key || signature.size() != 64) return false;
  Bytes sig(signature.begin(), signature.end());
  if (dnskey[3] == 13) {
    // RFC 6605's r|s back to the DER form OpenSSL verifies.
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(es, &der);
    sig.assign(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, dnskey[3] == 13 ? "SHA256" : nullptr,
                                          nullptr, nullptr, key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Whether rrsig verifies over the RRset given by hand (lower-cased owner, canonical RDATAs in
// canonical order) with the DNSKEY.
inline bool verifyRRSIG(std::span<const uint8_t> dnskey, std::span<const uint8_t> rrsig,
                        const Bytes& lowerOwner, uint16_t type,
                        const std::vector<Bytes>& canonicalRdatas) {
  const RRSIGView v = readRRSIG(rrsig);
  return verifySignature(
      dnskey, signedBytes(v.prefix, lowerOwner, type, v.originalTTL, canonicalRdatas), v.signature);
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace ozntest
