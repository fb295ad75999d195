#pragma once
// One record's entry in the /names listing, written and sized by the JSON writer's rules: the
// one place that knows the entry's shape.

#include <cstdint>
#include <string>

#include "cmd/ozn/cache/record.h"

namespace ozn {

// Appends the record's entry: {"A":[…],"TXT":[…],"name":"<label>.qova"} (keys in byte order,
// empty lists as null).
void appendListed(std::string& out, const Record& rec);

// The length appendListed appends for rec, worked out without writing it: the listed size the
// cache keeps for every record (NameCache's ListedSize).
uint64_t listedSize(const Record& rec);

}  // namespace ozn
