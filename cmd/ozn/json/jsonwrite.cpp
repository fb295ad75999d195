/*
 * Turns trees of borrowed Values into compact JSON text, and counts that text's bytes without
 * building it. encodeLine sizes its string with valueLength and then fills it with appendValue, so
 * each length function must mirror its writing twin byte for byte. Strings are escaped along three
 * paths, whole in appendString, by pieces in escapeInto and merely counted in stringLength; they
 * share one table of plain bytes and have to change together. Objects are ordered at write time
 * through pointers, which leaves the caller's members untouched.
 */
#include "cmd/ozn/json/jsonwrite.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "zolt/string.h"

namespace ozn::jsonwrite {

namespace {

// The bytes a string literal carries as they are: printable ASCII but for the quote, the
// backslash and the three escaped for HTML.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Entries left false send a byte down the slower path: controls, the five characters escaped
  // here and everything from 0x80 up. 0x7F is marked plain, so it is written unescaped.
  for (int c = 0x20; c < 0x80; ++c)
    t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// What one character of a text becomes, for the characters that are not plain: its bytes in
// the text (consumed) and its escaped form, written to out (room for 6 bytes); returns the
// length of that form.
size_t escapeChar(std::string_view s, size_t i, char* out, size_t& consumed) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto put = [out](std::string_view text) {
    text.copy(out, text.size());
    return text.size();
  };
  const auto c = static_cast<uint8_t>(s[i]);
  consumed = 1;
  if (c >= 0x80) {
    const size_t n = zolt::UTF8SequenceLength(s, i);
    // consumed stays 1, so a broken sequence is replaced one byte at a time and reading resumes at
    // the very next byte.
    if (n == 0) return put("\\ufffd");
    consumed = n;
    // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9. The test of n comes first so that the
    // two later bytes are read only for a three-byte sequence.
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9))
      return put(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    return put(s.substr(i, n));
  }
  switch (c) {
    case '"':
      return put("\\\"");
    case '\\':
      return put("\\\\");
    case '\b':
      return put("\\b");
    case '\f':
      return put("\\f");
    case '\n':
      return put("\\n");
    case '\r':
      return put("\\r");
    case '\t':
      return put("\\t");
    case '<':
      return put("\\u003c");
    case '>':
      return put("\\u003e");
    case '&':
      return put("\\u0026");
    default:
      if (c < 0x20) {
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = hex[c >> 4];
        out[5] = hex[c & 0xF];
        return 6;
      }
      out[0] = static_cast<char>(c);
      return 1;
  }
}

// The length of escapeChar's form of the character at s[i], and its bytes in the text.
size_t escapedCharLength(std::string_view s, size_t i, size_t& consumed) {
  const auto c = static_cast<uint8_t>(s[i]);
  consumed = 1;
  // The branches must agree with escapeChar's, since one byte of difference makes the counted
  // length of the whole body wrong.
  if (c >= 0x80) {
    const size_t n = zolt::UTF8SequenceLength(s, i);
    if (n == 0) return 6;
    consumed = n;
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9))
      return 6;
    return n;
  }
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 || c == '<' || c == '>' || c == '&' ? 6 : 1;
  }
}

}  // namespace

uint64_t stringLength(std::string_view s) {
  uint64_t n = 2;  // the quotes
  size_t i = 0;
  // For a"b this counts 2 for the quotes, 1 for a, 2 for the escaped quote and 1 for b: 6 bytes.
  while (i < s.size()) {
    size_t plain = i;
    while (plain < s.size() && kPlain[static_cast<uint8_t>(s[plain])])
      ++plain;
    n += plain - i;
    i = plain;
    if (i == s.size()) break;
    size_t consumed = 0;
    n += escapedCharLength(s, i, consumed);
    i += consumed;
  }
  return n;
}

