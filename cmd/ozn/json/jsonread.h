#pragma once
// Reading peer JSON: bounded parsing and member lookup with the service's matching rules.
// Member names match exactly first, then without regard to ASCII letter case; unexpected members
// are ignored; absent or null members leave the value empty; a member of the wrong type leaves
// the value empty and marks the decode as failed, which each caller handles as it needs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "zolt/string.h"

namespace ozn::jsonread {

// Containers nested deeper than this read as null. No answer the service reads nests nearly as
// deep, so deeper nesting costs nothing that is read, while the parser's recursion stays bounded.
inline constexpr unsigned kMaxDepth = 64;

// The parsed document, or nullopt for text that is not one complete JSON value, checked to its
// deepest level. A \u escape that is half of a UTF-16 surrogate pair without the other half reads
// as U+FFFD, as invalid UTF-8 does. Never throws.
std::optional<boost::json::value> parse(std::string_view text);

// Checks, without recursion, that text is exactly one JSON value, to its deepest level. On
// success prepared holds the copy that a parser bounded to kMaxDepth should read instead (a lone
// surrogate escape as \ufffd, a container deeper than kMaxDepth as null, an exponent beyond any
// double as the value it stands for), or stays empty when text itself will do.
bool prepare(std::string_view text, std::string& prepared);

// The bytes of the member of text's top-level object that Reader::member would pick (for a
// repeated name, its last value), exactly as received: a view into text. nullopt when text is
// not one JSON value that is an object, or has no such member.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name);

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

}  // namespace ozn::jsonread
