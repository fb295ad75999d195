/*
 * Checks server cookies from the hash up: SipHash against fixed vectors and OpenSSL, then making
 * and checking cookies, then the two inputs they depend on, the peer's address and the secret.
 * Most tests run a table of cases and name the current one with SCOPED_TRACE, so a failure tells
 * which row broke. Inputs start as text and pass through small helpers that turn hex and IP
 * addresses into bytes; results are turned back into hex for comparison. Times are passed in as
 * plain numbers, so no test here depends on the clock. A cookie is made and checked with the same
 * client bytes, address and secret, and a test changes one of them to see the verdict change.
 */
#include "cmd/ozn/dnsservice/cookie.h"
#include "zolt/siphash.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zolt/string.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the digits two at a time, so "2464" becomes the bytes 0x24, 0x64. The text must have an
// even number of hex digits.
Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Each byte gives two lower-case digits, 0x05 being "05", so expected strings must be lower case
// too. An empty span gives an empty string, which AddressOfPeer relies on for a peer without an IP
// address.
std::string toHex(std::span<const uint8_t> b) {
  std::string out;
  for (const uint8_t c : b)
    out += zolt::Sprintf("%02x", c);
  return out;
}

// EXPECT is used because ASSERT needs a function returning void. A secret that does not parse is
// therefore recorded as a failure, and the test goes on with whatever secret the result holds.
ozn::CookieSecret secretOf(std::string_view text) {
  const auto p = ozn::parseCookieSecret(text);
  EXPECT_EQ(p.err, nullptr) << zolt::ErrorText(p.err);
  return p.secret;
}

// The 4 or 16 bytes of an address in text form.
Bytes ipOf(const std::string& text) {
  // Room for the longer form. IPv4 is tried first, and the length returned, 4 or 16, tells the
  // cookie code which family it has.
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return Bytes(buf, buf + 4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), buf), 1) << text;
  return Bytes(buf, buf + 16);
}

// The result is a view into b, so b must outlive it; callers pass named vectors or table entries.
// A longer b is fine: given a whole 24-byte cookie, it yields the client's part at the front.
std::span<const uint8_t, 8> client8(const Bytes& b) {
  EXPECT_GE(b.size(), 8u);
  return std::span<const uint8_t, 8>(b.data(), 8);
}

TEST(Cookie, SipHashReferenceVectors) {
  // The reference implementation's vectors: key 00..0f, data 00..n-1, the result's bytes
  // little-endian.
  struct Case {
    size_t n;
    std::string want;
  };
  // SipHash reads its input in 8-byte words and puts the remainder with the length in a last word,
  // so the lengths sit around the word boundaries: 7, 8, 9 and 15, 16, 17. Length 0 hashes that
  // last word alone.
  const std::vector<Case> cases = {
      {0, "310e0edd47db6f72"},  {1, "fd67dc93c539f874"},  {2, "5a4fa9d909806c0d"},
      {3, "2d7efbd796666785"},  {7, "37d1018bf50002ab"},  {8, "6224939a79f5f593"},
      {9, "b0e4a90bdf82009e"},  {15, "e545be4961ca29a1"}, {16, "db9bc2577fcc2a3f"},
      {17, "9447be2cf5e99a69"}, {18, "9cd38d96f0b3c14b"}, {63, "724506eb4c328a95"},
  };
  std::array<uint8_t, 16> key;
  // Each case hashes a prefix of this one buffer, so it must be at least as long as the longest
  // case, 63 bytes.
  Bytes data(64);
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const uint64_t h = zolt::SipHash64(key, std::span(data.data(), c.n));
    std::array<uint8_t, 8> le;
    // Shifting gives the low byte first whatever the host's byte order. For length 0 the hash
    // 0x726fdb47dd0e0e31 is written out as 310e0edd47db6f72.
    for (size_t i = 0; i < 8; ++i)
      le[i] = static_cast<uint8_t>(h >> (8 * i));
    EXPECT_EQ(toHex(le), c.want);
  }
}

