/*
 * Turns presentation text into length-prefixed wire labels, turns label bytes back into escaped
 * text, and tests whether one name lies under another. Text comes as two pieces indexed as a
 * single string, so the check for a final dot and the encoder work without joining them. The
 * subdomain test on text encodes both names into stack buffers and hands them to the wire version,
 * which compares labels from the right. No state is kept between calls.
 */
#include "dns/name.h"

#include <array>

#include "zolt/string.h"

namespace dns {

namespace {

bool isDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// The two pieces read as one text, by index.
struct Joined {
  NameText t;
  size_t size() const { return t.head.size() + t.tail.size(); }
  uint8_t operator[](size_t i) const {
    return static_cast<uint8_t>(i < t.head.size() ? t.head[i] : t.tail[i - t.head.size()]);
  }
};

// Counts the backslashes just before the final dot: an even run is made of escaped backslashes, so
// the dot is real, while an odd run escapes it. The run may cross from tail into head.
bool isFqdnJoined(const Joined& s) {
  const size_t n = s.size();
  if (n == 0 || s[n - 1] != '.') return false;
  size_t slashes = 0;
  for (size_t i = n - 1; i > 0 && s[i - 1] == '\\'; --i)
    ++slashes;
  return slashes % 2 == 0;
}

// Label start offsets of a well-formed wire name; returns the label count (root: 0).
size_t labelOffsets(std::span<const uint8_t> wire, std::array<uint8_t, 128>& offs) {
  size_t count = 0;
  size_t i = 0;
  // A 255-byte name holds at most 127 labels, so 128 slots are enough and each offset fits in a
  // byte.
  while (i < wire.size() && wire[i] != 0 && count < offs.size()) {
    offs[count++] = static_cast<uint8_t>(i);
    i += 1 + wire[i];
  }
  return count;
}

}  // namespace

bool isFqdn(std::string_view text) {
  return isFqdnJoined(Joined{NameText{text, {}}});
}

EncodeError encodeName(NameText name, std::span<uint8_t> out, size_t& len) {
  const Joined s{name};
  const size_t n = s.size();
  if (!isFqdnJoined(s)) return EncodeError::NotFqdn;
  const size_t limit = out.size() < kMaxNameWire ? out.size() : kMaxNameWire;
  // Running out of space is blamed on the buffer when that is the smaller bound, otherwise on the
  // name.
  const EncodeError full =
      out.size() < kMaxNameWire ? EncodeError::Overflow : EncodeError::NameTooLong;
  if (limit == 0) return full;
  // Handled apart because the loop below would take this lone dot for an empty label.
  if (n == 1) {  // the root: "."
    out[0] = 0;
    len = 1;
    return EncodeError::None;
  }
  // Each length byte is reserved ahead of its label and filled in at the dot that ends it: "a.b."
  // becomes 1 'a' 1 'b' 0, five bytes.
  size_t lenPos = 0;  // where the current label's length byte goes
  size_t w = 1;
  size_t labelLen = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = s[i];
    if (c == '.') {
      if (labelLen == 0) return EncodeError::EmptyLabel;
      out[lenPos] = static_cast<uint8_t>(labelLen);
      lenPos = w;
      labelLen = 0;
      if (w >= limit) return full;
      ++w;
      continue;
    }
    if (c == '\\') {
      // isFqdn guarantees an escape never runs past the final dot.
      if (i + 3 < n && isDigit(s[i + 1]) && isDigit(s[i + 2]) && isDigit(s[i + 3])) {
        c = static_cast<uint8_t>((s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0'));
        i += 3;
      } else {
        c = s[i + 1];
        i += 1;
      }
    }
    if (labelLen == kMaxLabel) return EncodeError::LabelTooLong;
    if (w >= limit) return full;
    out[w++] = c;
    ++labelLen;
  }
  // The text ends in an unescaped dot, so the last placeholder is the root label.
  out[lenPos] = 0;
  len = w;
  return EncodeError::None;
}

size_t appendLabelText(std::span<const uint8_t> label, char* out, size_t pos) {
  for (const uint8_t b : label) {
    switch (b) {
      case '.':
      case ' ':
      case '\'':
      case '@':
      case ';':
      case '(':
      case ')':
      case '"':
      case '\\':
        out[pos++] = '\\';
        out[pos++] = static_cast<char>(b);
        continue;
      default:
        break;
    }
    if (b < 0x21 || b > 0x7e) {
      out[pos++] = '\\';
      out[pos++] = static_cast<char>('0' + b / 100);
      out[pos++] = static_cast<char>('0' + (b / 10) % 10);
      out[pos++] = static_cast<char>('0' + b % 10);
    } else {
      out[pos++] = static_cast<char>(b);
    }
  }
  return pos;
}

bool equalFoldASCII(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return zolt::EqualFoldASCII(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                              std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool isSubDomainWire(std::span<const uint8_t> parent, std::span<const uint8_t> child) {
  std::array<uint8_t, 128> po{};
  std::array<uint8_t, 128> co{};
  const size_t pn = labelOffsets(parent, po);
  const size_t cn = labelOffsets(child, co);
  if (cn < pn) return false;
  // Whole labels are compared, so "badexample.com." is not under "example.com.". A root parent has
  // no labels, skips the loop and contains every child.
  for (size_t k = 1; k <= pn; ++k) {
    const size_t p = po[pn - k];
    const size_t c = co[cn - k];
    if (!equalFoldASCII(parent.subspan(p + 1, parent[p]), child.subspan(c + 1, child[c])))
      return false;
  }
  return true;
}

bool isSubDomain(std::string_view parent, std::string_view child) {
  std::array<uint8_t, kMaxNameWire> pw{};
  std::array<uint8_t, kMaxNameWire> cw{};
  size_t pl = 0;
  size_t cl = 0;
  // An empty text becomes the root here, and a text ending in an escaped dot gains a real one
  // after it.
  const NameText p = isFqdn(parent) ? NameText{parent, {}} : NameText{parent, "."};
  const NameText c = isFqdn(child) ? NameText{child, {}} : NameText{child, "."};
  if (encodeName(p, pw, pl) != EncodeError::None) return false;
  if (encodeName(c, cw, cl) != EncodeError::None) return false;
  return isSubDomainWire(std::span(pw.data(), pl), std::span(cw.data(), cl));
}

}  // namespace dns
