#pragma once
// Name discovery: the chain daemon's alias list and the grammar of alias comments.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/sync/httpclient.h"
#include "cmd/ozn/sync/peertypes.h"

namespace ozn {

// The fixed request body of the alias listing.
inline constexpr std::string_view kAliasRequestBody =
    R"({"jsonrpc":"2.0","id":"0","method":"get_all_alias_details","params":{}})";

// All aliases of the chain daemon at daemonURL + "/json_rpc", in the daemon's order. Every
// failure gives the empty list; only a call without response prints
// "[discover] Chain RPC failed: <error>".
ChainAliasList getChainAliases(HTTPTransport& http, std::string_view daemonURL);

// The comment's key=value fields: ";"-separated, first "=" at offset >= 1 splits, last key wins.
std::map<std::string, std::string> parseAliasComment(std::string_view comment);
// The value parseAliasComment gives key, without building the other fields; nullopt when the
// comment has no such field.
std::optional<std::string> commentField(std::string_view comment, std::string_view key);

// The record listed in the comment's dns field (Name left empty), or nullopt when it lists none.
// The field is held to the bounds of one resource answer of the node (peerdecode.h): past 65,536
// entries or 65,536 texts it lists none.
std::optional<NameRecord> ParseDNSFromComment(std::string_view comment);

// Non-empty segments between separators. The text is walked as UTF-8: each byte that is not part
// of a valid character comes out as U+FFFD.
std::vector<std::string> splitSemicolon(std::string_view input);
std::vector<std::string> splitPipe(std::string_view input);
std::vector<std::string> splitComma(std::string_view input);
// At most maxParts (>= 1) segments cut at ":", empty ones included; the last keeps further ":".
std::vector<std::string> splitColon(std::string_view input, int maxParts);
// Byte offset of the first occurrence of target (a character), or -1.
long indexOf(std::string_view input, char32_t target);

}  // namespace ozn
