// Peer answers are untrusted text: every decoder must take any bytes without failing hard.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "cmd/ozn/json/jsonread.h"
#include "cmd/ozn/sync/discovery.h"
#include "cmd/ozn/sync/hsd.h"
#include "cmd/ozn/sync/peerdecode.h"
#include "tests/support/json_tree.h"
#include "tests/support/tree_decoders.h"

namespace {

// The reader's own check of the JSON grammar agrees with Boost's: what Boost takes, the reader
// takes; what the reader takes and Boost refuses is nesting, a huge exponent or a lone
// surrogate escape.
void checkGrammar(std::string_view body) {
  boost::json::parse_options opts;
  opts.max_depth = ozn::jsonread::kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  try {
    (void)boost::json::parse(body, ec, {}, opts);
  } catch (...) {
    return;  // out of memory
  }
  const bool ours = ozntest::jsontree::parse(body).has_value();
  if (!ec && !ours) __builtin_trap();
  if (ec && ours && ec != boost::json::error::too_deep &&
      ec != boost::json::error::exponent_overflow && body.find("\\u") == std::string_view::npos)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // As a whole answer body of either peer.
  (void)ozn::peerdecode::chainAliases(body);
  checkGrammar(body);
  const std::string raw = ozn::peerdecode::rpcResult(body).value_or("");
  // A raw result is a JSON value in its own right.
  if (!raw.empty() && !ozntest::jsontree::parse(raw)) __builtin_trap();
  (void)ozn::peerdecode::treeRoot(raw);
  if (const auto rec = ozn::peerdecode::nameResource("name", raw)) {
    if (rec->Name != "name") __builtin_trap();
  }
  // And as a raw result handed straight to the typed decoders.
  (void)ozn::peerdecode::treeRoot(body);
  (void)ozn::peerdecode::nameResource("name", body);
  // The streaming decoders read every body as the tree reader does.
  if (!ozntest::tree::streamingAgrees(body)) __builtin_trap();
  if (!raw.empty() && !ozntest::tree::streamingAgrees(raw)) __builtin_trap();
  return 0;
}
