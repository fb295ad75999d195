// The dnstap encoder: the exact bytes of one message, every field of each kind of exchange read
// back by a decoder of its own, and endpoints from socket addresses.
#include "cmd/ozn/dnstap/message.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dnstap_decode.h"

namespace {

using namespace ozn::dnstap;
using ozntest::Bytes;
namespace field = ozntest::field;

// The array's length, 4 here and 16 in v6(), is what tells endpointFrom the family. The port is
// passed in host order.
Endpoint v4(const char* text, uint16_t port) {
  std::array<uint8_t, 4> a{};
  EXPECT_EQ(inet_pton(AF_INET, text, a.data()), 1) << text;
  return endpointFrom(a, port);
}

Endpoint v6(const char* text, uint16_t port) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return endpointFrom(a, port);
}

// An IPv4 endpoint keeps its address in the first 4 bytes of the array. Cutting the rest off gives
// exactly the bytes expected in the message's address field.
Bytes addressOf(const Endpoint& ep) {
  return Bytes(ep.address.begin(), ep.address.begin() + (ep.v6 ? 16 : 4));
}

// Sizes the buffer with encodedSize and expects encode to fill it completely, so each test that
// goes through here also checks that the two agree.
Bytes encodeAll(const Event& e, std::string_view identity, std::string_view version) {
  Bytes out(encodedSize(e, identity, version));
  const size_t n = encode(e, identity, version, out);
  EXPECT_EQ(n, out.size());
  return out;
}

// Pins the raw bytes, including field order and number encoding, which a test that only reads
// fields back by number could miss.
TEST(DnstapMessage, GoldenBytesOfAnIPv4UDPQuery) {
  const Bytes query = {0xab, 0xcd};
  Event e;
  e.direction = Direction::Query;
  e.transport = Transport::UDP;
  e.client = v4("192.0.2.1", 53000);
  e.server = v4("198.51.100.7", 53);
  e.queryTime = {1700000000, 123456789};
  e.message = query;
  // Dnstap{identity, version, message{type, family, protocol, addresses, ports, time, query},
  // type}, fields in number order.
  const Bytes want = {0x0a, 0x03, 0x6e, 0x73, 0x31, 0x12, 0x07, 0x6f, 0x7a, 0x6e, 0x20, 0x31,
                      0x2e, 0x32, 0x72, 0x27, 0x08, 0x01, 0x10, 0x01, 0x18, 0x01, 0x22, 0x04,
                      0xc0, 0x00, 0x02, 0x01, 0x2a, 0x04, 0xc6, 0x33, 0x64, 0x07, 0x30, 0x88,
                      0x9e, 0x03, 0x38, 0x35, 0x40, 0x80, 0xe2, 0xcf, 0xaa, 0x06, 0x4d, 0x15,
                      0xcd, 0x5b, 0x07, 0x52, 0x02, 0xab, 0xcd, 0x78, 0x01};
  // Some bytes worked out: 0x72 is field 14 with a length, and 0x27 says 39 bytes of message
  // follow. Port 53000 is the varint 88 9e 03, that is 8 + 30 * 128 + 3 * 16384. The nanoseconds
  // 123456789 are 0x075bcd15, stored as four bytes with the lowest first: 15 cd 5b 07.
  EXPECT_EQ(encodeAll(e, "ns1", "ozn 1.2"), want);
}

// The exchange to encode, then the values expected back. The family expected is the client's, even
// where the server's address is of the other kind.
struct ExchangeCase {
  std::string name;
  Direction direction;
  Transport transport;
  Endpoint client;
  Endpoint server;
  size_t messageLength;
  uint64_t family;
  uint64_t protocol;
  Bytes serverAddress;  // empty: the field is left out
};

