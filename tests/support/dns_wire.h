/*
 * Builds DNS messages byte by byte and turns replies back into text that tests can compare.
 * Queries grow by appending to one byte vector: header, then name, type and class. In the other
 * direction parseReply walks a single ReplyReader through the header and the four sections in wire
 * order. The reader's offset and its ok flag are shared by all its methods: once a read fails, ok
 * stays false and the loops stop. A reply counts as parsed when nothing failed and no byte is left
 * over.
 */
#pragma once
// Test helpers for DNS bytes: builders for queries and an independent reply parser that renders
// records as text ("owner TYPE ttl rdata"), so expectations read as zone-file lines.

#include <arpa/inet.h>

#include <cstdio>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ozntest {

using Bytes = std::vector<uint8_t>;

// High byte first, the network order of DNS integers; put32 gets the same order by sending its
// upper half first.
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline void append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// Wire form of a plain dotted name (no escapes): "example.qova." or "." for the root.
inline Bytes wireName(std::string_view dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    // Empty labels are skipped, so "." yields just the closing zero and a trailing dot changes
    // nothing. "example.qova." becomes 7 example 4 qova 0, 14 bytes. Labels must fit DNS's limit
    // of 63 bytes, which is not checked here.
    if (dot > start) {
      out.push_back(static_cast<uint8_t>(dot - start));
      for (size_t i = start; i < dot; ++i)
        out.push_back(static_cast<uint8_t>(dotted[i]));
    }
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

inline Bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an = 0, uint16_t ns = 0,
                    uint16_t ar = 0) {
  Bytes b;
  put16(b, id);
  put16(b, flags);
  put16(b, qd);
  put16(b, an);
  put16(b, ns);
  put16(b, ar);
  return b;
}

inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kOpcodeMask = 0x7800;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;
inline constexpr uint16_t kFlagAD = 0x0020;
inline constexpr uint16_t kFlagCD = 0x0010;
// The opcode sits in bits 11 to 14, so opcode 2 becomes 0x1000.
inline constexpr uint16_t opcodeFlag(uint16_t op) {
  return static_cast<uint16_t>(op << 11);
}

// A query with one question; the name's wire bytes as given.
inline Bytes queryWire(const Bytes& name, uint16_t type, uint16_t cls = 1, uint16_t id = 0x1234,
                       uint16_t flags = kFlagRD) {
  // The additional count stays 0 here, so a test that appends optRecord() must also set the
  // header's last two bytes, offsets 10 and 11.
  Bytes b = header(id, flags, 1);
  append(b, name);
  put16(b, type);
  put16(b, cls);
  return b;
}
inline Bytes query(std::string_view name, uint16_t type, uint16_t cls = 1, uint16_t id = 0x1234,
                   uint16_t flags = kFlagRD) {
  return queryWire(wireName(name), type, cls, id, flags);
}

// An EDNS OPT pseudo-record advertising the given buffer size.
inline Bytes optRecord(uint16_t size = 4096) {
  // Root owner, then type 41. OPT reuses the class field for the buffer size and the TTL for
  // extended flags, all zero here; with no options the record is 11 bytes.
  Bytes b = {0};
  put16(b, 41);
  put16(b, size);
  put32(b, 0);
  put16(b, 0);
  return b;
}

// The text leaves out the class, so a test that cares about it has to check cls. For an OPT record
// cls holds the advertised buffer size.
struct ParsedRR {
  std::string text;  // "owner TYPE ttl rdata"
  uint16_t type = 0;
  uint16_t cls = 0;
};

struct Parsed {
  bool ok = false;
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t counts[4] = {0, 0, 0, 0};
  std::string question;  // "name TYPE CLASS", empty when the section is empty
  std::vector<ParsedRR> answer, authority, additional;

  bool qr() const { return flags & 0x8000; }
  int opcode() const { return flags >> 11 & 0xF; }
  bool aa() const { return flags & 0x0400; }
  bool tc() const { return flags & 0x0200; }
  bool rd() const { return flags & 0x0100; }
  bool ra() const { return flags & 0x0080; }
  bool z() const { return flags & 0x0040; }
  bool ad() const { return flags & 0x0020; }
  bool cd() const { return flags & 0x0010; }
  int rcode() const { return flags & 0xF; }
};

inline std::string typeName(uint16_t t) {
  switch (t) {
    case 1:
      return "A";
    case 2:
      return "NS";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 28:
      return "AAAA";
    case 255:
      return "ANY";
    default:
      return "TYPE" + std::to_string(t);
  }
}

class ReplyReader {
 public:
  explicit ReplyReader(std::span<const uint8_t> m) : m_(m) {}
  bool ok = true;
  size_t off = 0;

