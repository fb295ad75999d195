#pragma once
// A cached record's four lists back as vectors, to compare with what it was made from.

#include <string>

#include "cmd/ozn/cache/record.h"

namespace ozntest {

inline ozn::NameRecord unpackRecord(const ozn::Record& rec) {
  ozn::NameRecord out;
  out.Name = std::string(rec.name());
  out.A = rec.A().strings();
  out.AAAA = rec.AAAA().strings();
  out.TXT = rec.TXT().strings();
  out.NS = rec.NS().strings();
  return out;
}

}  // namespace ozntest
