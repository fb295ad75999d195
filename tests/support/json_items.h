#pragma once
// Large peer answers for tests: a JSON list's items, one text repeated with commas between.

#include <cstddef>
#include <string>
#include <string_view>

namespace ozntest {

inline std::string repeated(std::string_view item, size_t n) {
  std::string out;
  out.reserve((item.size() + 1) * n);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out;
}

}  // namespace ozntest
