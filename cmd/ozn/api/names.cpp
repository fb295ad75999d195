#include "cmd/ozn/api/names.h"

#include <string_view>

#include "cmd/ozn/json/jsonwrite.h"
#include "cmd/ozn/zone/name.h"

namespace ozn {

namespace {

// The entry's fixed bytes, in the writer's key order (ascending bytes): A, TXT, name.
constexpr std::string_view kOpen = "{\"A\":";
constexpr std::string_view kTXT = ",\"TXT\":";
constexpr std::string_view kName = ",\"name\":";

}  // namespace

void appendListed(std::string& out, const Record& rec) {
  out += kOpen;
  jsonwrite::appendList(out, jsonwrite::TextRange(rec.A()));
  out += kTXT;
  jsonwrite::appendList(out, jsonwrite::TextRange(rec.TXT()));
  out += kName;
  thread_local std::string name;
  name.assign(rec.name());
  name += kZoneSuffix;
  jsonwrite::appendString(out, name);
  out.push_back('}');
}

uint64_t listedSize(const Record& rec) {
  // The label and the suffix are written as one string, and the suffix needs no escape.
  return kOpen.size() + jsonwrite::listSize(jsonwrite::TextRange(rec.A())) + kTXT.size() +
         jsonwrite::listSize(jsonwrite::TextRange(rec.TXT())) + kName.size() +
         jsonwrite::stringSize(rec.name()) + kZoneSuffix.size() + 1;
}

}  // namespace ozn
