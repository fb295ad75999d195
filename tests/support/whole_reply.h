#pragma once
// A /names reply with its body made at once, as the service would stream it.

#include <string>

#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/http/reply.h"

namespace ozntest {

// The /names reply with the whole body made at once from its stream.
inline ozn::Reply namesReplyWhole(const ozn::NameCache& cache, const std::string& mode) {
  ozn::Reply r = ozn::namesHandler(cache, mode);
  r.body = ozn::takeBody(r);
  return r;
}

}  // namespace ozntest
