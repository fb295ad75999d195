/*
 * Lays out one record's listing entry as parts that borrow the record's texts, which PieceWriter
 * then counts or writes, so that the size and the bytes come from one description.
 */
#include "cmd/ozn/api/names.h"

#include <span>
#include <string_view>

#include "cmd/ozn/zone/name.h"

namespace ozn {

namespace {

// The name's closing quote comes after the suffix, which needs no escape.
constexpr std::string_view kSuffixAndClose = ".qova\"}";
static_assert(kSuffixAndClose.substr(0, 5) == kZoneSuffix);

}  // namespace

ListedParts listedParts(const Record& rec, bool first) {
  using Part = PieceWriter::Part;
  return {Part::literal(first ? "{\"A\":" : ",{\"A\":"),
          Part::texts(rec.A()),
          Part::literal(",\"TXT\":"),
          Part::texts(rec.TXT()),
          Part::literal(",\"name\":\""),
          Part::escaped(rec.name()),
          Part::literal(kSuffixAndClose)};
}

uint64_t listedSize(const Record& rec) {
  return PieceWriter::length(listedParts(rec, true));
}

void appendListed(std::string& out, const Record& rec) {
  const ListedParts parts = listedParts(rec, true);
  const size_t at = out.size();
  // The exact length is counted first, so a single write into the grown string takes all the
  // parts.
  out.resize(at + listedSize(rec));
  PieceWriter w;
  w.start(parts);
  out.resize(at + w.write(std::span<char>(out.data() + at, out.size() - at)));
}

}  // namespace ozn