size_t escapeInto(std::string_view s, size_t& at, std::span<char> out) {
  size_t n = 0;
  // at indexes s, so every call for one text passes the same whole s and hands back at as it was
  // left; no UTF-8 sequence is then cut between two pieces.
  while (at < s.size() && n < out.size()) {
    size_t plain = at;
    // The run is capped by both the room in out and the text left: with 4 bytes of room and 10 of
    // text, it ends at most 4 bytes on.
    const size_t most = at + std::min(out.size() - n, s.size() - at);
    while (plain < most && kPlain[static_cast<uint8_t>(s[plain])])
      ++plain;
    if (plain > at) {
      s.copy(out.data() + n, plain - at, at);
      n += plain - at;
      at = plain;
      continue;
    }
    char form[6];
    size_t consumed = 0;
    const size_t len = escapeChar(s, at, form, consumed);
    // at has not moved, so the next call meets the same character. A buffer under 6 bytes can
    // therefore return 0 with text still left, for instance 5 bytes of room before a <, and a
    // caller that loops to the end needs room for at least 6.
    if (len > out.size() - n) break;  // the whole character next time
    std::copy(form, form + len, out.data() + n);
    n += len;
    at += consumed;
  }
  return n;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of plain bytes, the common case, goes in one append.
    size_t plain = i;
    while (plain < s.size() && kPlain[static_cast<uint8_t>(s[plain])])
      ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    // From here on the byte is not plain. The forms written must equal escapeChar's and have the
    // lengths escapedCharLength gives.
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = zolt::UTF8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
        out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

template <class Int>
void appendInt(std::string& out, Int n) {
  // The longest results, the lowest int64_t with its sign and the highest uint64_t, take 20
  // characters, so to_chars cannot run out of room and its error code is not looked at.
  std::array<char, 24> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), res.ptr);
}

bool keyLess(const Member* a, const Member* b) {
  // string_view compares chars as unsigned bytes, so a key that starts with a non-ASCII byte sorts
  // after the ASCII ones.
  return a->key < b->key;
}

void appendObject(std::string& out, std::span<const Member> members) {
  // Small objects are ordered on the stack; only large unordered ones need the heap.
  constexpr size_t kInline = 16;
  std::array<const Member*, kInline> inlineOrder;
  std::vector<const Member*> heapOrder;
  std::span<const Member*> order;
  if (members.size() <= kInline) {
    order = std::span<const Member*>(inlineOrder.data(), members.size());
  } else {
    heapOrder.resize(members.size());
    // Taken after the resize, because the span views the vector's buffer and would dangle if the
    // vector grew later.
    order = heapOrder;
  }
  for (size_t i = 0; i < members.size(); ++i)
    order[i] = &members[i];
  if (order.size() <= kInline) {
    // Insertion sort: stable, and unlike std::stable_sort it needs no scratch buffer.
    for (size_t i = 1; i < order.size(); ++i) {
      const Member* m = order[i];
      size_t j = i;
      // Only strictly greater keys move up, so equal keys keep the order they were given in. Keys
      // c, a, b go to a, c, b and then to a, b, c.
      for (; j > 0 && keyLess(m, order[j - 1]); --j)
        order[j] = order[j - 1];
      order[j] = m;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), keyLess);
  }
  out.push_back('{');
  // Members with equal keys are not merged: each one is written.
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendString(out, order[i]->key);
    out.push_back(':');
    // Recursion through appendValue goes as deep as the Values nest; no limit is applied here.
    appendValue(out, order[i]->value);
  }
  out.push_back('}');
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::integer(int64_t n) {
  Value v;
  v.kind_ = Kind::Int;
  v.int_ = n;
  return v;
}

Value Value::count(uint64_t n) {
  Value v;
  v.kind_ = Kind::Uint;
  v.uint_ = n;
  return v;
}

Value Value::text(std::string_view s) {
  Value v;
  v.kind_ = Kind::Text;
  v.text_ = s;
  return v;
}

