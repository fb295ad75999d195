#pragma once
// Streaming decoders of the peers' answers: each reads the JSON text once and builds only the
// values its caller uses, so an answer never costs a document tree. The reading rules are those of
// jsonread.h: member names match exactly first, then without regard to ASCII letter case (the last
// of equal names counts); unexpected members are skipped; absent or null members leave the value
// empty; a member of the wrong type leaves the value empty and marks the decode as failed; bytes
// that are not UTF-8 read as U+FFFD, and so does a \u escape of an unpaired surrogate; containers
// nested deeper than jsonread::kMaxDepth read as null.
//
// What one answer may make the service hold is bounded: an answer past a bound below is an
// undecodable answer, as text that is not JSON is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/sync/peertypes.h"

namespace ozn::peerdecode {

// The texts one name's resource may add to its record: A, AAAA, TXT and NS together. The node
// keeps at most 512 bytes of resource per name, and a DNS message carries fewer than 32,768
// character-strings.
inline constexpr size_t kMaxRecordTexts = 65536;
// Entries of "records" in one resource answer, whatever their type.
inline constexpr size_t kMaxRecordEntries = 65536;
// Aliases in one listing: four times the largest list the scale benchmark syncs.
inline constexpr size_t kMaxAliases = size_t{4} << 20;
// Bytes a decode may store: the texts it keeps and their places (a string apiece in a record, 7
// bytes apiece for an alias in its packed list), at most twice the answer plus a floor for small
// answers. A kept text is never longer than its bytes in the answer (escapes only shrink) unless
// stray bytes were repaired (each kept as three), and an alias's place is at most 4 bytes more
// than the 3 its answer spends on it at least ({} and a comma): so any listing within the count
// below keeps less than its answer plus 16 MiB, and only repaired text can pass the rule.
inline constexpr size_t kKeptFloor = size_t{16} << 20;
inline constexpr size_t keptBudget(size_t answerBytes) {
  return 2 * answerBytes + kKeptFloor;
}

// One member of a document's top-level object. nullopt when the document is undecodable; failed
// when the document is neither an object nor null, or the member (or one of the list's
// elements) has the wrong type.
struct MemberText {
  std::string value;
  bool failed = false;
};
std::optional<MemberText> memberText(std::string_view doc, std::string_view name);
struct MemberTexts {
  std::vector<std::string> values;
  bool failed = false;
};
std::optional<MemberTexts> memberTextList(std::string_view doc, std::string_view name);

// The exact bytes of the value of the top-level "result" member; nullopt when the body is not
// one JSON object (within the bounds) or has no such member. A null result gives "null".
std::optional<std::string> rpcResult(std::string_view body);

// The text of the "treeroot" member of a result object; "" when absent, of the wrong type, or
// undecodable.
std::string treeRoot(std::string_view rawResult);

// The record of a name-resource result (Name set to name): the entries of "records" in order,
// "NS" adding its "ns", "GLUE4" and "GLUE6" their "address", "TXT" every text of its "txt".
// nullopt when the result is undecodable, has no non-empty "records" array, or no entry of those
// four types.
std::optional<NameRecord> nameResource(std::string_view name, std::string_view rawResult);

// The aliases of a listing answer ({"result":{"aliases":[{...},...]}}) in order, kept in blocks
// so a long list is never copied while it grows. nullopt when the body is undecodable or any
// member of that shape has the wrong type; absent or null "result" or "aliases" give an empty
// list.
std::optional<ChainAliasList> chainAliases(std::string_view body);

}  // namespace ozn::peerdecode
