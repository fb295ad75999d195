#pragma once
// The listening address the DNS and HTTP listeners are given: ":port", "host:port" or
// "[v6]:port".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ozn {

struct ListenAddr {
  std::string host;   // empty: every local address
  uint16_t port = 0;  // 0 (an empty port text): any free port
};

// The address split into host and port, or nullopt with why set ("missing port in address",
// "unknown port \"X\"").
std::optional<ListenAddr> parseListenAddr(std::string_view address, std::string& why);

}  // namespace ozn
