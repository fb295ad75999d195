// Peer answers are untrusted text: every decoder must take any bytes without failing hard.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/ozn/discovery.h"
#include "cmd/ozn/hsd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // As a whole answer body of either peer.
  (void)ozn::decodeChainAliases(body);
  const std::string raw = ozn::decodeRPCResult(body);
  (void)ozn::decodeTreeRoot(raw);
  if (const auto rec = ozn::decodeNameResource("name", raw)) {
    if (rec->Name != "name") __builtin_trap();
  }
  // And as a raw result handed straight to the typed decoders.
  (void)ozn::decodeTreeRoot(body);
  (void)ozn::decodeNameResource("name", body);
  return 0;
}
