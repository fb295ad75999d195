/*
 * Builds a DNS message front to back in a caller's buffer, and edits finished messages in place.
 * The writer takes an optional question first, then records in section order, each opened by
 * beginRecord, filled by the rd calls and closed by endRecord, which patches the length and counts
 * the record. An error is remembered and stops later writes, so callers can chain calls and look
 * at the result of finish alone, which writes the header last. The two free functions work on raw
 * bytes: one cuts a message back to its question, the other adds an OPT record at the end.
 */
#include "dns/writer.h"

#include <algorithm>
#include <cstring>

namespace dns {

Writer::Writer(std::span<uint8_t> out)
    : out_(out), limit_(out.size() < kMaxMessage ? out.size() : kMaxMessage) {
  if (limit_ < kHeaderSize) fail(EncodeError::Overflow);
}

bool Writer::room(size_t n) {
  if (err_ != EncodeError::None) return false;
  // Comparing with the space left, rather than adding n to pos_, cannot overflow for a huge n.
  if (limit_ - pos_ < n) {
    fail(EncodeError::Overflow);
    return false;
  }
  return true;
}

void Writer::put8(uint8_t v) {
  if (!room(1)) return;
  out_[pos_++] = v;
}

void Writer::put16(uint16_t v) {
  if (!room(2)) return;
  out_[pos_++] = static_cast<uint8_t>(v >> 8);
  out_[pos_++] = static_cast<uint8_t>(v);
}

void Writer::put32(uint32_t v) {
  if (!room(4)) return;
  out_[pos_++] = static_cast<uint8_t>(v >> 24);
  out_[pos_++] = static_cast<uint8_t>(v >> 16);
  out_[pos_++] = static_cast<uint8_t>(v >> 8);
  out_[pos_++] = static_cast<uint8_t>(v);
}

void Writer::question(std::span<const uint8_t> nameWire, uint16_t type, uint16_t qclass) {
  if (questionDone_ || inRecord_ || counts_[0] + counts_[1] + counts_[2] > 0) {
    fail(EncodeError::Sequence);
    return;
  }
  // Set before the writes, so a question that fails halfway cannot be tried again; qdcount_ rises
  // only once all of it is in.
  questionDone_ = true;
  rdBytes(nameWire);
  put16(type);
  put16(qclass);
  if (err_ == EncodeError::None) qdcount_ = 1;
}

void Writer::beginRecord(Section s, std::span<const uint8_t> owner, uint16_t type, uint32_t ttl,
                         uint16_t rrclass) {
  const auto idx = static_cast<uint8_t>(s);
  // Sections may be skipped but not revisited: after an Authority record an Answer is refused. The
  // count check keeps the increment in endRecord from wrapping to 0.
  if (inRecord_ || idx < section_ || counts_[idx] == 0xFFFF) {
    fail(EncodeError::Sequence);
    return;
  }
  questionDone_ = true;
  section_ = idx;
  rdBytes(owner);
  put16(type);
  put16(rrclass);
  put32(ttl);
  put16(0);  // RDLENGTH, patched by endRecord
  rdStart_ = pos_;
  // Set even when a write above failed, so that the matching endRecord still finds an open record.
  inRecord_ = true;
}

void Writer::rdU16(uint16_t v) {
  put16(v);
}

void Writer::rdU32(uint32_t v) {
  put32(v);
}

void Writer::rdBytes(std::span<const uint8_t> b) {
  if (!room(b.size())) return;
  if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
  pos_ += b.size();
}

void Writer::rdName(NameText name) {
  if (err_ != EncodeError::None) return;
  size_t len = 0;
  // The encoder sees only the space left below limit_, and pos_ moves only on success, so a partly
  // written name is not counted.
  const EncodeError e = encodeName(name, out_.subspan(pos_, limit_ - pos_), len);
  if (e != EncodeError::None) {
    fail(e);
    return;
  }
  pos_ += len;
}

void Writer::rdCharString(std::string_view text) {
  if (!room(1)) return;
  // Reserves the length byte, since the length is known only after escapes are resolved: "a\046b"
  // is six characters of text but three bytes of data. Empty text leaves a single zero length
  // byte.
  const size_t lenPos = pos_++;
  size_t n = 0;
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c == '\\') {
      if (i + 1 == text.size()) break;  // a lone final backslash stands for nothing
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        c = static_cast<uint8_t>((text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 +
                                 (text[i + 3] - '0'));
        i += 3;
      } else {
        c = static_cast<uint8_t>(text[i + 1]);
        i += 1;
      }
    }
    if (n == 255) {
      fail(EncodeError::TxtTooLong);
      return;
    }
    put8(c);
    if (err_ != EncodeError::None) return;
    ++n;
  }
  out_[lenPos] = static_cast<uint8_t>(n);
}

