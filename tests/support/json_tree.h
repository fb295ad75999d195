#pragma once
// The JSON tree reader: a whole document parsed into a tree and read with the service's matching
// rules. The service itself reads peer answers in one streaming pass (sync/peerdecode.h); this is
// the independent reading that tests and fuzzers hold those decoders against (namespace
// ozntest::jsontree).
// Member names match exactly first, then without regard to ASCII letter case; unexpected members
// are ignored; absent or null members leave the value empty; a member of the wrong type leaves
// the value empty and marks the decode as failed.

#include <boost/json.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/json/jsonread.h"
#include "zolt/string.h"

namespace ozntest::jsontree {

using ozn::jsonread::kMaxDepth;
using ozn::jsonread::prepare;

// The parsed document, or nullopt for text that is not one complete JSON value, checked to its
// deepest level. A \u escape that is half of a UTF-16 surrogate pair without the other half reads
// as U+FFFD, as invalid UTF-8 does. Never throws.
std::optional<boost::json::value> parse(std::string_view text);

// Text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
inline std::string validUTF8(std::string_view text) {
  return zolt::ValidUTF8(text);
}

// Compact text of a value, as received values are held raw ("null" for null).
std::string serialize(const boost::json::value& v);

// Typed reads that record a wrong type instead of failing the whole document.
class Reader {
 public:
  // The member of obj named name (exact, else ASCII case-insensitive), or null when absent.
  // Null members are returned as null too.
  static const boost::json::value* member(const boost::json::object& obj, std::string_view name);

  // The object behind v; null for absent/null, null and failed() for another type.
  const boost::json::object* object(const boost::json::value* v);
  const boost::json::array* array(const boost::json::value* v);
  // Text of v; "" for absent/null, "" and failed() for another type.
  std::string text(const boost::json::value* v);
  // Elements of an array of text; an element of another type reads as "" and marks failed().
  std::vector<std::string> textList(const boost::json::value* v);

  // Shorthands: the member of obj (obj may be null).
  const boost::json::object* object(const boost::json::object* obj, std::string_view name);
  const boost::json::array* array(const boost::json::object* obj, std::string_view name);
  std::string text(const boost::json::object* obj, std::string_view name);
  std::vector<std::string> textList(const boost::json::object* obj, std::string_view name);

  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Replaces invalid UTF-8 inside every string of v, keys included.
inline void repairStrings(boost::json::value& v) {
  if (auto* s = v.if_string()) {
    const std::string fixed = validUTF8(*s);
    if (fixed.size() != s->size()) *s = fixed;
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a)
      repairStrings(e);
  } else if (auto* o = v.if_object()) {
    bool badKey = false;
    for (auto& kv : *o) {
      repairStrings(kv.value());
      if (validUTF8(kv.key()).size() != kv.key().size()) badKey = true;
    }
    if (badKey) {
      boost::json::object fixed;
      for (auto& kv : *o)
        fixed[validUTF8(kv.key())] = std::move(kv.value());
      *o = std::move(fixed);
    }
  }
}

inline std::optional<boost::json::value> parse(std::string_view text) {
  std::string prepared;
  try {
    if (!prepare(text, prepared)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // no memory for the copy
  }
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // repaired below, as a reader of peer text should
  try {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(prepared.empty() ? text : prepared, ec, {}, opts);
    if (ec) return std::nullopt;
    repairStrings(v);
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline std::string serialize(const boost::json::value& v) {
  try {
    return boost::json::serialize(v);
  } catch (const std::exception&) {
    return {};
  }
}

inline const boost::json::value* Reader::member(const boost::json::object& obj,
                                                std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (zolt::EqualFoldASCII(kv.key(), name)) return &kv.value();
  return nullptr;
}

inline const boost::json::object* Reader::object(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (const auto* o = v->if_object()) return o;
  fail();
  return nullptr;
}

inline const boost::json::array* Reader::array(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (const auto* a = v->if_array()) return a;
  fail();
  return nullptr;
}

inline std::string Reader::text(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  fail();
  return {};
}

inline std::vector<std::string> Reader::textList(const boost::json::value* v) {
  std::vector<std::string> out;
  if (const auto* a = array(v)) {
    out.reserve(a->size());
    for (const auto& e : *a)
      out.push_back(text(&e));
  }
  return out;
}

inline const boost::json::object* Reader::object(const boost::json::object* obj,
                                                 std::string_view name) {
  return obj ? object(member(*obj, name)) : nullptr;
}
inline const boost::json::array* Reader::array(const boost::json::object* obj,
                                               std::string_view name) {
  return obj ? array(member(*obj, name)) : nullptr;
}
inline std::string Reader::text(const boost::json::object* obj, std::string_view name) {
  return obj ? text(member(*obj, name)) : std::string();
}
inline std::vector<std::string> Reader::textList(const boost::json::object* obj,
                                                 std::string_view name) {
  return obj ? textList(member(*obj, name)) : std::vector<std::string>();
}

}  // namespace ozntest::jsontree
