// Memory and store cost of the name cache, with records shaped as the demo peer serves them (an
// 11-character label, one A, one AAAA, one 20-byte TXT). One measurement per run, so each starts
// from a fresh process:
//   dns_memory_bench                 heap bytes per name at 100,000 names: "bytes_per_name N"
//   dns_memory_bench rss N           resident bytes above the empty process with N names, after
//                                    the first pass and after a second pass that replaces every
//                                    record: "rss_names N rss_bytes B rss_after_replace_bytes R"
//   dns_memory_bench pass N same|distinct
//                                    seconds of a pass replacing N records that all list one A
//                                    address (same) or one address each (distinct):
//                                    "pass_names N pass_kind K first_s F second_s S"
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/ozn/cache/cache.h"

namespace {

ozn::NameRecord demoRecord(int i, int generation, bool sameAddress) {
  ozn::NameRecord rec;
  rec.Name = "name";
  rec.Name += std::to_string(10000000 + i).substr(1);
  rec.A.push_back(sameAddress ? "192.0.2.1"
                              : "10." + std::to_string(i >> 16 & 255) + "." +
                                    std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255));
  char aaaa[40];
  std::snprintf(aaaa, sizeof aaaa, "2001:db8::%x:%x", (i >> 16) & 0xFFFF, i & 0xFFFF);
  rec.AAAA.push_back(aaaa);
  char txt[40];
  std::snprintf(txt, sizeof txt, "v=bench %012d", i + generation);
  rec.TXT.push_back(txt);
  return rec;
}

// One pass as the sync stores it: each record built, then stored under its own write hold.
void pass(ozn::NameCache& cache, int names, int generation, bool sameAddress) {
  for (int i = 0; i < names; ++i) {
    ozn::RecordPtr rec = ozn::makeRecord(demoRecord(i, generation, sameAddress));
    cache.write().store(std::move(rec));
  }
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "heap";
  const int names = argc > 2 ? std::atoi(argv[2]) : 100000;
  if (what == "rss") {
    const long empty = residentBytes();
    ozn::NameCache cache;
    pass(cache, names, 0, false);
    ::malloc_trim(0);  // as the sync pass does at its end
    const long first = residentBytes() - empty;
    pass(cache, names, 1, false);
    ::malloc_trim(0);
    const long second = residentBytes() - empty;
    std::printf("rss_names %d rss_bytes %ld rss_after_replace_bytes %ld\n", names, first, second);
    return 0;
  }
  if (what == "pass") {
    const bool same = argc > 3 && std::string(argv[3]) == "same";
    ozn::NameCache cache;
    auto t0 = std::chrono::steady_clock::now();
    pass(cache, names, 0, same);
    const double first = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    pass(cache, names, 1, same);
    const double second = seconds(t0);
    std::printf("pass_names %d pass_kind %s first_s %.4f second_s %.4f\n", names,
                same ? "same" : "distinct", first, second);
    return 0;
  }
  constexpr int kCount = 100000;
  const size_t before = mallinfo2().uordblks;
  ozn::NameCache cache;
  pass(cache, kCount, 0, false);
  const double perName = static_cast<double>(mallinfo2().uordblks - before) / kCount;
  std::printf("bytes_per_name %.0f\n", perName);
  return 0;
}
