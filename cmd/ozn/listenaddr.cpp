/*
 * Splits a listening address at its last colon into a host, stripped of IPv6 brackets, and a
 * numeric port.
 */
#include "cmd/ozn/listenaddr.h"

#include <charconv>

#include "zolt/string.h"

namespace ozn {

std::optional<ListenAddr> parseListenAddr(std::string_view address, std::string& why) {
  // Taking the last colon lets [::1]:53 give ::1 and 53.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  ListenAddr a;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  a.host = std::string(host);
  const std::string_view port = address.substr(colon + 1);
  if (port.empty()) return a;
  unsigned v = 0;
  const auto res = std::from_chars(port.data(), port.data() + port.size(), v);
  // The end check refuses trailing text such as 53x, where from_chars stops at the x without an
  // error.
  if (res.ec != std::errc() || res.ptr != port.data() + port.size() || v > 65535) {
    why = zolt::Sprintf("unknown port \"%.*s\"", static_cast<int>(port.size()), port.data());
    return std::nullopt;
  }
  a.port = static_cast<uint16_t>(v);
  return a;
}

}  // namespace ozn
