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

enum class Section : uint8_t { Answer = 0, Authority = 1, Additional = 2 };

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

  // One resource record of class IN. owner is a well-formed wire name (a decoded question's, say).
  // Sections must be written in order: answer, then authority, then additional.
  void beginRecord(Section s, std::span<const uint8_t> owner, uint16_t type, uint32_t ttl);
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

// Rewrites a whole encoded reply in place into its header-only form: the header with TC set and
// its flags otherwise kept, the first question (when it has one), no records; a resolver that
// gets it asks again over TCP. Returns the new size, or nullopt when msg does not hold a header
// and a whole first question (every reply the Writer makes does).
std::optional<size_t> truncateToQuestion(std::span<uint8_t> msg);

}  // namespace dns
