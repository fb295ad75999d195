/*
 * Fills a NameCache with fixed records that mix well-formed values with malformed, padded and
 * repeated ones. Each record goes in through its own cache.write() call.
 */
#pragma once
// A small name cache for DNS tests, and the SOA line every reply of the zone carries.

#include <memory>
#include <string>
#include <vector>

#include "cmd/ozn/cache/cache.h"

namespace ozntest {

inline constexpr int64_t kTestClock = 1700000000;
// The serial, sixth field of the line, is the same number as kTestClock, typed out by hand.
inline const std::string kSoaLine =
    "qova. SOA 300 ns1.qova. hostmaster.qova. 1700000000 3600 600 86400 300";

inline void store(ozn::NameCache& cache, ozn::NameRecord rec) {
  cache.write().store(rec);
}

// The names the answering and server tests share.
inline void fillTestCache(ozn::NameCache& cache) {
  store(cache, {"example",
                {"192.0.2.1", "not-an-address", "2001:db8::1", "192.0.2.1"},
                {"2001:db8::1", "192.0.2.1", "fe80::1%eth0", " 2001:db8::2"},
                {"hello", "world"},
                {"ns1.example.com", "ns2.example.com.", ""}});
  store(cache,
        {"mapped", {"::ffff:192.0.2.7", "01.2.3.4", "1.2.3.256", "1.2.3", "1.2.3.4 "}, {}, {}, {}});
  store(cache, {"empty", {}, {}, {}, {}});
  // A DNS character-string has a one-byte length, so 256 characters are one too many for a single
  // string.
  store(cache, {"longtxt", {"192.0.2.9"}, {"::1"}, {std::string(256, 't')}, {"ns.x."}});
  store(cache, {"badns", {"192.0.2.10"}, {}, {}, {"a..b"}});
  store(cache, {"a.b", {"198.51.100.1"}, {}, {}, {}});
  store(cache, {"Mixed", {"203.0.113.5"}, {}, {"x\\\"y", "\\065\\\\"}, {}});
  store(cache, {"twin", {"192.0.2.1"}, {}, {}, {}});
  store(cache, {"dup", {"203.0.113.9", "203.0.113.9"}, {}, {}, {}});
  store(cache, {"odd", {"d.c.b.a", "192.0.2.01"}, {}, {}, {}});
  store(cache, {"six", {}, {"203.0.113.77"}, {}, {}});
  std::vector<std::string> many;
  // Uncompressed, an A record owned by big.qova. takes 24 bytes (10 name, 10 fixed, 4 address), so
  // 40 take 960, past the 512 of plain DNS over UDP.
  for (int i = 0; i < 40; ++i)
    many.push_back("10.0.0." + std::to_string(i));
  store(cache, {"big", many, {}, {}, {}});
}

}  // namespace ozntest
