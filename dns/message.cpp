/*
 * Turns the bytes of a DNS message into a header, its first question and its EDNS data.
 * decodeMessage leads: it parses the header, then moves one Cursor through the questions and
 * records, with NameReader stepping over the names. Records other than OPT are checked to fit and
 * passed over; addOPT takes the OPT ones apart. A failed read marks the Cursor, which then refuses
 * further reads, so its state has to be checked before the values read are used. checkHeader
 * stands apart from decoding and judges a parsed header alone.
 */
#include "dns/message.h"

namespace dns {

namespace {

// The one way untrusted bytes are read: every read is bounds-checked, and the first failure
// sticks, so a caller checks once after a run of reads.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> msg, size_t off = 0) : msg_(msg), off_(off) {}

  uint8_t u8() {
    if (!need(1)) return 0;
    return msg_[off_++];
  }
  // Big-endian: the bytes 0x01 0x2C give 300. A failed read also gives 0 and leaves the position
  // as it was, so 0 means something only while ok() holds.
  uint16_t u16() {
    if (!need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(msg_[off_] << 8 | msg_[off_ + 1]);
    off_ += 2;
    return v;
  }
  // The next n bytes, or null (and Truncated) when fewer are left.
  const uint8_t* take(size_t n) {
    if (!need(n)) return nullptr;
    const uint8_t* p = msg_.data() + off_;
    off_ += n;
    return p;
  }
  void skip(size_t n, DecodeError why) {
    if (!ok()) return;
    // Compared by subtraction, as off_ + n could wrap for a huge n. This relies on off_ being at
    // most the message size.
    if (msg_.size() - off_ < n) {
      fail(why);
      return;
    }
    off_ += n;
  }
  void fail(DecodeError e) {
    if (err_ == DecodeError::None) err_ = e;
  }
  bool ok() const { return err_ == DecodeError::None; }
  bool atEnd() const { return off_ == msg_.size(); }
  DecodeError error() const { return err_; }
  size_t offset() const { return off_; }
  // Unchecked: off must not exceed the message size, or the subtractions in need and skip would
  // wrap and let reads run past the end.
  void seek(size_t off) { off_ = off; }
  std::span<const uint8_t> bytes() const { return msg_; }

 private:
  bool need(size_t n) {
    if (!ok()) return false;
    if (msg_.size() - off_ < n) {
      fail(DecodeError::Truncated);
      return false;
    }
    return true;
  }

  std::span<const uint8_t> msg_;
  size_t off_;
  DecodeError err_ = DecodeError::None;
};

}  // namespace

// Reads one possibly compressed name at the cursor; out may be null to check and skip it. Returns
// the length of its uncompressed wire form, or 0 after a failure.
class NameReader {
 public:
  static size_t read(Cursor& c, Name* out) {
    if (!c.ok()) return 0;
    const auto msg = c.bytes();
    size_t pos = c.offset();
    size_t segmentStart = pos;  // every pointer must land before this, so jumps cannot loop
    bool jumped = false;
    size_t wireLen = 0;
    size_t textLen = 0;
    while (true) {
      if (pos >= msg.size()) {
        c.fail(DecodeError::Truncated);
        return 0;
      }
      const uint8_t b = msg[pos];
      const uint8_t kind = b & 0xC0;
      if (kind == 0xC0) {
        if (pos + 1 >= msg.size()) {
          c.fail(DecodeError::Truncated);
          return 0;
        }
        // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to byte
        // 12.
        const size_t target = static_cast<size_t>(b & 0x3F) << 8 | msg[pos + 1];
        if (target >= msg.size()) {
          c.fail(DecodeError::PointerPastEnd);
          return 0;
        }
        // The limit falls with each jump: a name that starts at 40 and points to 12 may next point
        // to 11 at most. Another pointer to 12 fails.
        if (target >= segmentStart) {
          c.fail(DecodeError::PointerForward);
          return 0;
        }
        // The record goes on after the first pointer, wherever the name itself continues. For
        // "www" and a pointer at offset 30, the cursor moves to 36, and later jumps leave it
        // there.
        if (!jumped) c.seek(pos + 2);
        jumped = true;
        pos = target;
        segmentStart = target;
        continue;
      }
      // The top bits 01 and 10 are neither a length nor a pointer. Past this check b is a plain
      // length of at most 63.
      if (kind != 0) {
        c.fail(DecodeError::BadLabelType);
        return 0;
      }
      if (b == 0) {
        if (wireLen + 1 > kMaxNameWire) {
          c.fail(DecodeError::NameTooLong);
          return 0;
        }
        // The lengths are set last, so after a failure out may hold new bytes under old lengths
        // and must not be used.
        if (out) {
          out->wire_[wireLen] = 0;
          // Other names got a dot after each label; the root has no label, so its dot is added
          // here.
          if (wireLen == 0) out->text_[textLen++] = '.';
          out->wireLen_ = static_cast<uint16_t>(wireLen + 1);
          out->textLen_ = static_cast<uint16_t>(textLen);
        }
        if (!jumped) c.seek(pos + 1);
        return wireLen + 1;
      }
      if (pos + 1 + b > msg.size()) {
        c.fail(DecodeError::Truncated);
        return 0;
      }
      // Room for this label and at least the final zero byte.
      if (wireLen + 1 + b + 1 > kMaxNameWire) {
        c.fail(DecodeError::NameTooLong);
        return 0;
      }
      const auto label = msg.subspan(pos + 1, b);
      if (out) {
        out->wire_[wireLen] = b;
        for (size_t i = 0; i < b; ++i)
          out->wire_[wireLen + 1 + i] = label[i];
        textLen = appendLabelText(label, out->text_, textLen);
        out->text_[textLen++] = '.';
      }
      wireLen += 1 + b;
      pos += 1 + b;
    }
  }
};

// The inverse of parseHeader's unpacking. opcode and rcode are masked to four bits so that a
// larger value cannot spill into its neighbours: qr, aa, rd and rcode 3 give 0x8503.
uint16_t Header::flags() const {
  return static_cast<uint16_t>((qr ? 0x8000 : 0) | (opcode & 0xF) << 11 | (aa ? 0x0400 : 0) |
                               (tc ? 0x0200 : 0) | (rd ? 0x0100 : 0) | (ra ? 0x0080 : 0) |
                               (z ? 0x0040 : 0) | (ad ? 0x0020 : 0) | (cd ? 0x0010 : 0) |
                               (rcode & 0xF));
}

// A short message leaves h untouched. Once the size is checked the six reads cannot fail, so the
// cursor's state is not asked for.
bool parseHeader(std::span<const uint8_t> msg, Header& h) {
  if (msg.size() < kHeaderSize) return false;
  Cursor c(msg);
  h.id = c.u16();
  const uint16_t f = c.u16();
  h.qr = f & 0x8000;
  h.opcode = static_cast<uint8_t>(f >> 11 & 0xF);
  h.aa = f & 0x0400;
  h.tc = f & 0x0200;
  h.rd = f & 0x0100;
  h.ra = f & 0x0080;
  h.z = f & 0x0040;
  h.ad = f & 0x0020;
  h.cd = f & 0x0010;
  h.rcode = static_cast<uint8_t>(f & 0xF);
  h.qdcount = c.u16();
  h.ancount = c.u16();
  h.nscount = c.u16();
  h.arcount = c.u16();
  return true;
}

HeaderCheck checkHeader(const Header& h) {
  // Comes first, because replying to a response could set two servers answering each other.
  if (h.qr) return HeaderCheck::Drop;
  // Tested before the counts, since other opcodes may give them another meaning: UPDATE counts
  // zones and prerequisites there.
  if (h.opcode != kOpcodeQuery && h.opcode != kOpcodeNotify) return HeaderCheck::NotImp;
  if (h.qdcount != 1) return HeaderCheck::FormErr;
  if (h.ancount > 1) return HeaderCheck::FormErr;
  if (h.nscount > 1) return HeaderCheck::FormErr;
  if (h.arcount > 2) return HeaderCheck::FormErr;
  return HeaderCheck::Accept;
}

namespace {

// Reads one option's code, length and data at c; false, with c failed, when they do not fit.
bool readOption(Cursor& c, EdnsOption& out) {
  const uint16_t code = c.u16();
  const uint16_t len = c.u16();
  const size_t start = c.offset();
  // If the code or length was cut short, c has already failed and skip does nothing, so one check
  // covers the three steps.
  c.skip(len, DecodeError::Truncated);
  if (!c.ok()) return false;
  out = {code, c.bytes().subspan(start, len)};
  return true;
}

// Lengths between a client cookie alone and one with the smallest server cookie are malformed too,
// and a malformed cookie carries no bytes.
CookieOption cookieOf(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n == kClientCookieSize) return {CookieShape::ClientOnly, data, {}};
  if (n >= kClientCookieSize + kMinServerCookieSize &&
      n <= kClientCookieSize + kMaxServerCookieSize)
    return {CookieShape::WithServer, data.first(kClientCookieSize),
            data.subspan(kClientCookieSize)};
  return {CookieShape::Malformed, {}, {}};
}

// Counts one OPT record; the first one's fields and options are kept.
void addOPT(Edns& e, Section section, bool rootOwner, uint16_t rrclass, uint32_t ttl,
            std::span<const uint8_t> rdata) {
  // The count still rises for further OPT records, so a caller can tell that there was more than
  // one.
  if (e.count++ > 0) return;
  e.section = section;
  e.rootOwner = rootOwner;
  e.udpSize = rrclass;
  // OPT uses the TTL for other fields: 0x01008000 gives extended rcode 1, version 0 and flags
  // 0x8000.
  e.extendedRcode = static_cast<uint8_t>(ttl >> 24);
  e.version = static_cast<uint8_t>(ttl >> 16);
  e.flags = static_cast<uint16_t>(ttl);
  e.rdata = rdata;
  // A cursor over the rdata alone keeps an option's length from reaching into the next record.
  Cursor c(rdata);
  EdnsOption o;
  while (!c.atEnd()) {
    if (!readOption(c, o)) {
      // Not a decode error: the message still decodes, and what earlier options set stays.
      e.optionsWellFormed = false;
      return;
    }
    if (o.code == kOptionNSID) {
      e.nsid = true;
    } else if (o.code == kOptionCookie && e.cookie.shape == CookieShape::Absent) {
      e.cookie = cookieOf(o.data);  // the first COOKIE option counts, as in BIND
    }
  }
}

}  // namespace

