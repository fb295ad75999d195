/*
 * Builds P-256 and Ed25519 keys from raw private bytes and signs with them through OpenSSL.
 * SigningKey::fromPrivate checks the input, fills a State with the OpenSSL key and the public key
 * in DNSKEY form, and from then on shares it as const. Signing borrows a context from that State's
 * pool, or sets one up when the pool is empty, and returns it only after success. ECDSA results
 * come out of OpenSSL as DER and pass through a strict parser into fixed 64-byte form; Ed25519
 * results are written directly.
 */
#include "cmd/ozn/dnssec/signingkey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace ozn::dnssec {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MDFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Wipes the number before freeing it, since it holds the private scalar.
struct BNClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  // The parameters hold a copy of the private scalar; OpenSSL 3.0 frees them without wiping.
  void operator()(OSSL_PARAM* p) const {
    // The array ends at the entry whose key is null, so the wipe must run before the array itself
    // is freed.
    for (OSSL_PARAM* q = p; q && q->key; ++q)
      if (q->data) OPENSSL_cleanse(q->data, q->data_size);
    OSSL_PARAM_free(p);
  }
};

using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

// Signing contexts set up once and lent to one call at a time: setting one up per call costs a
// sixth of a P-256 signature more, and a context is not safe for two threads at once.
template <class Ctx>
class ContextPool {
 public:
  // Returns an empty pointer when nothing is free, and the caller then sets up a context. The lock
  // covers only the vector, never a signature, and the pool holds no more contexts than were once
  // in use together.
  Ctx take() {
    std::lock_guard<std::mutex> hold(mu_);
    if (free_.empty()) return Ctx();
    Ctx c = std::move(free_.back());
    free_.pop_back();
    return c;
  }
  void give(Ctx c) {
    std::lock_guard<std::mutex> hold(mu_);
    free_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<Ctx> free_;
};

// Reads a DER length at der[pos]; definite short or one-byte long form only (a signature is short).
bool derLength(std::span<const uint8_t> der, size_t& pos, size_t& len) {
  if (pos >= der.size()) return false;
  const uint8_t b = der[pos++];
  if (b < 0x80) {
    len = b;
    return true;
  }
  // 0x81 announces one length byte. For example, 81 80 gives 128, while 81 46 is refused because
  // 70 fits the short form.
  if (b != 0x81 || pos >= der.size()) return false;
  len = der[pos++];
  return len >= 0x80;  // the long form only for lengths the short one cannot hold
}

// One positive INTEGER of at most 32 value bytes, written right-aligned into out.
bool derUnsigned(std::span<const uint8_t> der, size_t& pos, std::span<uint8_t, 32> out) {
  if (pos >= der.size() || der[pos++] != 0x02) return false;
  size_t len = 0;
  if (!derLength(der, pos, len) || len == 0 || len > der.size() - pos) return false;
  auto v = der.subspan(pos, len);
  pos += len;
  if (v[0] & 0x80) return false;  // negative
  if (v[0] == 0) {
    // A leading zero only where the next byte would read as a sign.
    if (v.size() == 1 || !(v[1] & 0x80)) return false;
    v = v.subspan(1);
  }
  if (v.size() > out.size()) return false;
  std::fill(out.begin(), out.end(), 0);
  std::copy(v.begin(), v.end(), out.end() - static_cast<ptrdiff_t>(v.size()));
  return true;
}

}  // namespace

// The pools are mutable because signing works on a const State. They belong to one key since each
// context is bound to pkey, and a given State uses only the pool of its algorithm.
struct SigningKey::State {
  uint8_t algorithm = 0;
  PKey pkey;
  std::vector<uint8_t> publicKey;
  std::unique_ptr<EVP_MD, MDFree> sha256;  // fetched once: a fetch per call takes a lock
  mutable ContextPool<PKeyCtx> ecdsaContexts;
  mutable ContextPool<MDCtx> edContexts;

  // Hashes data first, because the pooled context signs a finished digest. The digest is made
  // before a context is borrowed, so a failure there costs the pool nothing.
  bool signECDSA(std::span<const uint8_t> data, std::span<uint8_t, kSignatureSize> out) const {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digestLen, sha256.get(), nullptr) != 1)
      return false;
    PKeyCtx ctx = ecdsaContexts.take();
    if (!ctx) {
      ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
      if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return false;
    }
    // Room for the longest P-256 signature: two INTEGERs of 2 header and 33 value bytes make 70,
    // and the SEQUENCE header brings that to 72. derLen goes in as the space available and comes
    // back as the length written.
    uint8_t der[80];
    size_t derLen = sizeof der;
    // A context that failed is dropped, not lent again.
    if (EVP_PKEY_sign(ctx.get(), der, &derLen, digest, digestLen) != 1) return false;
    ecdsaContexts.give(std::move(ctx));
    return ecdsaDERToRaw(std::span(der, derLen), out);
  }

  bool signEd25519(std::span<const uint8_t> data, std::span<uint8_t, kSignatureSize> out) const {
    MDCtx ctx = edContexts.take();
    if (!ctx) {
      ctx.reset(EVP_MD_CTX_new());
      // No digest is named: Ed25519 takes the whole message and does its own hashing.
      if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(),
                                        nullptr) != 1)
        return false;
    }
    size_t len = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) != 1 ||
        len != out.size())
      return false;
    edContexts.give(std::move(ctx));
    return true;
  }
};

