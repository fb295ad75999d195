#pragma once
// The proxy variables the peer client reads, cleared while a NoProxy lives and given back when it
// goes: no proxy setting of the machine may send a test's loopback traffic elsewhere.

#include <array>
#include <cstdlib>
#include <map>
#include <string>

namespace ozntest {

class NoProxy {
 public:
  static constexpr std::array<const char*, 6> kVariables = {
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

  NoProxy() {
    for (const char* k : kVariables)
      if (const char* v = std::getenv(k)) saved_[k] = v;
    clear();
  }
  ~NoProxy() {
    clear();
    for (const auto& [k, v] : saved_)
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  NoProxy(const NoProxy&) = delete;
  NoProxy& operator=(const NoProxy&) = delete;

  // Clears them again, after a test has set some.
  static void clear() {
    for (const char* k : kVariables)
      ::unsetenv(k);
  }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace ozntest