  uint16_t u16() {
    // A short read returns 0 and leaves off where it was, so callers must look at ok before
    // trusting a value.
    if (off + 2 > m_.size()) {
      ok = false;
      return 0;
    }
    const uint16_t v = static_cast<uint16_t>(m_[off] << 8 | m_[off + 1]);
    off += 2;
    return v;
  }
  uint32_t u32() {
    // The high half is read in its own statement because C++ does not fix which operand of | is
    // evaluated first.
    const uint32_t hi = u16();
    return hi << 16 | u16();
  }
  // Uncompressed names only (the service never compresses); plain text with "\." and \DDD.
  std::string name() {
    std::string out;
    while (ok) {
      if (off >= m_.size()) {
        ok = false;
        break;
      }
      const uint8_t len = m_[off++];
      if (len == 0) break;
      // A compression pointer starts with a byte of 192 or more, so it fails here as an overlong
      // label.
      if (len > 63 || off + len > m_.size()) {
        ok = false;
        break;
      }
      for (size_t i = 0; i < len; ++i) {
        const uint8_t c = m_[off + i];
        // Escaping a dot inside a label keeps it apart from the separators; a space, outside the
        // printable range below, comes out as \032.
        if (c == '.' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x21 || c > 0x7e) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03u", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
      }
      out += '.';
      off += len;
    }
    return out.empty() ? "." : out;
  }
  ParsedRR rr() {
    ParsedRR r;
    const std::string owner = name();
    r.type = u16();
    r.cls = u16();
    const uint32_t ttl = u32();
    const uint16_t rdlen = u16();
    // Checked before any data is touched, so the fixed-size branches can read rdlen bytes
    // directly.
    if (!ok || off + rdlen > m_.size()) {
      ok = false;
      return r;
    }
    const size_t end = off + rdlen;
    std::string data;
    // An address record with the wrong length misses this branch and ends in the last one: an A
    // record of 5 bytes reads "len=5" and does not clear ok.
    if (r.type == 1 && rdlen == 4) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, m_.data() + off, buf, sizeof buf);
      data = buf;
      off = end;
    } else if (r.type == 28 && rdlen == 16) {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, m_.data() + off, buf, sizeof buf);
      data = buf;
      off = end;
    } else if (r.type == 2 || r.type == 12) {
      data = name();
    } else if (r.type == 6) {
      // Two names and five 32-bit numbers, joined by single spaces in the layout of kSoaLine.
      data = name();
      data += " " + name();
      for (int i = 0; i < 5; ++i)
        data += " " + std::to_string(u32());
    } else if (r.type == 16) {
      while (ok && off < end) {
        const uint8_t len = m_[off++];
        if (off + len > end) {
          ok = false;
          break;
        }
        // The quotes are added even around an empty string, so data is non-empty from the second
        // string on and the separator is never missed.
        if (!data.empty()) data += ' ';
        data += '"';
        data.append(reinterpret_cast<const char*>(m_.data() + off), len);
        data += '"';
        off += len;
      }
    } else {
      data = "len=" + std::to_string(rdlen);
      off = end;
    }
    // name() is bounded by the whole message, not by this record, so a name that ends short of or
    // beyond rdlen is caught here.
    if (off != end) ok = false;
    r.text = owner + " " + typeName(r.type) + " " + std::to_string(ttl) + " " + data;
    return r;
  }

 private:
  std::span<const uint8_t> m_;
};

inline Parsed parseReply(std::span<const uint8_t> m) {
  Parsed p;
  if (m.size() < 12) return p;
  ReplyReader r(m);
  p.id = r.u16();
  p.flags = r.u16();
  for (auto& c : p.counts)
    c = r.u16();
  // Every question is consumed so that off lands on the first answer, but only the first one is
  // kept as text.
  for (uint16_t i = 0; i < p.counts[0] && r.ok; ++i) {
    std::string n = r.name();
    const uint16_t t = r.u16();
    const uint16_t c = r.u16();
    if (i == 0) p.question = n + " " + typeName(t) + " " + std::to_string(c);
  }
  // A record that fails is still pushed before the loop stops, so the last entry may be incomplete
  // when ok is false.
  for (uint16_t i = 0; i < p.counts[1] && r.ok; ++i)
    p.answer.push_back(r.rr());
  for (uint16_t i = 0; i < p.counts[2] && r.ok; ++i)
    p.authority.push_back(r.rr());
  for (uint16_t i = 0; i < p.counts[3] && r.ok; ++i)
    p.additional.push_back(r.rr());
  // Bytes after the last counted record also make the reply fail, which exposes section counts
  // that are too low.
  p.ok = r.ok && r.off == m.size();
  return p;
}

inline std::vector<std::string> texts(const std::vector<ParsedRR>& rrs) {
  std::vector<std::string> out;
  for (const auto& r : rrs)
    out.push_back(r.text);
  return out;
}

}  // namespace ozntest
