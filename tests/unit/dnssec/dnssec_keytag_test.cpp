/*
 * Checks the key tag routine against answers known in advance. Each key file is parsed here into
 * raw DNSKEY RDATA, its tag is computed, and the result must equal the number in the file's name.
 * Two hand-made byte strings then pin the arithmetic itself: the carry fold and an odd length.
 */
#include "cmd/ozn/dnssec/keytag.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/support/dnssec_verify.h"

namespace {

// The DNSKEY RDATA of a .key file, read here with OpenSSL's own base64 decoder.
std::vector<uint8_t> dnskeyOf(const std::string& keyFile) {
  std::istringstream in(ozntest::readText(keyFile));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ';') continue;
    std::istringstream fields(line);
    std::string owner, cls, type, key, piece;
    unsigned flags = 0, protocol = 0, algorithm = 0;
    fields >> owner >> cls >> type >> flags >> protocol >> algorithm;
    // The base64 text may be split by blanks, so the pieces are joined before decoding.
    while (fields >> piece)
      key += piece;
    std::vector<uint8_t> raw(key.size());
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes. A 64-byte key takes 88 characters
    // ending in two '=', so it returns 66, and taking off 2 gives 64.
    n -= static_cast<int>(std::count(key.end() - 2, key.end(), '='));
    std::vector<uint8_t> rdata{static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
                               static_cast<uint8_t>(protocol), static_cast<uint8_t>(algorithm)};
    rdata.insert(rdata.end(), raw.begin(), raw.begin() + n);
    return rdata;
  }
  return {};
}

// dnssec-keygen names each file after the key's tag: K<zone>.+<alg>+<tag>.
TEST(DNSSECKeyTag, MatchesTheTagInEachFileName) {
  struct Case {
    std::string file;
    uint16_t tag;
  } cases[] = {
      {"Kqova.+013+57320", 57320}, {"Kqova.+013+36607", 36607},   {"Kqova.+015+40194", 40194},
      {"Kqova.+015+04908", 4908},  {"Kexample.+013+07310", 7310}, {"Kqova.+008+31786", 31786},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto rdata = dnskeyOf(std::string(OZN_DNSSEC_KEYS) + "/" + c.file + ".key");
    // Four bytes are the fixed fields, so a longer result shows that key bytes followed them.
    ASSERT_GT(rdata.size(), 4u);
    EXPECT_EQ(ozn::dnssec::keyTag(rdata), c.tag);
  }
}

TEST(DNSSECKeyTag, FoldsTheCarry) {
  // Sums past 16 bits fold their carry back in once.
  const std::vector<uint8_t> ones(4, 0xff);  // 0xffff + 0xffff = 0x1fffe -> 0xffff
  EXPECT_EQ(ozn::dnssec::keyTag(ones), 0xffff);
  const std::vector<uint8_t> odd{0x01, 0x02, 0x03};  // 0x0102 + 0x0300
  EXPECT_EQ(ozn::dnssec::keyTag(odd), 0x0402);
}

}  // namespace