TEST(DnstapMessage, EveryFieldOfEachExchangeReadsBack) {
  // With an IPv6 client this address is expected in its 16-byte mapped form: ten zero bytes, ff
  // ff, then 203.0.113.9. The reverse has no such form, so an IPv6 server is left out of an IPv4
  // exchange.
  const Endpoint mappedServer = v4("203.0.113.9", 53);
  const std::vector<ExchangeCase> cases = {
      {"IPv4 UDP query", Direction::Query, Transport::UDP, v4("192.0.2.1", 40000),
       v4("198.51.100.7", 53), 29, ozntest::kInet, ozntest::kUDP,
       addressOf(v4("198.51.100.7", 53))},
      {"IPv4 TCP response", Direction::Response, Transport::TCP, v4("192.0.2.200", 1),
       v4("198.51.100.7", 5353), 300, ozntest::kInet, ozntest::kTCP,
       addressOf(v4("198.51.100.7", 0))},
      {"IPv6 UDP response", Direction::Response, Transport::UDP, v6("2001:db8::1", 65535),
       v6("2001:db8:ffff::53", 53), 1232, ozntest::kInet6, ozntest::kUDP,
       addressOf(v6("2001:db8:ffff::53", 0))},
      {"IPv6 TCP query", Direction::Query, Transport::TCP, v6("::1", 12345), v6("::1", 53), 17,
       ozntest::kInet6, ozntest::kTCP, addressOf(v6("::1", 0))},
      {"IPv6 client, IPv4 server: mapped", Direction::Query, Transport::UDP, v6("2001:db8::2", 999),
       mappedServer, 40, ozntest::kInet6, ozntest::kUDP,
       Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9}},
      {"IPv4 client, IPv6 server: left out", Direction::Response, Transport::UDP,
       v4("192.0.2.1", 999), v6("2001:db8::53", 53), 40, ozntest::kInet, ozntest::kUDP, Bytes{}},
      {"largest TCP message", Direction::Response, Transport::TCP, v4("192.0.2.1", 2),
       v4("192.0.2.2", 53), 65535, ozntest::kInet, ozntest::kTCP, addressOf(v4("192.0.2.2", 0))},
      {"empty message", Direction::Query, Transport::UDP, v4("192.0.2.1", 3), v4("192.0.2.2", 53),
       0, ozntest::kInet, ozntest::kUDP, addressOf(v4("192.0.2.2", 0))},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message(c.messageLength);
    // Neighbouring bytes differ (1, 8, 15 and so on, modulo 256), so a message shifted by a byte
    // or cut short would not compare equal.
    for (size_t i = 0; i < message.size(); ++i)
      message[i] = uint8_t(i * 7 + 1);
    Event e;
    e.direction = c.direction;
    e.transport = c.transport;
    e.client = c.client;
    e.server = c.server;
    // The seconds lie beyond 2147483647, the signed 32-bit limit, and the nanoseconds are the
    // largest count below a full second.
    e.queryTime = {4102444800, 999999999};  // 2100: a time of more than 32 bits
    // Set for queries as well, so the has() checks below show that the encoder leaves the response
    // time out by direction and not because it was never given.
    e.responseTime = {4102444801, 5};
    e.message = message;
    const Bytes wire = encodeAll(e, "host.example", "ozn 0.1.0");
    const auto got = ozntest::parseDnstap(wire);
    // Must stop the row here, since everything below reads through got.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->top.text(field::kIdentity), "host.example");
    EXPECT_EQ(got->top.text(field::kVersion), "ozn 0.1.0");
    EXPECT_EQ(got->top.number(field::kType), 1u);  // MESSAGE
    const auto& m = got->message;
    const bool response = c.direction == Direction::Response;
    EXPECT_EQ(m.number(field::kMsgType), response ? ozntest::kAuthResponse : ozntest::kAuthQuery);
    EXPECT_EQ(m.number(field::kFamily), c.family);
    EXPECT_EQ(m.number(field::kProtocol), c.protocol);
    // The client is the query address in both directions; a response does not swap the two ends.
    EXPECT_EQ(m.data(field::kQueryAddress), addressOf(c.client));
    EXPECT_EQ(m.has(field::kResponseAddress), !c.serverAddress.empty());
    // For the left-out address this compares with an empty Bytes, which is what data() has to give
    // for a field that is missing.
    EXPECT_EQ(m.data(field::kResponseAddress), c.serverAddress);
    EXPECT_EQ(m.number(field::kQueryPort), c.client.port);
    // Expected in every row, even the one whose server address is left out.
    EXPECT_EQ(m.number(field::kResponsePort), c.server.port);
    EXPECT_EQ(m.number(field::kQueryTimeSec), 4102444800u);
    EXPECT_EQ(m.number(field::kQueryTimeNsec), 999999999u);
    // The value alone would not show how it was encoded: a varint could read back as the same
    // number.
    EXPECT_EQ(m.wireTypes.at(field::kQueryTimeNsec), 5u);  // fixed32
    EXPECT_EQ(m.has(field::kResponseTimeSec), response);
    EXPECT_EQ(m.has(field::kResponseTimeNsec), response);
    // The same bytes go into one of two fields, chosen by direction, and the other field must be
    // absent.
    if (response) {
      EXPECT_EQ(m.number(field::kResponseTimeSec), 4102444801u);
      EXPECT_EQ(m.number(field::kResponseTimeNsec), 5u);
      EXPECT_EQ(m.data(field::kResponseMessage), message);
      EXPECT_FALSE(m.has(field::kQueryMessage));
    } else {
      EXPECT_EQ(m.data(field::kQueryMessage), message);
      EXPECT_FALSE(m.has(field::kResponseMessage));
    }
  }
}