void Writer::endRecord() {
  if (!inRecord_) {
    fail(EncodeError::Sequence);
    return;
  }
  // Closed before the error check, so a failed record does not stay open.
  inRecord_ = false;
  if (err_ != EncodeError::None) return;
  const size_t rdlen = pos_ - rdStart_;
  if (rdlen > 0xFFFF) {
    fail(EncodeError::Overflow);
    return;
  }
  // rdStart_ is the first byte after RDLENGTH, so the two bytes before it are the placeholder
  // written by beginRecord.
  out_[rdStart_ - 2] = static_cast<uint8_t>(rdlen >> 8);
  out_[rdStart_ - 1] = static_cast<uint8_t>(rdlen);
  ++counts_[section_];
}

void Writer::addA(Section s, std::span<const uint8_t> owner, uint32_t ttl,
                  std::span<const uint8_t, 4> ip) {
  beginRecord(s, owner, kTypeA, ttl);
  rdBytes(ip);
  endRecord();
}

void Writer::addAAAA(Section s, std::span<const uint8_t> owner, uint32_t ttl,
                     std::span<const uint8_t, 16> ip) {
  beginRecord(s, owner, kTypeAAAA, ttl);
  rdBytes(ip);
  endRecord();
}

void Writer::addNameRecord(Section s, std::span<const uint8_t> owner, uint16_t type, uint32_t ttl,
                           NameText target) {
  beginRecord(s, owner, type, ttl);
  rdName(target);
  endRecord();
}

void Writer::addSOA(Section s, std::span<const uint8_t> owner, uint32_t ttl, const SoaData& soa) {
  beginRecord(s, owner, kTypeSOA, ttl);
  rdName(NameText{soa.mname, {}});
  rdName(NameText{soa.rname, {}});
  put32(soa.serial);
  put32(soa.refresh);
  put32(soa.retry);
  put32(soa.expire);
  put32(soa.minimum);
  endRecord();
}

namespace {

constexpr uint8_t kRootName[1] = {0};

uint32_t optTTL(const OptData& opt) {
  // Extended rcode in the top 8 bits, version in the next 8, flags in the low 16. For
  // kRcodeBadVers (16) splitRcode gives extended 1 and header 0; with version 0 and kEdnsFlagDO
  // set the result is 0x01008000.
  return uint32_t{opt.extendedRcode} << 24 | uint32_t{opt.version} << 16 | opt.flags;
}

}  // namespace

// Leaves the record open so that the caller can add more options with ednsOption before endRecord.
// The class field carries the UDP size, and an empty nsid or cookie writes no option at all.
void Writer::beginOPT(const OptData& opt) {
  beginRecord(Section::Additional, kRootName, kTypeOPT, optTTL(opt), opt.udpSize);
  if (!opt.nsid.empty())
    ednsOption(kOptionNSID,
               std::span(reinterpret_cast<const uint8_t*>(opt.nsid.data()), opt.nsid.size()));
  if (!opt.cookie.empty()) ednsOption(kOptionCookie, opt.cookie);
}

void Writer::addOPT(const OptData& opt) {
  beginOPT(opt);
  endRecord();
}

void Writer::ednsOption(uint16_t code, std::span<const uint8_t> data) {
  if (!inRecord_) {
    fail(EncodeError::Sequence);
    return;
  }
  // Checked before anything is written, because the cast to 16 bits below would drop the high part
  // of a larger size.
  if (data.size() > 0xFFFF) {
    fail(EncodeError::Overflow);
    return;
  }
  put16(code);
  put16(static_cast<uint16_t>(data.size()));
  rdBytes(data);
}

