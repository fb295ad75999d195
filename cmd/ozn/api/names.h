#pragma once
// One record's entry in the /names listing: the one place that knows its shape, written in
// pieces by the listing, sized for the cache, and written whole where a test wants it.

#include <array>
#include <cstdint>
#include <string>

#include "cmd/ozn/api/pieces.h"
#include "cmd/ozn/cache/record.h"

namespace ozn {

// The entry {"A":[…],"TXT":[…],"name":"<label>.qova"} (keys in the writer's byte order, empty
// lists as null) as parts that borrow rec's texts, with the comma before it unless first.
using ListedParts = std::array<PieceWriter::Part, 7>;
ListedParts listedParts(const Record& rec, bool first);

// The entry's length without a comma, counted without writing it: the listed size the cache
// keeps for every record (NameCache's ListedSize).
uint64_t listedSize(const Record& rec);

// Appends the entry whole (no comma).
void appendListed(std::string& out, const Record& rec);

}  // namespace ozn