// OpenSSL's SIPHASH MAC, an implementation of its own, on random keys and data of every length
// up to four blocks.
TEST(Cookie, SipHashAgreesWithOpenSSL) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr),
                                                        EVP_MAC_free);
  ASSERT_NE(mac, nullptr);
  // OpenSSL's SIPHASH gives 16 bytes unless told otherwise, and the 16-byte result is not an
  // extension of the 8-byte one, so the size has to be set. The parameters below hold pointers to
  // size, c and d, which must stay alive for as long as EVP_MAC_init reads them in the loop.
  size_t size = 8;
  unsigned c = 2, d = 4;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
                               OSSL_PARAM_construct_end()};
  // A fixed seed makes the keys and data the same on each run, so a failing length can be
  // reproduced.
  std::mt19937 rng(20260101);
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::array<uint8_t, 16> key;
    Bytes data(n);
    for (auto& b : key)
      b = static_cast<uint8_t>(rng());
    for (auto& b : data)
      b = static_cast<uint8_t>(rng());
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  EVP_MAC_CTX_free);
    ASSERT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx.get(), data.data(), data.size()), 1);
    std::array<uint8_t, 8> want;
    size_t len = 0;
    ASSERT_EQ(EVP_MAC_final(ctx.get(), want.data(), &len, want.size()), 1);
    ASSERT_EQ(len, 8u);
    const uint64_t h = zolt::SipHash64(key, data);
    std::array<uint8_t, 8> got;
    for (size_t i = 0; i < 8; ++i)
      got[i] = static_cast<uint8_t>(h >> (8 * i));
    EXPECT_EQ(toHex(got), toHex(want));
  }
}

