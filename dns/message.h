#pragma once
// Decoding of DNS messages (RFC 1035, AAAA per RFC 3596) into fixed structures: no allocation, no
// I/O. Every read of untrusted bytes goes through one bounds-checked cursor with a sticky error.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dns/name.h"

namespace dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxMessage = 65535;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassCH = 3;

inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kOpcodeNotify = 4;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;
inline constexpr uint8_t kRcodeRefused = 5;

struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;
  bool ad = false;
  bool cd = false;
  uint8_t rcode = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;

  uint16_t flags() const;
};

// The header of msg, or false when msg is shorter than 12 bytes.
bool parseHeader(std::span<const uint8_t> msg, Header& out);

// What a listener does with a message, from its header alone, checked in this order: a response
// is dropped; an opcode other than QUERY and NOTIFY is NOTIMP; QDCOUNT other than 1, ANCOUNT over
// 1, NSCOUNT over 1 or ARCOUNT over 2 is FORMERR; anything else is decoded.
enum class HeaderCheck : uint8_t { Accept, Drop, NotImp, FormErr };
HeaderCheck checkHeader(const Header& h);

// Why a message could not be decoded.
enum class DecodeError : uint8_t {
  None,
  ShortHeader,     // fewer than 12 bytes
  Truncated,       // a field or record runs past the end (counts that lie mid-record)
  BadLabelType,    // a label length byte with its top bits 01 or 10
  PointerPastEnd,  // a compression pointer beyond the message
  PointerForward,  // a compression pointer that does not point strictly backwards (loops too)
  NameTooLong,     // a name over 255 bytes once pointers are followed
  RdataPastEnd,    // RDLENGTH beyond the end of the message
  MissingRecords,  // the message ends before every counted question and record is there
};

// A domain name as decoded: its uncompressed wire bytes and its presentation text.
class Name {
 public:
  std::string_view text() const { return std::string_view(text_, textLen_); }
  std::span<const uint8_t> wire() const { return std::span(wire_, wireLen_); }

 private:
  friend class NameReader;
  uint8_t wire_[kMaxNameWire];
  char text_[kMaxNameText];
  uint16_t wireLen_ = 0;
  uint16_t textLen_ = 0;
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t qclass = 0;
};

// A decoded query: the header (counts as received), and the first question when there was one.
// Records of the other sections are checked for shape and then passed over.
struct Message {
  Header header;
  bool hasQuestion = false;
  Question question;
};

// Decodes msg into out. Every question and record that the counts announce must be there, with
// one exception: a message that ends right after its header decodes as one with empty sections,
// whatever its counts say. Bytes after the last counted record are ignored. On failure
// out.hasQuestion tells whether the first question had been decoded before the failure. Compression
// pointers are followed only backwards.
DecodeError decodeMessage(std::span<const uint8_t> msg, Message& out);

}  // namespace dns
