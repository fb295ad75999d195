// Alias comments are free text from the chain: both readers must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/ozn/sync/discovery.h"

namespace {

// Runs the same bytes through the alias field parser, the DNS record reader and the two splitters,
// and traps when a result breaks a rule: a field cut inside a character, a record without data, an
// empty piece.
bool validUTF8Bytes(std::string_view s) {
  // The readers rebuild every segment as valid UTF-8.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone sets the step: 0xE2 as the last byte of s asks for 3 bytes and fails the
    // next check.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view comment(reinterpret_cast<const char*>(data), size);
  const auto fields = ozn::parseAliasComment(comment);
  for (const auto& [k, v] : fields) {
    if (k.empty() || !validUTF8Bytes(k) || !validUTF8Bytes(v)) __builtin_trap();
  }
  if (const auto rec = ozn::ParseDNSFromComment(comment)) {
    if (!rec->Name.empty()) __builtin_trap();
    if (rec->A.empty() && rec->AAAA.empty() && rec->TXT.empty() && rec->NS.empty())
      __builtin_trap();
  }
  for (int parts = 1; parts <= 4; ++parts) {
    const auto segs = ozn::splitColon(comment, parts);
    // Even an empty comment must give one segment.
    if (segs.empty() || segs.size() > static_cast<size_t>(parts)) __builtin_trap();
  }
  for (const auto& s : ozn::splitPipe(comment))
    if (s.empty()) __builtin_trap();
  (void)ozn::indexOf(comment, U'=');
  return 0;
}