// RFC 9018 Appendix A: the server cookies its examples make, byte for byte.
TEST(Cookie, RFC9018ExamplesMade) {
  struct Case {
    std::string name, secret, client, ip;
    uint32_t now;
    std::string want;  // the server cookie
  };
  // A server cookie is 16 bytes: version 1, three reserved bytes, the time in network order, then
  // the 8-byte hash. In A.1 the time 1559731985 is 0x5cf79f11, visible after 01000000. A.2 is 2400
  // seconds later; since the time is hashed as well, its last 8 bytes differ too.
  const std::vector<Case> cases = {
      {"A.1 a new server cookie, IPv4", "e5e973e5a6b2a43f48e7dc849e37bfcf", "2464c4abcf10c957",
       "198.51.100.100", 1559731985, "010000005cf79f111f8130c3eee29480"},
      {"A.2 the same client renewing it", "e5e973e5a6b2a43f48e7dc849e37bfcf", "2464c4abcf10c957",
       "198.51.100.100", 1559734385, "010000005cf7a871d4a564a1442aca77"},
      {"A.3 another client, reserved bytes zero in the reply", "e5e973e5a6b2a43f48e7dc849e37bfcf",
       "fc93fc62807ddb86", "203.0.113.203", 1559734700, "010000005cf7a9acf73a7810aca2381e"},
      {"A.4 an IPv6 client under the new secret", "444cd4189dc2ceaca668f5608972b4a1",
       "22681ab97d52c298", "2001:db8:220:1:59de:d0f4:8769:82b8", 1559741961,
       "010000005cf7c609a6bb79d16625507a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes client = hex(c.client);
    const Bytes ip = ipOf(c.ip);
    const auto secret = secretOf(c.secret);
    EXPECT_EQ(toHex(ozn::makeServerCookie(client8(client), ip, c.now, secret)), c.want);
    // The whole option is the client's 8 bytes followed by the 16 of the server cookie, 24 in all.
    EXPECT_EQ(toHex(ozn::makeCookieOption(client8(client), ip, c.now, secret)), c.client + c.want);
  }
}

// RFC 9018 Appendix A: the cookies its clients send back, checked at the times given there.
TEST(Cookie, RFC9018ExamplesChecked) {
  using V = ozn::CookieVerdict;
  struct Case {
    std::string name, secret, cookie, ip;
    uint32_t now;
    V want;
  };
  // Used for cases A.1 to A.3; the A.4 cases name their secrets in the table.
  const std::string a = "e5e973e5a6b2a43f48e7dc849e37bfcf";
  const std::string a1 = "2464c4abcf10c957010000005cf79f111f8130c3eee29480";
  // Sent with reserved bytes the client set: they are hashed as received.
  const std::string a3 = "fc93fc62807ddb8601abcdef5cf78f71a314227b6679ebf5";
  // Its stamp is 0x5cf7c579, 144 seconds before the time it is checked at. Age is thus no
  // obstacle, and the secret alone decides between the two A.4 verdicts.
  const std::string a4 = "22681ab97d52c298010000005cf7c57926556bd0934c72f8";
  const std::string v6 = "2001:db8:220:1:59de:d0f4:8769:82b8";
  const std::vector<Case> cases = {
      {"A.1 at its own stamp", a, a1, "198.51.100.100", 1559731985, V::Valid},
      {"A.2 forty minutes on: valid, due for a new one", a, a1, "198.51.100.100", 1559734385,
       V::Refresh},
      {"A.1 from another address", a, a1, "198.51.100.101", 1559731985, V::Mismatch},
      {"A.3 at its own stamp", a, a3, "203.0.113.203", 0x5cf78f71, V::Valid},
      {"A.3 at the example's time, 1 h 52 min on", a, a3, "203.0.113.203", 1559734700,
       V::OutOfWindow},
      {"A.4 under the old secret", "ddb75ba2722b0fca7c9e8fa6b7ad13ca", a4, v6, 1559741961,
       V::Valid},
      {"A.4 under the new secret", "444cd4189dc2ceaca668f5608972b4a1", a4, v6, 1559741961,
       V::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Client and server parts are both views into this vector: bytes 0 to 7 and bytes 8 to 23.
    const Bytes cookie = hex(c.cookie);
    EXPECT_EQ(ozn::checkServerCookie(client8(cookie), std::span(cookie).subspan(8), ipOf(c.ip),
                                     c.now, secretOf(c.secret)),
              c.want);
  }
}

// By age in seconds, -300 to 1800 is Valid, 1801 to 3600 is Refresh, and anything outside is
// OutOfWindow. Each limit is tried on the limit itself and one second past it.
TEST(Cookie, ValidityWindow) {
  using V = ozn::CookieVerdict;
  struct Case {
    std::string name;
    uint32_t stamp;
    // Signed, as a stamp may lie ahead of the checker's clock, and 64 bits wide to hold 2^31.
    int64_t age;  // now - stamp
    V want;
  };
  const uint32_t t = 1559731985;
  const std::vector<Case> cases = {
      {"six minutes ahead", t, -360, V::OutOfWindow},
      {"a second past the skew allowance", t, -301, V::OutOfWindow},
      {"five minutes ahead", t, -300, V::Valid},
      {"this second", t, 0, V::Valid},
      {"half an hour old", t, 1800, V::Valid},
      {"half an hour and a second", t, 1801, V::Refresh},
      {"an hour old", t, 3600, V::Refresh},
      {"an hour and a second", t, 3601, V::OutOfWindow},
      {"a day old", t, 86400, V::OutOfWindow},
      {"half the serial space ahead", t, int64_t{1} << 31, V::OutOfWindow},
      {"stamped before the 32-bit wrap, checked after", 0xFFFFFF00u, 0x200, V::Valid},
      {"stamped after the wrap, checked before", 0x00000010u, -0x20, V::Valid},
  };
  const auto secret = secretOf("009e604a6e419cd6a010ed980eea3d8a");
  const Bytes client = hex("0123456789abcdef");
  const Bytes ip = ipOf("192.0.2.7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made with the stamp as its time, so the hash matches and the verdict rests on age alone.
    const auto cookie = ozn::makeServerCookie(client8(client), ip, c.stamp, secret);
    // The sum is taken in 64 bits and then reduced modulo 2^32, as the clock would wrap.
    // 0xFFFFFF00 + 0x200 becomes 0x100, yet the age is still 512 seconds; 0x10 - 0x20 becomes
    // 0xFFFFFFF0, which leaves the stamp 32 seconds ahead.
    const auto now = static_cast<uint32_t>(c.stamp + c.age);
    EXPECT_EQ(ozn::checkServerCookie(client8(client), cookie, ip, now, secret), c.want);
    // Takes the expected verdict rather than the returned one, so this mapping is tested on its
    // own: a cookie due for renewal still counts as valid.
    EXPECT_EQ(ozn::cookieValid(c.want), c.want == V::Valid || c.want == V::Refresh);
  }
}

// Cookies are checked at the very second they were made, so a Mismatch cannot be put down to age.
TEST(Cookie, NotOurs) {
  const auto secret = secretOf("009e604a6e419cd6a010ed980eea3d8a");
  const Bytes client = hex("0123456789abcdef");
  const Bytes ip = ipOf("2001:db8::53");
  const uint32_t now = 1700000000;
  const auto good = ozn::makeServerCookie(client8(client), ip, now, secret);
  // Flips the bits of x in one byte of a copy. On the version byte 1 ^ 3 gives 2; on byte 7 the
  // stamp moves by one second, well inside the window, so it must be the hash that rejects it.
  auto changed = [&](size_t at, uint8_t x) {
    Bytes b(good.begin(), good.end());
    b[at] ^= x;
    return b;
  };
  struct Case {
    std::string name;
    Bytes server;
    Bytes client;
    Bytes ip;
  };
  const Bytes g(good.begin(), good.end());
  // The three lengths differ from the 16 bytes made here; the 24-byte one is the good cookie with
  // eight zeros after it. The last case passes 4 address bytes instead of 16.
  const std::vector<Case> cases = {
      {"8 bytes", Bytes(g.begin(), g.begin() + 8), client, ip},
      {"24 bytes",
       [&] {
         Bytes b = g;
         b.resize(24);
         return b;
       }(),
       client, ip},
      {"32 bytes", Bytes(32, 1), client, ip},
      {"version 2", changed(0, 3), client, ip},
      {"reserved bytes changed", changed(2, 1), client, ip},
      {"timestamp changed", changed(7, 1), client, ip},
      {"hash bit flipped", changed(15, 0x80), client, ip},
      {"another client cookie", g, hex("0123456789abcdee"), ip},
      {"another address", g, client, ipOf("2001:db8::54")},
      {"the IPv4 address of the same last bytes", g, client, Bytes(ip.end() - 4, ip.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ozn::checkServerCookie(client8(c.client), c.server, c.ip, now, secret),
              ozn::CookieVerdict::Mismatch);
  }
  // And the untouched cookie is ours, under this secret only.
  EXPECT_EQ(ozn::checkServerCookie(client8(client), good, ip, now, secret),
            ozn::CookieVerdict::Valid);
  // The last digit is e instead of f, a difference of a single bit in the secret.
  EXPECT_EQ(ozn::checkServerCookie(client8(client), good, ip, now,
                                   secretOf("00c6046850e5d5a6609c469f4dd8d5c9")),
            ozn::CookieVerdict::Mismatch);
}

TEST(Cookie, AddressOfPeer) {
  struct Case {
    std::string name;
    sockaddr_storage peer;
    std::string want;  // hex
  };
  // The address is built in its own type and copied into the storage, which avoids writing to one
  // struct through a pointer to another. The port is set but must not show up in the result.
  auto v4 = [](const char* text) {
    sockaddr_storage ss{};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5353);
    inet_pton(AF_INET, text, &sin.sin_addr);
    std::memcpy(&ss, &sin, sizeof sin);
    return ss;
  };
  auto v6 = [](const char* text) {
    sockaddr_storage ss{};
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(5353);
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
    std::memcpy(&ss, &sin6, sizeof sin6);
    return ss;
  };
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  // A mapped address comes out as its 4 IPv4 bytes, so a client seen through an IPv6 socket has
  // the same cookie address as over IPv4. The ::a.b.c.d form keeps all 16.
  const std::vector<Case> cases = {
      {"IPv4", v4("198.51.100.100"), "c6336464"},
      {"IPv6", v6("2001:db8::53"), "20010db8000000000000000000000053"},
      {"IPv4-mapped IPv6", v6("::ffff:198.51.100.100"), "c6336464"},
      {"IPv4-compatible is IPv6", v6("::198.51.100.100"), "000000000000000000000000c6336464"},
      {"no IP address", local, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(ozn::cookieAddress(c.peer).ip()), c.want);
  }
}

TEST(Cookie, ParseSecret) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // hex of the secret, or empty for an error
  };
  // The non-hex letter, 0x prefix and newline cases are exactly 32 characters long, so a length
  // check alone would let them through. Hex digits may be in either case, but the word random may
  // not.
  const std::vector<Case> cases = {
      {"lower case", "e5e973e5a6b2a43f48e7dc849e37bfcf", "e5e973e5a6b2a43f48e7dc849e37bfcf"},
      {"upper case", "E5E973E5A6B2A43F48E7DC849E37BFCF", "e5e973e5a6b2a43f48e7dc849e37bfcf"},
      {"mixed case", "e5E973e5a6B2a43f48e7Dc849e37bfCF", "e5e973e5a6b2a43f48e7dc849e37bfcf"},
      {"all zero", std::string(32, '0'), std::string(32, '0')},
      {"31 digits", "e5e973e5a6b2a43f48e7dc849e37bfc", ""},
      {"33 digits", "e5e973e5a6b2a43f48e7dc849e37bfcf0", ""},
      {"64 digits", std::string(64, 'a'), ""},
      {"a non-hex letter", "e5e973e5a6b2a43f48e7dc849e37bfcg", ""},
      {"a 0x prefix", "0xe5e973e5a6b2a43f48e7dc849e37bf", ""},
      {"spaces between", "e5e973e5 a6b2a43f 48e7dc84 9e37bf", ""},
      {"a trailing newline", "e5e973e5a6b2a43f48e7dc849e37bfc\n", ""},
      {"empty", "", ""},
      {"RANDOM", "RANDOM", ""},
      {"random with a space", "random ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = ozn::parseCookieSecret(c.text);
    if (c.want.empty()) {
      ASSERT_NE(p.err, nullptr);
      const std::string text = p.err->Error();
      // The same fixed text for each bad input, so the error never repeats what was given as the
      // secret.
      EXPECT_EQ(text, "dns.cookie_secret: DNS_COOKIE_SECRET must be 32 hex digits or random");
      continue;
    }
    ASSERT_EQ(p.err, nullptr) << p.err->Error();
    EXPECT_EQ(toHex(p.secret.bytes()), c.want);
  }
}

TEST(Cookie, RandomSecret) {
  // From the kernel: two draws differ (the odds against are 2^-128) and neither is all zero.
  const auto a = ozn::parseCookieSecret("random");
  const auto b = ozn::parseCookieSecret("random");
  ASSERT_EQ(a.err, nullptr);
  ASSERT_EQ(b.err, nullptr);
  EXPECT_NE(a.secret, b.secret);
  EXPECT_NE(a.secret, ozn::CookieSecret());
  // From a given source: its bytes, and its failure as an error that names the setting.
  const auto given = ozn::parseCookieSecret("random", [](std::span<uint8_t> out) {
    // The expected f0 to ff shows that the source is asked for 16 bytes and that they are used in
    // order, unchanged.
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(0xF0 + i);
    return true;
  });
  ASSERT_EQ(given.err, nullptr);
  EXPECT_EQ(toHex(given.secret.bytes()), "f0fbc4e6cc98292e97520c3d294b5ac9");
  // A source that returns false must yield an error, with a message of its own, rather than a
  // secret made of unfilled bytes.
  const auto failed = ozn::parseCookieSecret("random", [](std::span<uint8_t>) { return false; });
  ASSERT_NE(failed.err, nullptr);
  EXPECT_EQ(failed.err->Error(),
            "dns.cookie_secret: DNS_COOKIE_SECRET=random: no random bytes to be had");
}

}  // namespace
