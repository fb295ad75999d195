#pragma once
// The cache the HTTP benchmarks serve: one known name, belvix, and `records` filler names.

#include <memory>
#include <string>

#include "cmd/ozn/cache/cache.h"

namespace ozn::bench {

inline void fillSampleCache(NameCache& cache, long records) {
  auto w = cache.write();
  auto known = std::make_shared<NameRecord>();
  known->Name = "belvix";
  known->A = {"192.0.2.10", "192.0.2.11"};
  known->TXT = {"v=spf1 -all", "hello from belvix"};
  w.store(*known);
  for (long i = 0; i < records; ++i) {
    auto rec = std::make_shared<NameRecord>();
    rec->Name = "name" + std::to_string(i);
    rec->A = {"198.51.100." + std::to_string(i % 250)};
    w.store(*rec);
  }
  w.setLastRoot(std::string(64, '0'));
}

}  // namespace ozn::bench
