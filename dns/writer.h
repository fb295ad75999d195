#pragma once
// Encoding of one DNS message into a caller's buffer: names written in full (no compression),
// nothing allocated. The first failure sticks; finish() then reports that nothing can be sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dns/message.h"
#include "dns/name.h"

namespace dns {

// An OPT pseudo-record as a reply carries it (RFC 6891 §6.1.2): the root as owner, the UDP size
// as its class, the extended rcode, version and flags as its TTL, then options. nsid and cookie
// are written as options when not empty, NSID first; the caller gives the cookie whole (client
// cookie and server cookie, 16 to 40 bytes).
struct OptData {
  uint16_t udpSize = 0;
  uint8_t extendedRcode = 0;  // splitRcode(rcode).extended
  uint8_t version = 0;
  uint16_t flags = 0;  // kEdnsFlagDO or 0: a reply sets no other bit
  std::string_view nsid{};
  std::span<const uint8_t> cookie{};
};

struct SoaData {
  std::string_view mname;
  std::string_view rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
};

class Writer {
 public:
  // Writes into out, never past its end nor past 65535 bytes. out must outlive the writer.
  explicit Writer(std::span<uint8_t> out);

  // The header written by finish(); its four counts are replaced by what was written.
  Header header;

  // The question section entry; at most once, before any record.
  void question(std::span<const uint8_t> nameWire, uint16_t type, uint16_t qclass);

  // One resource record, of class IN unless told. owner is a well-formed wire name (a decoded
  // question's, say). Sections must be written in order: answer, then authority, then additional.
  void beginRecord(Section s, std::span<const uint8_t> owner, uint16_t type, uint32_t ttl,
                   uint16_t rrclass = kClassIN);
  void rdU16(uint16_t v);
  void rdU32(uint32_t v);
  void rdBytes(std::span<const uint8_t> b);
  // A domain name from text with backslash escapes; must be fully qualified.
  void rdName(NameText name);
  // One TXT character-string from text with backslash escapes ("\DDD" is DDD modulo 256, "\X" is
  // X, a lone final backslash is dropped); over 255 bytes is TxtTooLong.
  void rdCharString(std::string_view text);
  void endRecord();

  void addA(Section s, std::span<const uint8_t> owner, uint32_t ttl,
            std::span<const uint8_t, 4> ip);
  void addAAAA(Section s, std::span<const uint8_t> owner, uint32_t ttl,
               std::span<const uint8_t, 16> ip);
  void addNameRecord(Section s, std::span<const uint8_t> owner, uint16_t type, uint32_t ttl,
                     NameText target);
  void addSOA(Section s, std::span<const uint8_t> owner, uint32_t ttl, const SoaData& soa);

  // The OPT record in the additional section, options as in OptData. For other options: begin
  // it with no nsid and cookie, add them with ednsOption(), and close it with endRecord().
  void addOPT(const OptData& opt);
  void beginOPT(const OptData& opt);
  void ednsOption(uint16_t code, std::span<const uint8_t> data);

  // Records written so far in a section.
  uint16_t count(Section s) const { return counts_[static_cast<size_t>(s)]; }
  EncodeError error() const { return err_; }

  // The message size, with the header and counts written; nullopt after any failure.
  std::optional<size_t> finish();

 private:
  bool room(size_t n);
  void put8(uint8_t v);
  void put16(uint16_t v);
  void put32(uint32_t v);
  void fail(EncodeError e) {
    if (err_ == EncodeError::None) err_ = e;
  }

  std::span<uint8_t> out_;
  size_t limit_;
  size_t pos_ = kHeaderSize;
  size_t rdStart_ = 0;
  bool inRecord_ = false;
  bool questionDone_ = false;
  uint16_t qdcount_ = 0;
  uint8_t section_ = 0;
  uint16_t counts_[3] = {0, 0, 0};
  EncodeError err_ = EncodeError::None;
};

// The largest DNS message one UDP datagram carries: 65535 bytes less the IPv4 (20) or IPv6 (40,
// counted in the payload length) and UDP (8) headers.
inline constexpr size_t kMaxUdpMessageIPv4 = 65507;
inline constexpr size_t kMaxUdpMessageIPv6 = 65527;

// Appends opt as an OPT record (as Writer::addOPT writes it) to the size bytes of an encoded
// message in buf and counts it in ARCOUNT; for a reply that truncateToQuestion cut down. Returns
// the new size, or nullopt (buf unchanged past size) when it does not fit in buf or 65535 bytes,
// or size is below a header, or ARCOUNT is full.
std::optional<size_t> appendOPT(std::span<uint8_t> buf, size_t size, const OptData& opt);

// Rewrites a whole encoded reply in place into its header-only form: the header with TC set and
// its flags otherwise kept, the first question (when it has one), no records; a resolver that
// gets it asks again over TCP. Returns the new size, or nullopt when msg does not hold a header
// and a whole first question (every reply the Writer makes does).
std::optional<size_t> truncateToQuestion(std::span<uint8_t> msg);

}  // namespace dns
