#pragma once
// Name discovery: the chain daemon's alias list and the grammar of alias comments.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/sync/httpclient.h"

namespace ozn {

struct ChainAlias {
  std::string Name;
  std::string Address;
  std::string Comment;
};

// One alias of a ChainAliasList, as views into the list (valid while it lives); it turns into
// a ChainAlias of its own where one is asked for.
struct ChainAliasView {
  std::string_view Name;
  std::string_view Address;
  std::string_view Comment;
  operator ChainAlias() const {  // NOLINT: a copy wherever a ChainAlias is wanted
    return {std::string(Name), std::string(Address), std::string(Comment)};
  }
};

// The alias list, packed: each alias's three texts one after another, each after its length
// (LEB128), in one block of bytes, and where each alias starts in it. An alias costs its texts
// and 7 bytes (more only for texts of 128 bytes and longer), so a listing of short aliases is
// kept in about the size of its answer; with room reserved for the answer, nothing is copied
// as it grows.
class ChainAliasList {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ChainAliasView;
    using difference_type = std::ptrdiff_t;
    using pointer = const ChainAliasView*;
    using reference = ChainAliasView;
    iterator() = default;
    iterator(const ChainAliasList* list, size_t i) : list_(list), i_(i) {}
    ChainAliasView operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const ChainAliasList* list_ = nullptr;
    size_t i_ = 0;
  };

  size_t size() const noexcept { return starts_.size(); }
  bool empty() const noexcept { return starts_.empty(); }
  ChainAliasView operator[](size_t i) const noexcept;
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // Room for bytes of packed aliases and count of them (memory that stays untouched, and so
  // costs nothing resident, until they come).
  void reserve(size_t bytes, size_t count);
  void push_back(const ChainAliasView& alias);
  // The bytes push_back takes for an alias with texts of these lengths, its place included.
  static size_t cost(size_t name, size_t address, size_t comment) noexcept;

 private:
  std::string bytes_;
  std::vector<uint32_t> starts_;  // the packed bytes stay below 4 GiB (the answer cap bounds them)
};

// The fixed request body of the alias listing.
inline constexpr std::string_view kAliasRequestBody =
    R"({"jsonrpc":"2.0","id":"0","method":"get_all_alias_details","params":{}})";

// All aliases of the chain daemon at daemonURL + "/json_rpc", in the daemon's order. Every
// failure gives the empty list; only a call without response prints
// "[discover] Chain RPC failed: <error>".
ChainAliasList getChainAliases(HTTPTransport& http, std::string_view daemonURL);

// The alias list of an answer body; nullopt when the body is not JSON or any member of the
// expected shape has the wrong type. Absent or null "result"/"aliases" give an empty list.
std::optional<ChainAliasList> decodeChainAliases(std::string_view body);

// The comment's key=value fields: ";"-separated, first "=" at offset >= 1 splits, last key wins.
std::map<std::string, std::string> parseAliasComment(std::string_view comment);
// The value parseAliasComment gives key, without building the other fields; nullopt when the
// comment has no such field.
std::optional<std::string> commentField(std::string_view comment, std::string_view key);

// The record listed in the comment's dns field (Name left empty), or nullopt when it lists none.
// The field is held to the bounds of one resource answer of the node (peerdecode.h): past 65,536
// entries or 65,536 texts it lists none.
std::optional<NameRecord> ParseDNSFromComment(std::string_view comment);

// Non-empty segments between separators. The text is walked as UTF-8: each byte that is not part
// of a valid character comes out as U+FFFD.
std::vector<std::string> splitSemicolon(std::string_view input);
std::vector<std::string> splitPipe(std::string_view input);
std::vector<std::string> splitComma(std::string_view input);
// At most maxParts (>= 1) segments cut at ":", empty ones included; the last keeps further ":".
std::vector<std::string> splitColon(std::string_view input, int maxParts);
// Byte offset of the first occurrence of target (a character), or -1.
long indexOf(std::string_view input, char32_t target);

}  // namespace ozn
