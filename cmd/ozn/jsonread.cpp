/*
 * Parses peer JSON into a Boost.JSON tree, repairs its strings, and reads typed members out of it.
 * parse comes first; the Reader methods then look members up by name and convert them. They give
 * an empty result for a missing or null value, and call fail() as well when the value has the
 * wrong type. The lookups by name also accept a null parent, so they can be chained through
 * objects that may be absent.
 */
#include "cmd/ozn/jsonread.h"

// Boost.JSON's implementation, compiled once for the whole program.
#include <boost/json/src.hpp>

namespace ozn::jsonread {

namespace {

// Folds only A to Z, so bytes outside ASCII must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Replaces invalid UTF-8 inside every string of v, keys included.
void repairStrings(boost::json::value& v) {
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
    // Keys cannot be changed in place, so the object is rebuilt around its already repaired
    // values. Two keys that become equal through repair end as one, with the later value.
    if (badKey) {
      boost::json::object fixed;
      for (auto& kv : *o)
        fixed[validUTF8(kv.key())] = std::move(kv.value());
      *o = std::move(fixed);
    }
  }
}

}  // namespace

std::optional<boost::json::value> parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // repaired below, as a reader of peer text should
  // The error code covers bad JSON; the catch covers what still throws, such as running out of
  // memory while parsing or repairing.
  try {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, {}, opts);
    if (ec) return std::nullopt;
    repairStrings(v);
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::string serialize(const boost::json::value& v) {
  try {
    return boost::json::serialize(v);
  } catch (...) {
    // No JSON value serializes to zero bytes, so an empty result means failure.
    return {};
  }
}

const boost::json::value* Reader::member(const boost::json::object& obj, std::string_view name) {
  // An exact name wins over one that differs in case: for "id", {"ID":1,"id":2} gives 2, while
  // {"ID":1,"Id":2} gives the first, 1.
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (equalFoldASCII(kv.key(), name)) return &kv.value();
  return nullptr;
}

const boost::json::object* Reader::object(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (const auto* o = v->if_object()) return o;
  fail();
  return nullptr;
}

const boost::json::array* Reader::array(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (const auto* a = v->if_array()) return a;
  fail();
  return nullptr;
}

std::string Reader::text(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  fail();
  return {};
}

std::vector<std::string> Reader::textList(const boost::json::value* v) {
  std::vector<std::string> out;
  if (const auto* a = array(v)) {
    // An element that is null or not a string becomes an empty string, so the others keep their
    // positions.
    out.reserve(a->size());
    for (const auto& e : *a)
      out.push_back(text(&e));
  }
  return out;
}

const boost::json::object* Reader::object(const boost::json::object* obj, std::string_view name) {
  return obj ? object(member(*obj, name)) : nullptr;
}
const boost::json::array* Reader::array(const boost::json::object* obj, std::string_view name) {
  return obj ? array(member(*obj, name)) : nullptr;
}
std::string Reader::text(const boost::json::object* obj, std::string_view name) {
  return obj ? text(member(*obj, name)) : std::string();
}
std::vector<std::string> Reader::textList(const boost::json::object* obj, std::string_view name) {
  return obj ? textList(member(*obj, name)) : std::vector<std::string>();
}

}  // namespace ozn::jsonread
