/*
 * Runs decodeBase64 over a table of texts and expects either the exact bytes or a refusal.
 */
#include "cmd/ozn/dnssec/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(DNSSECBase64, DecodesStrictly) {
  using Bytes = std::vector<uint8_t>;
  // In Zh== the second character is 33, binary 100001. One output byte uses just its top two bits,
  // and the other four must be zero, as they are in Zg==.
  struct Case {
    std::string name;
    std::string in;
    std::optional<Bytes> want;
  } cases[] = {
      {"empty", "", Bytes{}},
      {"RFC 4648 f", "Zg==", Bytes{'f'}},
      {"RFC 4648 fo", "Zm8=", Bytes{'f', 'o'}},
      {"RFC 4648 foobar", "Zm9vYmFy", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}},
      {"high bytes", "//79", Bytes{0xff, 0xfe, 0xfd}},
      {"spaces and line ends between", " Zm9v\r\n YmFy\t", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}},
      {"missing padding", "Zg", std::nullopt},
      {"padding inside", "Zg==Zg==", std::nullopt},
      {"padding then data", "Zm=8", std::nullopt},
      {"three pads", "Z===", std::nullopt},
      {"non-zero unused bits", "Zh==", std::nullopt},
      {"character outside the alphabet", "Zm9v-mFy", std::nullopt},
      {"URL-safe alphabet", "__79", std::nullopt},
      {"length not a multiple of four", "Zm9vY", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with old content, so a decoder that appended instead of replacing would fail.
    Bytes out{1, 2, 3};
    const bool ok = ozn::dnssec::decodeBase64(c.in, out);
    ASSERT_EQ(ok, c.want.has_value());
    if (ok) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

}  // namespace
