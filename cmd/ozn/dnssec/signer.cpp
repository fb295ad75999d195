/*
 * Produces the RRSIG RDATA for an RRset, afresh or from a cache. Signer keeps the keys and the
 * published DNSKEY RDATAs in one immutable State that its copies share. CachedSigner hashes what
 * the signature depends on into a 128-bit key, looks that up, and calls Signer only on a miss.
 * Both choose the key through keyFor, so the hash names the same signing key that a miss then
 * uses.
 */
#include "cmd/ozn/dnssec/signer.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "cmd/ozn/dnssec/siphash.h"
#include "cmd/ozn/dnssec/wirename.h"

namespace ozn::dnssec {

struct Signer::State {
  KeySet keys;
  std::vector<std::vector<uint8_t>> rdatas;
  std::vector<std::span<const uint8_t>> views;  // into rdatas, which never change
};

// The spans point at bytes owned by State on the heap, so copying or moving a Signer leaves them
// valid.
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
  // The owner must be exactly one name: bytes after its final zero are refused too.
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
  // data opens with the RRSIG fields that precede the signature, so the fields returned are the
  // very bytes signed. The copy waits for signedData to succeed, as data may be incomplete before
  // that.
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
  // Checked before the name is copied into buf: 25 bytes of fixed fields and a name of at most 255
  // fill at most 280 of its 1024 bytes.
  const size_t ownerLen = wireNameLength(rrset.owner);
  if (ownerLen == 0 || ownerLen != rrset.owner.size()) return SignResult{SignError::BadOwner, {}};
  const ZoneKey& key = signer_.keyFor(rrset.type);

  // Everything the signature covers, but for the RDATAs' order and letter case inside them,
  // which stay the same for one record. Each piece has a fixed size or carries its own length, so
  // two different RRsets never feed the same bytes. The pieces are gathered first: the hash runs
  // fastest over whole words.
  SipHash128 h(secret_);
  uint8_t buf[1024];
  size_t n = 0;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
      buf[n++] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(static_cast<uint64_t>(window.index), 8);
  put(window.inception, 4);
  put(window.expiration, 4);
  put(key.tag, 2);
  put(key.algorithm(), 1);
  put(rrset.type, 2);
  put(rrset.ttl, 4);
  lowerWireName(rrset.owner, buf + n);
  n += ownerLen;
  for (const auto& rd : rrset.rdatas) {
    // With n at 280, an RDATA of 800 bytes needs 1084, so buf is hashed and emptied first. One of
    // 1100 bytes never fits: its length goes through buf and its bytes are hashed in place.
    if (n + 4 + rd.size() > sizeof buf) {
      h.update(std::span<const uint8_t>(buf, n));
      n = 0;
    }
    put(rd.size(), 4);
    if (4 + rd.size() > sizeof buf) {
      h.update(std::span<const uint8_t>(buf, n));
      h.update(rd);
      n = 0;
    } else {
      std::copy(rd.begin(), rd.end(), buf + n);
      n += rd.size();
    }
  }
  h.update(std::span<const uint8_t>(buf, n));
  const Hash128 k = h.finish();

  SignResult r;
  // A miss leaves r untouched. Threads that miss on one key together each sign and insert, and
  // each returns its own result.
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
