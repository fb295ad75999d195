#pragma once
// The /names body as the JSON writer gives it from the records themselves, the reference the
// listing is checked against.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cmd/ozn/cache/record.h"
#include "cmd/ozn/json/jsonwrite.h"

namespace ozntest {

// Sorted by name (the names are distinct), each object built from its members and the whole
// encoded in one piece. The listing must match it byte for byte, whole and in pieces of any size.
inline std::string namesBodyFromRecords(std::vector<ozn::NameRecord> recs, const std::string& mode,
                                        const std::string& root) {
  using ozn::jsonwrite::Member;
  using ozn::jsonwrite::Value;
  std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<std::string> names;
  std::vector<std::array<Member, 3>> objects;
  std::vector<Value> items;
  names.reserve(recs.size());
  objects.reserve(recs.size());
  for (const auto& r : recs) {
    names.push_back(r.Name + ".qova");
    objects.push_back({{{"name", Value::text(names.back())},
                        {"TXT", Value::list(r.TXT)},
                        {"A", Value::list(r.A)}}});
    items.push_back(Value::object(objects.back()));
  }
  const std::array<Member, 4> members{{{"root", Value::text(root)},
                                       {"names", Value::array(items)},
                                       {"mode", Value::text(mode)},
                                       {"count", Value::count(items.size())}}};
  return ozn::jsonwrite::encodeLine(Value::object(members));
}

}  // namespace ozntest
