/*
 * Checks two things: the conversion of DER-encoded ECDSA signatures to a fixed 64-byte r-then-s
 * form, and the keys that SigningKey builds from raw private bytes. The conversion test assembles
 * its DER by hand with der() and cat(), so that it can also produce encodings a correct signer
 * would not emit. The key tests go through fromPrivate, sign into a 64-byte buffer and pass the
 * result, with DNSKEY data from dnskeyOf(), to the verifier in the test support code. One key
 * signs in sequence in the first of those tests and is shared by four threads in the second.
 */
#include "cmd/ozn/dnssec/signingkey.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dnssec_verify.h"

namespace {

using ozn::dnssec::ecdsaDERToRaw;
using ozn::dnssec::SigningKey;
using Bytes = std::vector<uint8_t>;

Bytes repeat(size_t n, uint8_t v) {
  return Bytes(n, v);
}

// Writes each length as a single byte, which is valid DER only below 128; the largest input here,
// two 33-byte values, gives 4 + 66 = 70. The integers are copied unchecked, so a case can pass an
// empty, negative or needlessly padded value and get exactly that encoding.
Bytes der(const Bytes& r, const Bytes& s) {
  Bytes out{0x30, static_cast<uint8_t>(4 + r.size() + s.size()), 0x02,
            static_cast<uint8_t>(r.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DNSSECSigningKey, DERSignaturesBecomeRAndS) {
  const Bytes r32 = repeat(32, 0x11);
  const Bytes s32 = repeat(32, 0x22);
  // DER integers are signed, so a value starting with 0x80 needs a 0x00 in front to stay positive.
  // That makes 33 bytes on the wire, which must shrink back to 32 in the raw form.
  const Bytes high = cat({0x00}, repeat(32, 0x80));  // sign byte before a high bit
  struct Case {
    std::string name;
    Bytes in;
    std::optional<Bytes> want;
  } cases[] = {
      {"full length", der(r32, s32), cat(r32, s32)},
      {"sign bytes dropped", der(high, high), cat(repeat(32, 0x80), repeat(32, 0x80))},
      {"short values left-padded", der({0x05}, {0x7f, 0x01}),
       cat(cat(repeat(31, 0), {0x05}), cat(repeat(30, 0), {0x7f, 0x01}))},
      {"value of 33 bytes", der(cat({0x01}, r32), s32), std::nullopt},
      {"needless leading zero", der(cat({0x00}, r32), s32), std::nullopt},
      {"negative", der({0x80}, s32), std::nullopt},
      {"zero length", der({}, s32), std::nullopt},
      {"bytes after the sequence", cat(der(r32, s32), {0x00}), std::nullopt},
      {"sequence length lies",
       [&] {
         Bytes b = der(r32, s32);
         // The sequence now claims 67 bytes while 68 follow (two headers of 2 plus two values of
         // 32).
         --b[1];
         return b;
       }(),
       std::nullopt},
      {"not a sequence",
       [&] {
         Bytes b = der(r32, s32);
         // 0x31 is the tag of a SET; the length and contents stay valid, so the tag alone must
         // cause the refusal.
         b[0] = 0x31;
         return b;
       }(),
       std::nullopt},
      {"not integers",
       [&] {
         Bytes b = der(r32, s32);
         // Index 2 is the tag of the first integer, and 0x04 turns it into an OCTET STRING.
         b[2] = 0x04;
         return b;
       }(),
       std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 64> out{};
    const bool ok = ecdsaDERToRaw(c.in, out);
    // Must stop the test on a mismatch: the dereference of c.want below relies on success implying
    // an expected value.
    ASSERT_EQ(ok, c.want.has_value());
    if (ok) {
      EXPECT_EQ(Bytes(out.begin(), out.end()), *c.want);
    }
  }
}

TEST(DNSSECSigningKey, RejectsWhatItCannotSignWith) {
  // The P-256 group order: a scalar must lie in 1 .. order-1.
  const Bytes order{0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                    0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                    0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  // The P-384 case also has a key of the wrong length, yet expects the algorithm message, so the
  // algorithm has to be judged before the size. The texts are compared in full, so rewording an
  // error breaks this table.
  struct Case {
    std::string name;
    uint8_t algorithm;
    Bytes key;
    std::string problem;
  } cases[] = {
      {"RSA", 8, repeat(32, 1), "unsupported algorithm 8 (13 and 15 are)"},
      {"ECDSA P-384", 14, repeat(48, 1), "unsupported algorithm 14 (13 and 15 are)"},
      {"short scalar", 13, repeat(31, 1), "private key is 31 bytes, not 32"},
      {"long seed", 15, repeat(33, 1), "private key is 33 bytes, not 32"},
      {"zero scalar", 13, repeat(32, 0), "private key out of range for P-256"},
      {"scalar equal to the order", 13, order, "private key out of range for P-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    EXPECT_FALSE(SigningKey::fromPrivate(c.algorithm, c.key, problem).has_value());
    EXPECT_EQ(problem, c.problem);
  }
}

// Lays out DNSKEY record data as the verifier takes it: flags 0x0100 (zone key), protocol 3, the
// algorithm number, then the public key.
Bytes dnskeyOf(const SigningKey& k) {
  Bytes rdata{0x01, 0x00, 3, k.algorithm()};
  rdata.insert(rdata.end(), k.publicKey().begin(), k.publicKey().end());
  return rdata;
}

TEST(DNSSECSigningKey, SignaturesVerifyWithOpenSSL) {
  struct Case {
    std::string name;
    uint8_t algorithm;
    size_t publicSize;
  } cases[] = {{"ECDSA P-256", 13, 64}, {"Ed25519", 15, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes priv(32);
    ASSERT_EQ(RAND_bytes(priv.data(), 32), 1);
    // The order begins with 0xff, so a first byte of at most 0x7f keeps the scalar below it
    // whatever the other 31 bytes are.
    priv[0] &= 0x7f;  // below the P-256 order
    std::string problem;
    const auto key = SigningKey::fromPrivate(c.algorithm, priv, problem);
    ASSERT_TRUE(key.has_value()) << problem;
    EXPECT_EQ(key->algorithm(), c.algorithm);
    EXPECT_EQ(key->publicKey().size(), c.publicSize);
    // Many in a row: the contexts lent from the pool stay good after use.
    for (int i = 0; i < 40; ++i) {
      // Lengths run from 0 to 273 bytes, so the first round signs an empty message.
      Bytes data(static_cast<size_t>(i * 7), static_cast<uint8_t>(i));
      std::array<uint8_t, 64> sig{};
      ASSERT_TRUE(key->sign(data, sig));
      ASSERT_TRUE(ozntest::verifySignature(dnskeyOf(*key), data, sig)) << "signature " << i;
      // One more byte must invalidate the signature, which shows that the verifier does tell good
      // from bad.
      data.push_back(1);
      ASSERT_FALSE(ozntest::verifySignature(dnskeyOf(*key), data, sig));
    }
  }
}

TEST(DNSSECSigningKey, SignsFromManyThreadsAtOnce) {
  Bytes priv(32, 0x42);
  std::string problem;
  for (const uint8_t alg : {uint8_t{13}, uint8_t{15}}) {
    SCOPED_TRACE(int{alg});
    const auto key = SigningKey::fromPrivate(alg, priv, problem);
    ASSERT_TRUE(key.has_value()) << problem;
    // The threads count failures here instead of asserting, and the main thread checks the total
    // once they have been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Each thread copies t, because the loop goes on changing it, but borrows key and bad by
    // reference. Both outlive the threads only because of the join below.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          const Bytes data{static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
          std::array<uint8_t, 64> sig{};
          if (!key->sign(data, sig) || !ozntest::verifySignature(dnskeyOf(*key), data, sig)) ++bad;
        }
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

}  // namespace
