/*
 * Each decoder parses the whole text before it picks fields out through a Reader, except
 * rpcResult, which cuts the raw member out without building a tree. Only chainAliases asks the
 * Reader whether it failed; the others use what it returned. streamingAgrees gives one text to
 * both sets of decoders and compares their results field by field, so a difference in any of them
 * makes it false.
 */
#pragma once
// The peers' answers read from a whole document tree (the tree reader of json_tree.h), as the
// service read them before it streamed them: the reference the streaming decoders must agree
// with, in tests and in the fuzzer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/json/jsonread.h"
#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/peerdecode.h"
#include "tests/support/json_tree.h"

namespace ozntest::tree {

using ozn::ChainAlias;
using ozn::NameRecord;
using ozntest::jsontree::Reader;
namespace jsonread = ozn::jsonread;
namespace jsontree = ozntest::jsontree;

inline std::optional<std::string> rpcResult(std::string_view body) {
  const auto raw = jsonread::rawMember(body, "result");
  if (!raw) return std::nullopt;
  return std::string(*raw);
}

// Text that does not parse gives "", so a caller cannot tell it from an empty treeroot.
inline std::string treeRoot(std::string_view raw) {
  const auto doc = jsontree::parse(raw);
  if (!doc) return {};
  Reader r;
  return r.text(r.object(&*doc), "treeroot");
}

inline std::optional<NameRecord> nameResource(std::string_view name, std::string_view raw) {
  const auto doc = jsontree::parse(raw);
  if (!doc) return std::nullopt;
  Reader r;
  const boost::json::array* records = r.array(r.object(&*doc), "records");
  if (records == nullptr || records->empty()) return std::nullopt;
  NameRecord rec;
  rec.Name = std::string(name);
  // Set by the entry's type alone, not by what was read from it: a TXT entry with an empty txt
  // list still yields a record, while a list holding only other types yields nullopt.
  bool hasRecords = false;
  for (const auto& item : *records) {
    const boost::json::object* entry = r.object(&item);
    const std::string type = r.text(entry, "type");
    if (type == "NS") {
      rec.NS.push_back(r.text(entry, "ns"));
    } else if (type == "GLUE4") {
      rec.A.push_back(r.text(entry, "address"));
    } else if (type == "GLUE6") {
      rec.AAAA.push_back(r.text(entry, "address"));
    } else if (type == "TXT") {
      for (auto& t : r.textList(entry, "txt"))
        rec.TXT.push_back(std::move(t));
    } else {
      continue;
    }
    hasRecords = true;
  }
  if (!hasRecords) return std::nullopt;
  return rec;
}

inline std::optional<std::vector<ChainAlias>> chainAliases(std::string_view body) {
  const auto doc = jsontree::parse(body);
  if (!doc) return std::nullopt;
  Reader r;
  const boost::json::array* list = r.array(r.object(r.object(&*doc), "result"), "aliases");
  std::vector<ChainAlias> out;
  if (list != nullptr) {
    for (const auto& item : *list) {
      const boost::json::object* a = r.object(&item);
      out.push_back({r.text(a, "alias"), r.text(a, "address"), r.text(a, "comment")});
    }
  }
  // Asked once after the loop, since all lookups share one Reader: a single failure drops the
  // whole list, not just one alias. A null list without a failure gives an empty vector instead.
  if (r.failed()) return std::nullopt;
  return out;
}

// Whether every streaming decoder reads doc as the tree reader does.
inline bool streamingAgrees(std::string_view doc) {
  namespace peerdecode = ozn::peerdecode;
  if (peerdecode::rpcResult(doc) != rpcResult(doc)) return false;
  if (peerdecode::treeRoot(doc) != treeRoot(doc)) return false;
  const auto rec = peerdecode::nameResource("n", doc);
  const auto wantRec = nameResource("n", doc);
  // Once both sides agree on having a value, testing rec alone is enough before both are
  // dereferenced.
  if (rec.has_value() != wantRec.has_value()) return false;
  if (rec && (rec->Name != wantRec->Name || rec->A != wantRec->A || rec->AAAA != wantRec->AAAA ||
              rec->TXT != wantRec->TXT || rec->NS != wantRec->NS))
    return false;
  const auto aliases = peerdecode::chainAliases(doc);
  const auto wantAliases = chainAliases(doc);
  if (aliases.has_value() != wantAliases.has_value()) return false;
  if (!aliases) return true;
  // The loop indexes both lists by the size of one, so the sizes must match first.
  if (aliases->size() != wantAliases->size()) return false;
  for (size_t i = 0; i < aliases->size(); ++i) {
    const ChainAlias& a = (*aliases)[i];
    const ChainAlias& b = (*wantAliases)[i];
    if (a.Name != b.Name || a.Address != b.Address || a.Comment != b.Comment) return false;
  }
  return true;
}

}  // namespace ozntest::tree
