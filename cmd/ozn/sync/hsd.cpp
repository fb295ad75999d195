/*
 * Builds JSON-RPC requests for the HSD node, posts them and passes the replies to peerdecode.
 * getTreeRoot and getNameRecords both go through hsdRPC, and turn a call without a response into
 * an empty string or nullopt, so their callers see no error text.
 */
#include "cmd/ozn/sync/hsd.h"

#include "cmd/ozn/json/jsonwrite.h"
#include "cmd/ozn/sync/peerdecode.h"
#include "zolt/string.h"

namespace ozn {

std::string hsdRequestBody(std::string_view method,
                           const std::optional<std::vector<std::string>>& params) {
  std::string body = "{\"method\":";
  jsonwrite::appendString(body, method);
  body += ",\"params\":";
  // No params at all is written as null, while an empty vector gives [].
  if (!params) {
    body += "null";
  } else {
    body += '[';
    for (size_t i = 0; i < params->size(); ++i) {
      if (i > 0) body += ',';
      // Each element goes in verbatim, so it must already be valid JSON; getNameRecords quotes the
      // name for this reason.
      body += (*params)[i];
    }
    body += ']';
  }
  body += '}';
  return body;
}

RpcResult hsdRPC(HTTPTransport& http, const HsdPeer& peer, std::string_view method,
                 const std::optional<std::vector<std::string>>& params) {
  HTTPPost post;
  post.url = peer.url;
  post.body = hsdRequestBody(method, params);
  post.basicPassword = peer.key;
  HTTPResult res = http.post(post);
  if (!res.response) {
    return {{},
            zolt::E("hsd.rpc", zolt::Sprintf("%s failed", std::string(method).c_str()),
                    res.err ? res.err : zolt::TextError("no response"))};
  }
  // The bytes as received: decoding them again must not depend on writing them out anew.
  auto raw = peerdecode::rpcResult(res.response->body);
  // A body that rpcResult cannot decode gives an empty result with a null err, so err alone does
  // not prove there is a result.
  return {raw ? std::move(*raw) : std::string(), nullptr};
}

std::string getTreeRoot(HTTPTransport& http, const HsdPeer& peer) {
  const RpcResult res = hsdRPC(http, peer, "getblockchaininfo", std::nullopt);
  if (res.err) return {};
  return peerdecode::treeRoot(res.result);
}

std::optional<NameRecord> getNameRecords(HTTPTransport& http, const HsdPeer& peer,
                                         std::string_view name) {
  std::string param;
  jsonwrite::appendString(param, name);
  const RpcResult res = hsdRPC(http, peer, "getnameresource", std::vector<std::string>{param});
  if (res.err) return std::nullopt;
  return peerdecode::nameResource(name, res.result);
}

}  // namespace ozn
