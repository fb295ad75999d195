/*
 * Fills in the zone's SOA record from fixed values; only the serial varies, being the Unix time's
 * low 32 bits.
 */
#include "cmd/ozn/dnsservice/zone.h"

#include "zolt/clock.h"

namespace ozn {

SoaRecord soaRecord() {
  SoaRecord r;
  r.ttl = kRecordTTL;
  r.data.mname = "ns1.qova.";
  r.data.rname = "hostmaster.qova.";
  r.data.serial = static_cast<uint32_t>(static_cast<uint64_t>(zolt::UnixSeconds()) & 0xFFFFFFFFu);
  r.data.refresh = 3600;
  r.data.retry = 600;
  r.data.expire = 86400;
  r.data.minimum = 300;
  return r;
}

}  // namespace ozn
