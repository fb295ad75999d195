#pragma once
// The HSD node's JSON-RPC client: the tree root and one name's resource records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ozn/sync/httpclient.h"
#include "cmd/ozn/sync/peertypes.h"
#include "zolt/error.h"

namespace ozn {

struct HsdPeer {
  std::string url;  // used exactly as configured
  std::string key;  // Basic-auth password, user "x"; sent also when empty
};

struct RpcResult {
  std::string result;  // the bytes of "result" as received; "" when absent or undecodable
  zolt::ErrorPtr err;  // hsd.rpc "<method> failed" when no response was obtained
};

// The request body: {"method":M,"params":null} or {"method":M,"params":[P,...]}, where each
// element of params is already JSON text.
std::string hsdRequestBody(std::string_view method,
                           const std::optional<std::vector<std::string>>& params);

// One exchange with the node. Any HTTP status with any body is a success.
RpcResult hsdRPC(HTTPTransport& http, const HsdPeer& peer, std::string_view method,
                 const std::optional<std::vector<std::string>>& params);

// The node's tree root, or "" when the call failed or the answer holds none.
std::string getTreeRoot(HTTPTransport& http, const HsdPeer& peer);

// The record of name from the node's resource, or nullopt when the call failed or no recognised
// entry was found. The record's Name is name.
std::optional<NameRecord> getNameRecords(HTTPTransport& http, const HsdPeer& peer,
                                         std::string_view name);

}  // namespace ozn
