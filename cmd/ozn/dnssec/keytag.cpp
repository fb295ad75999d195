/*
 * Sums a DNSKEY RDATA as big-endian 16-bit words, an odd last byte counting as a high byte, then
 * folds the carries in once.
 */
#include "cmd/ozn/dnssec/keytag.h"

namespace ozn::dnssec {

uint16_t keyTag(std::span<const uint8_t> dnskeyRdata) {
  uint32_t ac = 0;
  for (size_t i = 0; i < dnskeyRdata.size(); ++i)
    ac += (i & 1) ? uint32_t{dnskeyRdata[i]} : uint32_t{dnskeyRdata[i]} << 8;
  ac += (ac >> 16) & 0xffff;
  return static_cast<uint16_t>(ac & 0xffff);
}

}  // namespace ozn::dnssec
