/*
 * Turns socket addresses into endpoints and writes one event as nested protobuf fields into the
 * caller's buffer. The inner message is preceded by its length, so messageSize adds up its fields
 * before encode writes them. The two must agree field by field, because encode compares the buffer
 * with the computed total once and then writes through a bare pointer. No state is kept between
 * calls.
 */
#include "cmd/ozn/dnstap/message.h"

#include <netinet/in.h>

#include <cstring>

namespace ozn::dnstap {

namespace {

// Protobuf wire types.
constexpr uint8_t kVarint = 0;
constexpr uint8_t kBytes = 2;
constexpr uint8_t kFixed32 = 5;

// The field number sits above the three wire type bits: field 14 with type 2 gives 14 << 3 | 2 =
// 114. A field number above 15 would need a second tag byte, which the size sums do not count.
constexpr uint8_t tag(uint8_t field, uint8_t wireType) {
  return uint8_t(field << 3 | wireType);
}

// dnstap.Dnstap fields.
constexpr uint8_t kIdentity = tag(1, kBytes);
constexpr uint8_t kVersion = tag(2, kBytes);
constexpr uint8_t kMessage = tag(14, kBytes);
constexpr uint8_t kType = tag(15, kVarint);
constexpr uint64_t kTypeMessage = 1;

// dnstap.Message fields.
constexpr uint8_t kMsgType = tag(1, kVarint);
constexpr uint8_t kFamily = tag(2, kVarint);
constexpr uint8_t kProtocol = tag(3, kVarint);
constexpr uint8_t kQueryAddress = tag(4, kBytes);
constexpr uint8_t kResponseAddress = tag(5, kBytes);
constexpr uint8_t kQueryPort = tag(6, kVarint);
constexpr uint8_t kResponsePort = tag(7, kVarint);
constexpr uint8_t kQueryTimeSec = tag(8, kVarint);
constexpr uint8_t kQueryTimeNsec = tag(9, kFixed32);
constexpr uint8_t kQueryMessage = tag(10, kBytes);
constexpr uint8_t kResponseTimeSec = tag(12, kVarint);
constexpr uint8_t kResponseTimeNsec = tag(13, kFixed32);
constexpr uint8_t kResponseMessage = tag(14, kBytes);

constexpr uint64_t kAuthQuery = 1;
constexpr uint64_t kAuthResponse = 2;
constexpr uint64_t kInet = 1;
constexpr uint64_t kInet6 = 2;
constexpr uint64_t kUDP = 1;
constexpr uint64_t kTCP = 2;

// The twelve bytes that come before the IPv4 address in an IPv4-mapped IPv6 address.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Each byte carries seven bits, so 127 takes one byte and 300 takes two; zero still takes one.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the lowest seven bits first, with the top bit set on each byte but the last: 300 becomes
// 0xAC 0x02. Returns the position after the last byte.
uint8_t* putVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

uint8_t* putBytes(uint8_t* p, uint8_t t, const uint8_t* data, size_t len) {
  *p++ = t;
  p = putVarint(p, len);
  // Empty data may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (len) std::memcpy(p, data, len);
  return p + len;
}

uint8_t* putFixed32(uint8_t* p, uint8_t t, uint32_t v) {
  *p++ = t;
  // Least significant byte first, whatever the host's byte order, as protobuf's fixed32 requires.
  for (int i = 0; i < 4; ++i)
    *p++ = uint8_t(v >> (8 * i));
  return p;
}

// Tag byte, length varint and the bytes themselves: 300 bytes take 1 + 2 + 300 = 303.
size_t bytesField(size_t len) {
  return 1 + varintSize(len) + len;
}
size_t varintField(uint64_t v) {
  return 1 + varintSize(v);
}

// Seconds before 1970 cannot be said in the unsigned field; they are sent as 0.
uint64_t seconds(const timespec& t) {
  return t.tv_sec > 0 ? uint64_t(t.tv_sec) : 0;
}
uint32_t nanoseconds(const timespec& t) {
  return t.tv_nsec > 0 && t.tv_nsec < 1000000000 ? uint32_t(t.tv_nsec) : 0;
}

// The message's address bytes for an endpoint in the family the client decides: the server's
// IPv4 address is written mapped in an IPv6 exchange, and an IPv6 server in an IPv4 exchange
// (which a listener never reports) is left out.
struct AddressBytes {
  std::array<uint8_t, 16> b{};
  // Stays 0 when the address is left out; messageSize and encode both skip the field then.
  size_t len = 0;
};

AddressBytes addressBytes(const Endpoint& ep, bool v6) {
  AddressBytes a;
  if (v6 == ep.v6) {
    a.b = ep.address;
    a.len = v6 ? 16 : 4;
  } else if (v6) {
    std::memcpy(a.b.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(a.b.data() + 12, ep.address.data(), 4);
    a.len = 16;
  }
  return a;
}

size_t messageSize(const Event& e, const AddressBytes& server) {
  const bool response = e.direction == Direction::Response;
  // One value of each stands for whichever encode picks, since the type, family and protocol
  // values are all below 128 and take one byte.
  size_t n = varintField(kAuthQuery) + varintField(kInet) + varintField(kUDP);
  n += bytesField(e.client.v6 ? 16 : 4) + varintField(e.client.port);
  if (server.len) n += bytesField(server.len);
  n += varintField(e.server.port);
  // The 5 is a fixed32 field: one tag byte and four value bytes.
  n += varintField(seconds(e.queryTime)) + 5;
  if (response) n += varintField(seconds(e.responseTime)) + 5;
  n += bytesField(e.message.size());
  return n;
}

}  // namespace

Endpoint endpointFrom(std::span<const uint8_t> address, uint16_t port) {
  Endpoint ep;
  ep.port = port;
  if (address.size() == 4) {
    std::memcpy(ep.address.data(), address.data(), 4);
  } else if (address.size() == 16) {
    if (std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
      std::memcpy(ep.address.data(), address.data() + 12, 4);
    } else {
      std::memcpy(ep.address.data(), address.data(), 16);
      ep.v6 = true;
    }
  }
  return ep;
}

Endpoint endpointFrom(const sockaddr* sa, socklen_t len) {
  if (sa && sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    // Copied to a local so that the fields are read from an object of the right type and
    // alignment.
    sockaddr_in sin{};
    std::memcpy(&sin, sa, sizeof sin);
    return endpointFrom(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4),
        ntohs(sin.sin_port));
  }
  if (sa && sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, sa, sizeof sin6);
    return endpointFrom(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6.sin6_addr), 16),
        ntohs(sin6.sin6_port));
  }
  return {};
}

