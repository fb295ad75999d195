#pragma once
// The dnstap payload: one DNS message an authoritative server received or sent, with the two
// ends of its exchange, encoded as the protobuf type dnstap.Dnstap by hand (a handful of fields,
// so neither a code generator nor an allocation per message is needed). No I/O here.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace ozn::dnstap {

// One end of an exchange: an IPv4 or IPv6 address and a port.
struct Endpoint {
  std::array<uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;
  bool v6 = false;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The endpoint a socket address names; an IPv4-mapped IPv6 address (an IPv4 peer on a
// dual-stack socket) comes out as the IPv4 address it maps. Any family other than AF_INET and
// AF_INET6, or a length too short for its family, gives the all-zero IPv4 endpoint.
Endpoint endpointFrom(const sockaddr* sa, socklen_t len);
// From a 4- or 16-byte address (IPv4-mapped IPv6 unmapped as above) and a port; any other size
// gives the all-zero IPv4 endpoint.
Endpoint endpointFrom(std::span<const uint8_t> address, uint16_t port);

enum class Transport : uint8_t { UDP, TCP };

// Which side of the exchange a message is: dnstap's Message.Type AUTH_QUERY and AUTH_RESPONSE.
enum class Direction : uint8_t { Query, Response };

// Everything one dnstap message carries besides the server's identity and version. The
// query's time is set for both directions (a response then says when its query arrived).
struct Event {
  Direction direction = Direction::Query;
  Transport transport = Transport::UDP;
  Endpoint client;  // the initiator: query_address/query_port
  Endpoint server;  // the responder: response_address/response_port
  timespec queryTime{};
  timespec responseTime{};  // responses only
  std::span<const uint8_t> message;
};

// The encoded size of a Dnstap message holding e with identity and version.
size_t encodedSize(const Event& e, std::string_view identity, std::string_view version);

// Writes the Dnstap message to out. Returns the bytes written, or 0 (nothing usable written)
// when out is shorter than encodedSize.
size_t encode(const Event& e, std::string_view identity, std::string_view version,
              std::span<uint8_t> out);

}  // namespace ozn::dnstap
