#pragma once
// Decoding of DNS messages (RFC 1035, AAAA per RFC 3596, the EDNS OPT record per RFC 6891) into
// fixed structures: no allocation, no I/O. Every read of untrusted bytes goes through one
// bounds-checked cursor with a sticky error.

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
// Extended rcodes (RFC 6891): 12 bits, the low 4 in the header and the high 8 in the OPT record.
inline constexpr uint16_t kRcodeBadVers = 16;
inline constexpr uint16_t kRcodeBadCookie = 23;

// EDNS option codes and the one defined flag bit of an OPT record.
inline constexpr uint16_t kOptionNSID = 3;     // RFC 5001
inline constexpr uint16_t kOptionCookie = 10;  // RFC 7873
inline constexpr uint16_t kEdnsFlagDO = 0x8000;

// The parts of a COOKIE option (RFC 7873 §4): a client cookie of 8 bytes, then optionally a
// server cookie of 8 to 32 bytes.
inline constexpr size_t kClientCookieSize = 8;
inline constexpr size_t kMinServerCookieSize = 8;
inline constexpr size_t kMaxServerCookieSize = 32;

// An rcode split into what the header carries and what an OPT record carries.
struct RcodeSplit {
  uint8_t header = 0;    // the low 4 bits
  uint8_t extended = 0;  // the high 8 bits, for the OPT record's TTL
};
constexpr RcodeSplit splitRcode(uint16_t rcode) {
  return {static_cast<uint8_t>(rcode & 0xF), static_cast<uint8_t>(rcode >> 4 & 0xFF)};
}

// The sections after the question, in message order.
enum class Section : uint8_t { Answer = 0, Authority = 1, Additional = 2 };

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

// One EDNS option: its code and its data, a view into the decoded message.
struct EdnsOption {
  uint16_t code = 0;
  std::span<const uint8_t> data;
};

// The options of an OPT record's data, read one at a time as they are iterated. Iteration ends at
// the end of the data or before the first option that does not fit in what is left (see
// Edns::optionsWellFormed).
class EdnsOptions {
 public:
  class Iterator {
   public:
    using value_type = EdnsOption;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    const EdnsOption& operator*() const { return cur_; }
    const EdnsOption* operator->() const { return &cur_; }
    Iterator& operator++() {
      next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      next();
      return old;
    }
    // Iterators compare by position; every exhausted one equals end().
    bool operator==(const Iterator& o) const {
      return done_ == o.done_ && (done_ || (data_.data() == o.data_.data() && next_ == o.next_));
    }

   private:
    friend class EdnsOptions;
    explicit Iterator(std::span<const uint8_t> data) : data_(data), done_(false) { next(); }
    // Reads the option at next_ into cur_, or ends the iteration when none fits there.
    void next();

    std::span<const uint8_t> data_;
    size_t next_ = 0;
    bool done_ = true;
    EdnsOption cur_;
  };

  EdnsOptions() = default;
  explicit EdnsOptions(std::span<const uint8_t> rdata) : data_(rdata) {}
  Iterator begin() const { return Iterator(data_); }
  Iterator end() const { return Iterator(); }

 private:
  std::span<const uint8_t> data_;
};

// What a COOKIE option holds (RFC 7873 §5.2).
enum class CookieShape : uint8_t {
  Absent,      // no COOKIE option
  ClientOnly,  // 8 bytes: a client cookie alone
  WithServer,  // 16 to 40 bytes: the client cookie and a server cookie of 8 to 32 bytes
  Malformed,   // any other length (FORMERR is due)
};

// The first COOKIE option of an OPT record; client and server view into the decoded message.
struct CookieOption {
  CookieShape shape = CookieShape::Absent;
  std::span<const uint8_t> client;  // 8 bytes for ClientOnly and WithServer, else empty
  std::span<const uint8_t> server;  // 8 to 32 bytes for WithServer, else empty
};

// The EDNS facts of a message (RFC 6891 §6). count says how many OPT records there were, in any
// section; every other field describes the first of them in message order, and holds its default
// when there was none. A query is well-formed for EDNS when count is at most 1 and that record is
// in the additional section with the root as owner.
struct Edns {
  uint32_t count = 0;
  Section section = Section::Additional;
  bool rootOwner = false;     // the owner, compression pointers followed, is the root
  uint16_t udpSize = 0;       // the CLASS field as sent (RFC 6891 reads below 512 as 512)
  uint8_t extendedRcode = 0;  // the TTL's top 8 bits
  uint8_t version = 0;
  uint16_t flags = 0;              // the TTL's low 16 bits: kEdnsFlagDO and the bits no one defined
  std::span<const uint8_t> rdata;  // the options, a view into the decoded message
  // Every option's 4-byte head and data fit in rdata, with nothing left over. When false the
  // options before the first one that does not fit are still iterated and picked out below.
  bool optionsWellFormed = true;
  bool nsid = false;  // an NSID option is there (its content, empty in a query, is not kept)
  CookieOption cookie;

  bool present() const { return count > 0; }
  bool dnssecOK() const { return (flags & kEdnsFlagDO) != 0; }
  EdnsOptions options() const { return EdnsOptions(rdata); }
};

// A decoded query: the header (counts as received), the first question when there was one, and
// the OPT records found among the records of the other sections. Those records are otherwise
// checked for shape and then passed over. edns views into the decoded bytes: it is valid only as
// long as they are.
struct Message {
  Header header;
  bool hasQuestion = false;
  Question question;
  Edns edns;
};

// Decodes msg into out. Every question and record that the counts announce must be there, with
// one exception: a message that ends right after its header decodes as one with empty sections,
// whatever its counts say. Bytes after the last counted record are ignored. On failure
// out.hasQuestion tells whether the first question had been decoded before the failure, and
// out.edns holds the OPT records read before it. An OPT record's options never make decoding
// fail: their faults are facts in out.edns. Compression pointers are followed only backwards.
DecodeError decodeMessage(std::span<const uint8_t> msg, Message& out);

}  // namespace dns
