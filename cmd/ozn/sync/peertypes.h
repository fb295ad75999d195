#pragma once
// The values the peers' answers decode into: a name's records (the cache's NameRecord) and the
// chain daemon's aliases. Below both the decoders and the clients that call them.

#include <deque>
#include <string>

#include "cmd/ozn/cache/record.h"

namespace ozn {

struct ChainAlias {
  std::string Name;
  std::string Address;
  std::string Comment;
};

// The alias list, kept in blocks: a long list is never copied while it grows.
using ChainAliasList = std::deque<ChainAlias>;

}  // namespace ozn