bool ecdsaDERToRaw(std::span<const uint8_t> der, std::span<uint8_t, kSignatureSize> out) {
  size_t pos = 0;
  size_t len = 0;
  // The stated length must equal the bytes that remain, so both truncated input and trailing bytes
  // are refused. derLength has to run before the comparison because it moves pos.
  if (der.empty() || der[pos++] != 0x30 || !derLength(der, pos, len) || len != der.size() - pos)
    return false;
  // r is written before s is parsed, so a false result can leave out partly filled. The last test
  // refuses anything inside the SEQUENCE after s.
  return derUnsigned(der, pos, out.first<32>()) && derUnsigned(der, pos, out.last<32>()) &&
         pos == der.size();
}

namespace {

// The P-256 key pair from its scalar: the public point is derived, as the key file holds only the
// scalar.
PKey ecdsaKey(std::span<const uint8_t> scalar, std::vector<uint8_t>& publicKey,
              std::string& problem) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BIGNUM, BNClearFree> d(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!group || !d) {
    problem = "cannot set up P-256";
    return nullptr;
  }
  // A valid scalar runs from 1 to the group order less one.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    problem = "private key out of range for P-256";
    return nullptr;
  }
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  uint8_t pub[65];
  // With no other point given, this multiplies the curve's generator by d. The uncompressed form
  // is one prefix byte, then x and y of 32 bytes each, 65 in all.
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                         nullptr) != sizeof pub) {
    problem = "cannot derive the public key";
    return nullptr;
  }
  // The builder keeps pointers to d and pub rather than copies, so both must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1,
                                      0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1) {
    problem = "cannot build the key";
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    problem = "cannot build the key";
    return nullptr;
  }
  // DNSKEY carries the point without its uncompressed-form prefix byte (RFC 6605 section 4).
  publicKey.assign(pub + 1, pub + sizeof pub);
  return PKey(raw);
}

PKey ed25519Key(std::span<const uint8_t> seed, std::vector<uint8_t>& publicKey,
                std::string& problem) {
  PKey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  size_t len = 32;
  // Sized before the call, which writes into it. On failure it keeps these zeros, but fromPrivate
  // then drops the whole State.
  publicKey.assign(len, 0);
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &len) != 1 || len != 32) {
    problem = "cannot build the key";
    return nullptr;
  }
  return key;
}

}  // namespace

std::optional<SigningKey> SigningKey::fromPrivate(uint8_t algorithm,
                                                  std::span<const uint8_t> privateKey,
                                                  std::string& problem) {
  if (algorithm != kAlgECDSAP256SHA256 && algorithm != kAlgED25519) {
    problem = "unsupported algorithm " + std::to_string(algorithm) + " (13 and 15 are)";
    return std::nullopt;
  }
  if (privateKey.size() != kPrivateKeySize) {
    problem = "private key is " + std::to_string(privateKey.size()) + " bytes, not 32";
    return std::nullopt;
  }
  // Filled while still non-const and handed to SigningKey only when complete, so no signer sees a
  // half-built State.
  auto state = std::make_shared<State>();
  state->algorithm = algorithm;
  if (algorithm == kAlgECDSAP256SHA256) {
    state->sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!state->sha256) {
      problem = "SHA-256 is not available";
      return std::nullopt;
    }
    state->pkey = ecdsaKey(privateKey, state->publicKey, problem);
  } else {
    state->pkey = ed25519Key(privateKey, state->publicKey, problem);
  }
  if (!state->pkey) return std::nullopt;
  return SigningKey(std::move(state));
}

uint8_t SigningKey::algorithm() const {
  return state_->algorithm;
}

std::span<const uint8_t> SigningKey::publicKey() const {
  return state_->publicKey;
}

bool SigningKey::sign(std::span<const uint8_t> data, std::span<uint8_t, kSignatureSize> out) const {
  // fromPrivate admits just two algorithms, so anything but 13 here is Ed25519.
  return state_->algorithm == kAlgECDSAP256SHA256 ? state_->signECDSA(data, out)
                                                  : state_->signEd25519(data, out);
}

}  // namespace ozn::dnssec