// Each part is out of range on its own: the seconds are negative, and 2000000000 nanoseconds is
// more than the 999999999 a second can hold, though it would fit in 32 bits.
TEST(DnstapMessage, TimesOutsideTheFieldsAreSentAsZero) {
  Event e;
  e.client = v4("192.0.2.1", 1);
  e.server = v4("192.0.2.2", 53);
  e.queryTime = {-5, 2000000000};
  const auto got = ozntest::parseDnstap(encodeAll(e, "", ""));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message.number(field::kQueryTimeSec), 0u);
  EXPECT_EQ(got->message.number(field::kQueryTimeNsec), 0u);
}

// One byte too few must give 0, not a partial count, so a caller can tell failure from the return
// value. The exact size then succeeds with the same event.
TEST(DnstapMessage, ShortBufferWritesNothingUsable) {
  const Bytes query(100, 0x55);
  Event e;
  e.client = v6("2001:db8::1", 1);
  e.server = v6("2001:db8::2", 53);
  e.message = query;
  const size_t need = encodedSize(e, "id", "v");
  Bytes out(need - 1);
  EXPECT_EQ(encode(e, "id", "v", out), 0u);
  out.resize(need);
  EXPECT_EQ(encode(e, "id", "v", out), need);
}

// The length is kept apart from the address, so a row can claim fewer bytes than the storage
// really holds.
struct SockaddrCase {
  std::string name;
  sockaddr_storage address;
  socklen_t length;
  Endpoint want;
};

// The port goes in as network byte order, as the sockets API keeps it, so endpointFrom has to
// convert it back to match v4(). The copy into sockaddr_storage leaves the bytes after the
// sockaddr_in zero.
sockaddr_storage in4(const char* text, uint16_t port) {
  sockaddr_storage ss{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, text, &sin.sin_addr);
  std::memcpy(&ss, &sin, sizeof sin);
  return ss;
}

sockaddr_storage in6(const char* text, uint16_t port) {
  sockaddr_storage ss{};
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &sin6.sin6_addr);
  std::memcpy(&ss, &sin6, sizeof sin6);
  return ss;
}

// A length one byte short of the family's structure, or a family other than the two IP ones, must
// give a default Endpoint. A mapped IPv6 address must equal the plain IPv4 one.
TEST(DnstapMessage, EndpointsFromSocketAddresses) {
  sockaddr_storage unix{};
  // Passed with its full length below, so only the family can be the reason it is turned down.
  unix.ss_family = AF_UNIX;
  const std::vector<SockaddrCase> cases = {
      {"IPv4", in4("192.0.2.33", 5300), sizeof(sockaddr_in), v4("192.0.2.33", 5300)},
      {"IPv6", in6("2001:db8::33", 53), sizeof(sockaddr_in6), v6("2001:db8::33", 53)},
      {"IPv4-mapped IPv6 is IPv4", in6("::ffff:192.0.2.44", 4444), sizeof(sockaddr_in6),
       v4("192.0.2.44", 4444)},
      {"IPv4 too short", in4("192.0.2.33", 1), sizeof(sockaddr_in) - 1, Endpoint{}},
      {"IPv6 too short", in6("2001:db8::1", 1), sizeof(sockaddr_in6) - 1, Endpoint{}},
      {"another family", unix, sizeof unix, Endpoint{}},
  };
  for (const SockaddrCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint got = endpointFrom(reinterpret_cast<const sockaddr*>(&c.address), c.length);
    EXPECT_EQ(got, c.want);
  }
  // The wanted endpoints in the table also come from endpointFrom, so a flag wrong on both sides
  // would go unnoticed there; these two lines check it directly.
  EXPECT_TRUE(v6("2001:db8::33", 53).v6);
  EXPECT_FALSE(v4("192.0.2.33", 53).v6);
  EXPECT_EQ(endpointFrom(nullptr, 0), Endpoint{});
  // A span without an address still keeps the port, while the rest stays at its defaults.
  EXPECT_EQ(endpointFrom(std::span<const uint8_t>(), 7), Endpoint{.port = 7});
}

}  // namespace
