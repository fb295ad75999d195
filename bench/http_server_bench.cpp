// A server for load runs: the real HTTP server over a cache holding known records.
// Usage: http_server_bench ADDRESS [RECORDS]   (ADDRESS such as 127.0.0.1:5553)

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/sample_cache.h"
#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/http/server.h"
#include "zolt/string.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    zolt::Println("usage: http_server_bench ADDRESS [RECORDS]");
    return 2;
  }
  const long records = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100;
  ozn::NameCache cache{ozn::listedSize};
  ozn::bench::fillSampleCache(cache, records);
  const std::string mode = "light";
  zolt::ErrorPtr err;
  if (auto server = ozn::HTTPServer::listen(argv[1], ozn::apiHandler(cache, mode), 0, err))
    err = server->run();
  zolt::Println(zolt::Sprintf("http_server_bench: %s", zolt::ErrorText(err).c_str()));
  return 1;
}
