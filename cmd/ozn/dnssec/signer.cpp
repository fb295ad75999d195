#include "cmd/ozn/dnssec/signer.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "cmd/ozn/dnssec/siphash.h"
#include "cmd/ozn/dnssec/wirename.h"
#include "dns/name.h"

namespace ozn::dnssec {

struct Signer::State {
  KeySet keys;
  std::vector<std::vector<uint8_t>> rdatas;
  std::vector<std::span<const uint8_t>> views;  // into rdatas, which never change
};

Signer::Signer(KeySet keys) {
  auto s = std::make_shared<State>(State{std::move(keys), {}, {}});
  for (const ZoneKey* k : s->keys.published())
    s->rdatas.push_back(k->dnskeyRdata);
  for (const auto& r : s->rdatas)
    s->views.emplace_back(r);
  state_ = std::move(s);
}

const KeySet& Signer::keys() const {
  return state_->keys;
}

std::span<const std::span<const uint8_t>> Signer::dnskeyRdatas() const {
  return state_->views;
}

const ZoneKey& Signer::keyFor(uint16_t type) const {
  return type == kTypeDNSKEY ? state_->keys.dnskeySigner : state_->keys.zoneSigner;
}

SignResult Signer::sign(const RRset& rrset, const Window& window) const {
  SignResult r;
  const size_t ownerLen = wireNameLength(rrset.owner);
  if (ownerLen == 0 || ownerLen != rrset.owner.size()) {
    r.error = SignError::BadOwner;
    return r;
  }
  const ZoneKey& key = keyFor(rrset.type);
  const RRSIGFields f{rrset.type, key.algorithm(),   rrsigLabels(rrset.owner),
                      rrset.ttl,  window.expiration, window.inception,
                      key.tag};
  std::vector<uint8_t> data;
  data.reserve(512);
  r.error = signedData(rrset, f, data);
  if (r.error != SignError::None) return r;
  std::copy(data.begin(), data.begin() + kRRSIGPrefixSize, r.rrsig.begin());
  if (!key.key.sign(data, std::span<uint8_t, kSignatureSize>(r.rrsig.data() + kRRSIGPrefixSize,
                                                             kSignatureSize)))
    r.error = SignError::Crypto;
  return r;
}

namespace {

std::array<uint8_t, 16> randomSecret() {
  std::array<uint8_t, 16> s{};
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1)
    throw std::runtime_error("no random bytes for the signature cache's hash");
  return s;
}

}  // namespace

CachedSigner::CachedSigner(Signer signer, size_t cacheBytes)
    : CachedSigner(std::move(signer), cacheBytes, randomSecret()) {}

CachedSigner::CachedSigner(Signer signer, size_t cacheBytes, const std::array<uint8_t, 16>& secret)
    : signer_(std::move(signer)), secret_(secret), cache_(cacheBytes) {}

SignResult CachedSigner::sign(const RRset& rrset, const Window& window) const {
  const size_t ownerLen = wireNameLength(rrset.owner);
  if (ownerLen == 0 || ownerLen != rrset.owner.size()) return SignResult{SignError::BadOwner, {}};
  const ZoneKey& key = signer_.keyFor(rrset.type);

  // Everything the signature covers, but for the RDATAs' order and letter case inside them,
  // which stay the same for one record. Each piece has a fixed size or carries its own length, so
  // two different RRsets never feed the same bytes.
  SipHash128 h(secret_);
  h.update64(static_cast<uint64_t>(window.index));
  h.update32(window.inception);
  h.update32(window.expiration);
  h.update16(key.tag);
  h.update16(key.algorithm());
  h.update16(rrset.type);
  h.update32(rrset.ttl);
  uint8_t owner[dns::kMaxNameWire];
  lowerWireName(rrset.owner, owner);
  h.update(std::span<const uint8_t>(owner, ownerLen));
  for (const auto& rd : rrset.rdatas) {
    h.update32(static_cast<uint32_t>(rd.size()));
    h.update(rd);
  }
  const Hash128 k = h.finish();

  SignResult r;
  if (cache_.lookup(k, r.rrsig)) return r;
  r = signer_.sign(rrset, window);
  if (r.ok()) cache_.insert(k, r.rrsig);
  return r;
}

CachedSigner::DNSKEYAnswer CachedSigner::dnskey(uint32_t ttl, const Window& window) const {
  const auto rdatas = signer_.dnskeyRdatas();
  return DNSKEYAnswer{rdatas, sign(RRset{kZoneWire, kTypeDNSKEY, ttl, rdatas}, window)};
}

}  // namespace ozn::dnssec