Value Value::list(const std::vector<std::string>& texts) {
  Value v;
  v.kind_ = Kind::List;
  // Only the vector's address is kept, so changes made to it before the write show in the output,
  // and a temporary would be gone by then.
  v.list_ = &texts;
  return v;
}

Value Value::list(TextRange texts) {
  Value v;
  v.kind_ = Kind::Texts;
  v.texts_ = texts;
  return v;
}

Value Value::array(std::span<const Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = items;
  return v;
}

Value Value::object(std::span<const Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = members;
  return v;
}

void appendValue(std::string& out, const Value& v) {
  switch (v.kind_) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.bool_ ? "true" : "false";
      return;
    case Value::Kind::Int:
      appendInt(out, v.int_);
      return;
    case Value::Kind::Uint:
      appendInt(out, v.uint_);
      return;
    case Value::Kind::Text:
      appendString(out, v.text_);
      return;
    case Value::Kind::List:
      // An empty list is null here, whereas an empty Array below is written as []; valueLength
      // makes the same distinction.
      if (v.list_ == nullptr || v.list_->empty()) {
        out += "null";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.list_->size(); ++i) {
        if (i > 0) out.push_back(',');
        appendString(out, (*v.list_)[i]);
      }
      out.push_back(']');
      return;
    case Value::Kind::Texts:
      appendList(out, v.texts_);
      return;
    case Value::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.items_.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendValue(out, v.items_[i]);
      }
      out.push_back(']');
      return;
    case Value::Kind::Object:
      appendObject(out, v.members_);
      return;
  }
}

void appendList(std::string& out, const TextRange& texts) {
  if (texts.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  bool first = true;
  // forEach passes no index, so a flag tells the first text from those that need a comma before
  // them.
  texts.forEach([&](std::string_view s) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, s);
  });
  out.push_back(']');
}

uint64_t listLength(const TextRange& texts) {
  if (texts.empty()) return 4;  // null
  uint64_t n = 1;               // [ and the commas; ] below
  // The 1 is the comma after a text or, for the last one, the closing bracket: ["a","b"] counts 1
  // + 4 + 4 = 9.
  texts.forEach([&](std::string_view s) { n += stringLength(s) + 1; });
  return n;
}

uint64_t valueLength(const Value& v) {
  switch (v.kind_) {
    case Value::Kind::Null:
      return 4;
    case Value::Kind::Bool:
      return v.bool_ ? 4 : 5;
    case Value::Kind::Int:
    case Value::Kind::Uint: {
      std::string digits;
      appendValue(digits, v);
      return digits.size();
    }
    case Value::Kind::Text:
      return stringLength(v.text_);
    case Value::Kind::List: {
      if (v.list_ == nullptr || v.list_->empty()) return 4;
      // Two brackets and size - 1 commas make size + 1.
      uint64_t n = 1 + v.list_->size();
      for (const auto& s : *v.list_)
        n += stringLength(s);
      return n;
    }
    case Value::Kind::Texts:
      return listLength(v.texts_);
    case Value::Kind::Array: {
      // The empty case is split off because size() is unsigned and 0 - 1 would wrap.
      uint64_t n = 2 + (v.items_.empty() ? 0 : v.items_.size() - 1);
      for (const Value& item : v.items_)
        n += valueLength(item);
      return n;
    }
    case Value::Kind::Object: {
      // Order does not change the length: braces, a colon a member, commas between.
      uint64_t n = 2 + v.members_.size() + (v.members_.empty() ? 0 : v.members_.size() - 1);
      // {"a":1} comes to 2 braces, 1 colon, no comma, 3 for the key and 1 for the value: 7.
      for (const Member& m : v.members_)
        n += stringLength(m.key) + valueLength(m.value);
      return n;
    }
  }
  return 0;
}

std::string encodeLine(const Value& v) {
  std::string out;
  out.reserve(valueLength(v) + 1);
  appendValue(out, v);
  out.push_back('\n');
  return out;
}

}  // namespace ozn::jsonwrite
