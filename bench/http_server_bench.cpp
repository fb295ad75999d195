// A server for load runs: the real HTTP server over a cache holding known records.
// Usage: http_server_bench ADDRESS [RECORDS]   (ADDRESS such as 127.0.0.1:5553)

#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/ozn/httpapi.h"
#include "cmd/ozn/state.h"
#include "zolt/string.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    zolt::Println("usage: http_server_bench ADDRESS [RECORDS]");
    return 2;
  }
  const long records = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100;
  ozn::NameCache cache;
  {
    auto w = cache.write();
    auto known = std::make_shared<ozn::NameRecord>();
    known->Name = "belvix";
    known->A = {"192.0.2.10", "192.0.2.11"};
    known->TXT = {"v=spf1 -all", "hello from belvix"};
    w.store(known);
    for (long i = 0; i < records; ++i) {
      auto rec = std::make_shared<ozn::NameRecord>();
      rec->Name = "name" + std::to_string(i);
      rec->A = {"198.51.100." + std::to_string(i % 250)};
      w.store(rec);
    }
    w.setLastRoot("0000000000000000000000000000000000000000000000000000000000000000");
  }
  const std::string mode = "light";
  const auto err = ozn::runHTTPServer(argv[1], cache, mode);
  zolt::Println(zolt::Sprintf("http_server_bench: %s", zolt::ErrorText(err).c_str()));
  return 1;
}
