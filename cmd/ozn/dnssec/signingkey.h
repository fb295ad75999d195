#pragma once
// A private key of algorithm 13 (ECDSA P-256 with SHA-256, RFC 6605) or 15 (Ed25519, RFC 8080)
// behind OpenSSL 3's EVP interface, signing in the form DNSSEC carries.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ozn::dnssec {

inline constexpr uint8_t kAlgECDSAP256SHA256 = 13;
inline constexpr uint8_t kAlgED25519 = 15;

// Both algorithms sign in 64 bytes: r and s of 32 bytes each, or one Ed25519 signature.
inline constexpr size_t kSignatureSize = 64;
// Both take a 32-byte private key: the P-256 scalar or the Ed25519 seed.
inline constexpr size_t kPrivateKeySize = 32;

class SigningKey {
 public:
  // The key of the given algorithm from its private key bytes (the caller clears its copy). On
  // another algorithm, a private key not of 32 bytes, a P-256 scalar of zero or not below the
  // group order, or a library failure: nullopt, and problem holds the reason (never key bytes).
  static std::optional<SigningKey> fromPrivate(uint8_t algorithm,
                                               std::span<const uint8_t> privateKey,
                                               std::string& problem);

  uint8_t algorithm() const;
  // The public key as a DNSKEY record carries it: x then y (64 bytes) for 13, 32 bytes for 15.
  std::span<const uint8_t> publicKey() const;

  // Signs data into out: r then s for 13 (each left-padded to 32 bytes), the Ed25519 signature for
  // 15. False on a library failure (out is then unspecified). Safe to call from many threads at
  // once; each call borrows a signing context of its own from the key's pool.
  bool sign(std::span<const uint8_t> data, std::span<uint8_t, kSignatureSize> out) const;

 private:
  struct State;
  explicit SigningKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  // Shared and immutable but for its context pool: copies sign with the same key.
  std::shared_ptr<const State> state_;
};

// Converts a DER ECDSA-Sig-Value (SEQUENCE of two INTEGERs) to r then s, 32 bytes each. False when
// der is not exactly one such SEQUENCE with positive values of at most 32 bytes (a sign byte
// aside) in minimal encoding.
bool ecdsaDERToRaw(std::span<const uint8_t> der, std::span<uint8_t, kSignatureSize> out);

}  // namespace ozn::dnssec
