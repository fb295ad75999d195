/*
 * Builds JSON-RPC requests for an hsd peer, posts them through the caller's HttpTransport and
 * decodes the replies. getTreeRoot and getNameRecords each go through hsdRPC, which returns the
 * raw JSON text of the reply's result member, and pass that text to their own decoder. Nothing is
 * kept between calls. Transport failures and undecodable replies both reach their callers as an
 * empty string or nullopt, without the reason.
 */
#include "cmd/ozn/hsd.h"

#include "cmd/ozn/jsonread.h"
#include "cmd/ozn/jsonwrite.h"
#include "zolt/string.h"

namespace ozn {

using jsonread::Reader;

std::string hsdRequestBody(std::string_view method,
                           const std::optional<std::vector<std::string>>& params) {
  std::string body = "{\"method\":";
  json::appendString(body, method);
  body += ",\"params\":";
  if (!params) {
    body += "null";
  } else {
    body += '[';
    for (size_t i = 0; i < params->size(); ++i) {
      if (i > 0) body += ',';
      // Each element is spliced in as it stands, so it must already be valid JSON: a string
      // parameter needs its quotes and escapes, as getNameRecords gives it.
      body += (*params)[i];
    }
    body += ']';
  }
  body += '}';
  return body;
}

std::string decodeRPCResult(std::string_view body) {
  // The bytes as received: decoding them again must not depend on writing them out anew.
  const auto raw = jsonread::rawMember(body, "result");
  return raw ? std::string(*raw) : std::string();
}

std::string decodeTreeRoot(std::string_view rawResult) {
  const auto doc = jsonread::parse(rawResult);
  if (!doc) return {};
  Reader r;
  return r.text(r.object(&*doc), "treeroot");
}

std::optional<NameRecord> decodeNameResource(std::string_view name, std::string_view rawResult) {
  const auto doc = jsonread::parse(rawResult);
  if (!doc) return std::nullopt;
  Reader r;  // wrong types only empty the member concerned
  const boost::json::array* records = r.array(r.object(&*doc), "records");
  if (records == nullptr || records->empty()) return std::nullopt;

  NameRecord rec;
  rec.Name = std::string(name);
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
      // Skips the flag below, so a name whose entries are all of other types yields nullopt, not
      // an empty record. A TXT entry sets the flag even when its list adds nothing.
      continue;
    }
    hasRecords = true;
  }
  if (!hasRecords) return std::nullopt;
  return rec;
}

RpcResult hsdRPC(HttpTransport& http, const HsdPeer& peer, std::string_view method,
                 const std::optional<std::vector<std::string>>& params) {
  HttpPost post;
  post.url = peer.url;
  post.body = hsdRequestBody(method, params);
  post.basicPassword = peer.key;
  HttpResult res = http.post(post);
  if (!res.response) {
    return {{},
            zolt::E("hsd.rpc", zolt::Sprintf("%s failed", std::string(method).c_str()),
                    res.err ? res.err : zolt::TextError("no response"))};
  }
  // A null error means only that a response arrived: a body without a result member gives an empty
  // result here, left for the decoders to reject.
  return {decodeRPCResult(res.response->body), nullptr};
}

std::string getTreeRoot(HttpTransport& http, const HsdPeer& peer) {
  const RpcResult res = hsdRPC(http, peer, "getblockchaininfo", std::nullopt);
  if (res.err) return {};
  return decodeTreeRoot(res.result);
}

std::optional<NameRecord> getNameRecords(HttpTransport& http, const HsdPeer& peer,
                                         std::string_view name) {
  std::string param;
  // Quotes and escapes the name, since hsdRequestBody copies parameters verbatim: abc becomes
  // "abc", and the request carries ["abc"].
  json::appendString(param, name);
  const RpcResult res = hsdRPC(http, peer, "getnameresource", std::vector<std::string>{param});
  if (res.err) return std::nullopt;
  return decodeNameResource(name, res.result);
}

}  // namespace ozn
