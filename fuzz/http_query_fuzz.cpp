// Fuzzes what the HTTP API reads from a request target: the query-string decoder, the target
// parser, the path cleaner and the redirect it builds, and the router on top of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/querystring.h"
#include "cmd/ozn/api/routes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct FixedCache {
  FixedCache() {
    auto rec = std::make_shared<ozn::NameRecord>();
    rec->Name = "example";
    rec->A = {"1.2.3.4"};
    rec->TXT = {"t"};
    cache.write().store(*rec);
  }
  ozn::NameCache cache{ozn::listedSize};
};

const ozn::NameCache& cache() {
  static const FixedCache fixed;
  return fixed.cache;
}

bool urlSafe(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Query strings: the first value agrees with the full parse.
  const auto pairs = ozn::parseQuery(in);
  for (const std::string key : {"name", "type", ""}) {
    std::string first;
    for (const auto& [k, v] : pairs) {
      if (k == key) {
        first = v;
        break;
      }
    }
    check(ozn::queryValue(in, key) == first);
  }
  if (const auto once = ozn::queryUnescape(in)) check(once->size() <= in.size());

  // Paths: cleaning is idempotent and agrees with the cleanliness check.
  const std::string clean = ozn::cleanRequestPath(in);
  check(!clean.empty() && clean[0] == '/');
  check(ozn::isCleanPath(clean));
  check(ozn::cleanRequestPath(clean) == clean);
  check(ozn::isCleanPath(in) == (clean == in));
  check(clean.find("//") == std::string::npos);

  // Targets: whatever the client sends, a redirect never carries a byte a header cannot hold.
  if (const auto t = ozn::parseTarget(in)) {
    const std::string loc = ozn::redirectLocation(ozn::cleanRequestPath(t->path), t->rawQuery);
    check(urlSafe(loc));
    check(loc.size() >= 1 && loc[0] == '/' && (loc.size() < 2 || loc[1] != '/'));
  }
  static const std::string mode = "light";
  ozn::Reply r = ozn::route(in, cache(), mode);
  check(urlSafe(r.location));
  check(r.status == 200 || r.status == 301 || r.status == 400 || r.status == 404 ||
        r.status == 503);
  // A streamed body (the listing) is checked as the bytes it makes.
  check(!ozn::takeBody(r).empty());
  return 0;
}
