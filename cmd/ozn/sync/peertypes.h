#pragma once
// The values the peers' answers decode into: a name's records (the cache's NameRecord) and the
// chain daemon's aliases. Below both the decoders and the clients that call them.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/cache/record.h"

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

}  // namespace ozn
