// Heap bytes the name cache holds per name at 100,000 names shaped as a sync pass stores them
// (an 11-character label, one A, one AAAA, one 20-byte TXT), its label and reverse indexes
// included. Prints one line: "bytes_per_name N".
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/ozn/state.h"

int main() {
  constexpr int kCount = 100000;
  const size_t before = mallinfo2().uordblks;
  ozn::NameCache cache;
  for (int i = 0; i < kCount; ++i) {
    ozn::NameRecord rec;
    rec.Name = "name";
    rec.Name += std::to_string(10000000 + i).substr(1);
    rec.A.push_back("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                    "." + std::to_string(i & 255));
    rec.AAAA.push_back("2001:db8::" + std::to_string(i));
    rec.TXT.push_back("v=bench " + std::to_string(100000000000 + i));
    cache.write().store(rec);
  }
  const double perName = static_cast<double>(mallinfo2().uordblks - before) / kCount;
  std::printf("bytes_per_name %.0f\n", perName);
  return 0;
}