namespace {

uint8_t* be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

// Does no bounds check: appendOPT has already made sure that the whole record fits.
uint8_t* optionAt(uint8_t* p, uint16_t code, std::span<const uint8_t> data) {
  p = be16(p, code);
  p = be16(p, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  return p + data.size();
}

}  // namespace

// Adds the record to a finished message of size bytes, with buf.size() as the capacity. Additional
// is the last section, so a record placed at the end belongs to it. All checks come before the
// first write, so a nullopt result leaves buf unchanged.
std::optional<size_t> appendOPT(std::span<uint8_t> buf, size_t size, const OptData& opt) {
  const size_t limit = std::min(buf.size(), kMaxMessage);
  // Also keeps limit - size below from wrapping.
  if (size < kHeaderSize || size > limit) return std::nullopt;
  const uint16_t arcount = static_cast<uint16_t>(buf[10] << 8 | buf[11]);
  if (arcount == 0xFFFF) return std::nullopt;
  const auto nsid = std::span(reinterpret_cast<const uint8_t*>(opt.nsid.data()), opt.nsid.size());
  // An option costs 4 bytes of code and length plus its data: an 8-byte cookie alone gives 12, so
  // the record takes 23 bytes.
  const size_t rdlen =
      (nsid.empty() ? 0 : 4 + nsid.size()) + (opt.cookie.empty() ? 0 : 4 + opt.cookie.size());
  // Owner, type, class, TTL and RDLENGTH come to 11 bytes.
  if (rdlen > 0xFFFF || limit - size < 11 + rdlen) return std::nullopt;
  uint8_t* p = buf.data() + size;
  *p++ = 0;
  p = be16(p, kTypeOPT);
  p = be16(p, opt.udpSize);
  const uint32_t ttl = optTTL(opt);
  p = be16(p, static_cast<uint16_t>(ttl >> 16));
  p = be16(p, static_cast<uint16_t>(ttl));
  p = be16(p, static_cast<uint16_t>(rdlen));
  if (!nsid.empty()) p = optionAt(p, kOptionNSID, nsid);
  if (!opt.cookie.empty()) p = optionAt(p, kOptionCookie, opt.cookie);
  be16(buf.data() + 10, static_cast<uint16_t>(arcount + 1));
  return static_cast<size_t>(p - buf.data());
}

std::optional<size_t> Writer::finish() {
  if (inRecord_) fail(EncodeError::Sequence);
  if (err_ != EncodeError::None) return std::nullopt;
  // The header goes in last because the counts are final only now; changes to the header field
  // made before this call still take effect.
  const uint16_t f = header.flags();
  const uint16_t words[6] = {header.id, f, qdcount_, counts_[0], counts_[1], counts_[2]};
  for (size_t i = 0; i < 6; ++i) {
    out_[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    out_[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  return pos_;
}

// Keeps the header and the first question and returns the new length; the bytes beyond it are left
// as they were. For "example.com." that is 12 + 13 + 4 = 29. The message is modified only after
// the question has been checked, so a failure leaves it intact.
std::optional<size_t> truncateToQuestion(std::span<uint8_t> msg) {
  if (msg.size() < kHeaderSize) return std::nullopt;
  const bool hasQuestion = (msg[4] | msg[5]) != 0;
  size_t end = kHeaderSize;
  if (hasQuestion) {
    // The question name: labels up to the root, or up to a compression pointer.
    while (true) {
      if (end >= msg.size()) return std::nullopt;
      const uint8_t len = msg[end];
      if ((len & 0xC0) == 0xC0) {
        // A pointer takes two bytes and ends the name, so it need not be followed.
        end += 2;
        break;
      }
      if ((len & 0xC0) != 0) return std::nullopt;
      // This may step past the end; the check at the top of the loop catches that before the next
      // read.
      end += 1 + len;
      if (len == 0) break;
    }
    end += 4;  // type and class
    if (end > msg.size()) return std::nullopt;
  }
  msg[2] |= 0x02;  // TC
  msg[4] = 0;
  msg[5] = hasQuestion ? 1 : 0;
  // Clears the three record counts, since those records are cut off. An OPT record goes with them;
  // appendOPT can add a new one at the returned length.
  for (size_t i = 6; i < kHeaderSize; ++i)
    msg[i] = 0;
  return end;
}

}  // namespace dns