// A broken option ends the iteration just as the end of the data does; optionsWellFormed tells the
// two apart.
void EdnsOptions::Iterator::next() {
  if (done_) return;
  Cursor c(data_, next_);
  if (c.atEnd() || !readOption(c, cur_)) {
    done_ = true;
    return;
  }
  next_ = c.offset();
}

// Clears the question flag and EDNS data first, so a reused Message shows nothing stale. After a
// later error, the header and a question already read remain usable.
DecodeError decodeMessage(std::span<const uint8_t> msg, Message& out) {
  out.hasQuestion = false;
  out.edns = Edns{};
  if (!parseHeader(msg, out.header)) return DecodeError::ShortHeader;
  // A bare header is a message with empty sections, whatever its counts say.
  if (msg.size() == kHeaderSize) return DecodeError::None;
  Cursor c(msg, kHeaderSize);
  for (uint32_t i = 0; i < out.header.qdcount; ++i) {
    if (c.atEnd()) return DecodeError::MissingRecords;
    // Further questions are checked but not kept.
    NameReader::read(c, i == 0 ? &out.question.name : nullptr);
    const uint16_t type = c.u16();
    const uint16_t qclass = c.u16();
    if (!c.ok()) return c.error();
    if (i == 0) {
      out.question.type = type;
      out.question.qclass = qclass;
      out.hasQuestion = true;
    }
  }
  const uint32_t records =
      uint32_t{out.header.ancount} + uint32_t{out.header.nscount} + uint32_t{out.header.arcount};
  // The section follows from the index: with one answer and one authority record, record 0 is
  // Answer, 1 Authority and 2 onwards Additional.
  const uint32_t answersAndAuthority = uint32_t{out.header.ancount} + out.header.nscount;
  for (uint32_t i = 0; i < records; ++i) {
    if (c.atEnd()) return DecodeError::MissingRecords;
    const size_t ownerLen = NameReader::read(c, nullptr);
    const uint8_t* f = c.take(10);  // type, class, TTL, RDLENGTH
    // Also catches a failed owner name, since take then returns null and error() still gives the
    // name's own failure.
    if (!f) return c.error();
    const auto be16 = [f](size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); };
    const uint16_t type = be16(0);
    const uint16_t rdlength = be16(8);
    const size_t rdStart = c.offset();
    c.skip(rdlength, DecodeError::RdataPastEnd);
    if (!c.ok()) return c.error();
    if (type == kTypeOPT) {
      const uint16_t rrclass = be16(2);
      const uint32_t ttl = uint32_t{be16(4)} << 16 | be16(6);
      const Section section = i < out.header.ancount    ? Section::Answer
                              : i < answersAndAuthority ? Section::Authority
                                                        : Section::Additional;
      // An owner of wire length 1 is the root, just the zero byte.
      addOPT(out.edns, section, ownerLen == 1, rrclass, ttl, msg.subspan(rdStart, rdlength));
    }
  }
  return DecodeError::None;
}

}  // namespace dns