size_t encodedSize(const Event& e, std::string_view identity, std::string_view version) {
  const size_t message = messageSize(e, addressBytes(e.server, e.client.v6));
  return bytesField(identity.size()) + bytesField(version.size()) + bytesField(message) +
         varintField(kTypeMessage);
}

size_t encode(const Event& e, std::string_view identity, std::string_view version,
              std::span<uint8_t> out) {
  const bool v6 = e.client.v6;
  const AddressBytes server = addressBytes(e.server, v6);
  const size_t message = messageSize(e, server);
  const size_t total = bytesField(identity.size()) + bytesField(version.size()) +
                       bytesField(message) + varintField(kTypeMessage);
  if (out.size() < total) return 0;
  const bool response = e.direction == Direction::Response;

  uint8_t* p = out.data();
  p = putBytes(p, kIdentity, reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  p = putBytes(p, kVersion, reinterpret_cast<const uint8_t*>(version.data()), version.size());
  *p++ = kMessage;
  // This length covers the fields from kMsgType through the query or response bytes; kType,
  // written last, belongs to the outer message again.
  p = putVarint(p, message);
  *p++ = kMsgType;
  p = putVarint(p, response ? kAuthResponse : kAuthQuery);
  *p++ = kFamily;
  p = putVarint(p, v6 ? kInet6 : kInet);
  *p++ = kProtocol;
  p = putVarint(p, e.transport == Transport::TCP ? kTCP : kUDP);
  p = putBytes(p, kQueryAddress, e.client.address.data(), v6 ? 16 : 4);
  if (server.len) p = putBytes(p, kResponseAddress, server.b.data(), server.len);
  *p++ = kQueryPort;
  p = putVarint(p, e.client.port);
  *p++ = kResponsePort;
  p = putVarint(p, e.server.port);
  *p++ = kQueryTimeSec;
  p = putVarint(p, seconds(e.queryTime));
  p = putFixed32(p, kQueryTimeNsec, nanoseconds(e.queryTime));
  // A query ends with its own bytes; a response ends with its time and its bytes, without
  // repeating the query's.
  if (!response) {
    p = putBytes(p, kQueryMessage, e.message.data(), e.message.size());
  } else {
    *p++ = kResponseTimeSec;
    p = putVarint(p, seconds(e.responseTime));
    p = putFixed32(p, kResponseTimeNsec, nanoseconds(e.responseTime));
    p = putBytes(p, kResponseMessage, e.message.data(), e.message.size());
  }
  *p++ = kType;
  p = putVarint(p, kTypeMessage);
  return size_t(p - out.data());
}

}  // namespace ozn::dnstap
