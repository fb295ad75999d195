/*
 * Turns address text into bytes in network order: the strict dotted-decimal reader goes first and
 * inet_pton takes whatever it refuses, so both families end up in one 16-byte form that
 * isIPv4Mapped can tell apart.
 */
#include "cmd/ozn/cache/ipaddr.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace ozn {

bool parseIPv4(std::string_view text, std::span<uint8_t, 4> out) {
  size_t i = 0;
  for (size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    // Three digits at most are taken, so v cannot pass 999. In "1234" the 4 is left where a dot or
    // the end must be, and the parse fails.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return false;
    // Fields are stored as they are read, so a false result may leave out partly written.
    out[field] = static_cast<uint8_t>(v);
  }
  return i == text.size();
}

bool parseIP(std::string_view text, std::span<uint8_t, 16> out) {
  std::array<uint8_t, 4> v4{};
  if (parseIPv4(text, v4)) {
    std::memset(out.data(), 0, 10);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, v4.data(), 4);
    return true;
  }
  // The longest IPv6 text is 45 characters; inet_pton wants it NUL-terminated.
  std::array<char, 64> buf{};
  if (text.size() >= buf.size() || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf.data(), text.data(), text.size());
  return inet_pton(AF_INET6, buf.data(), out.data()) == 1;
}

bool isIPv4Mapped(std::span<const uint8_t, 16> ip) {
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

}  // namespace ozn
