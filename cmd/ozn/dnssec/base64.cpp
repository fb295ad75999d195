#include "cmd/ozn/dnssec/base64.h"

#include <array>

namespace ozn::dnssec {

namespace {

constexpr uint8_t kInvalid = 0xff;
constexpr uint8_t kSpace = 0xfe;
constexpr uint8_t kPad = 0xfd;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t)
    v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  t[' '] = kSpace;
  t['\t'] = kSpace;
  t['\r'] = kSpace;
  t['\n'] = kSpace;
  t['='] = kPad;
  return t;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

bool decodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint8_t quad[4];
  size_t n = 0;
  size_t pads = 0;
  bool ended = false;  // a quad with padding was seen: nothing may follow
  for (const char ch : text) {
    const uint8_t v = kTable[static_cast<uint8_t>(ch)];
    if (v == kSpace) continue;
    if (v == kInvalid || ended) return false;
    if (v == kPad) {
      // Padding fills the last one or two places of a quad.
      if (n < 2) return false;
      ++pads;
      quad[n++] = 0;
    } else {
      if (pads > 0) return false;
      quad[n++] = v;
    }
    if (n < 4) continue;
    const uint32_t bits = (uint32_t{quad[0]} << 18) | (uint32_t{quad[1]} << 12) |
                          (uint32_t{quad[2]} << 6) | uint32_t{quad[3]};
    // The bits a padded quad does not use must be zero, so each text has one decoding.
    if ((pads == 1 && (bits & 0xff) != 0) || (pads == 2 && (bits & 0xffff) != 0)) return false;
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (pads < 1) out.push_back(static_cast<uint8_t>(bits));
    ended = pads > 0;
    n = 0;
  }
  return n == 0;
}

}  // namespace ozn::dnssec
