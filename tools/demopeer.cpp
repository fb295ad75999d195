// A stand-in for both peers on one loopback port, for demos and benchmarks: the chain daemon's
// alias list at /json_rpc and the HSD node's tree root and name records at every other path.
//
//   ozn-demopeer [--port P] [--data FILE] [--generate N] [--rotate]
//
// --data serves the names of a JSON file (tools/demo-names.json); --generate serves N synthetic
// names (one A, one AAAA, one 20-byte TXT each), each also listed as an alias with an empty
// comment so that a sync pass loads all of them, for load tests. --rotate alternates between two
// versions of the data from one sync pass to the next (tree root and one extra TXT entry per
// name), so that every pass replaces every record while the data as a whole stays the same size.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <boost/json/src.hpp>  // header-only Boost.JSON, compiled once here
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/fakepeer.h"

namespace {

struct Data {
  std::string treeroot;
  std::string aliasesBody;                                 // whole chain answer
  std::unordered_map<std::string, std::string> resources;  // name -> JSON of its "result"
};

std::string envelope(std::string_view result) {
  std::string out = "{\"result\":";
  out += result;
  out += ",\"error\":null,\"id\":null}";
  return out;
}

std::string chainBody(const boost::json::value& aliases) {
  boost::json::object result;
  result["aliases"] = aliases;
  result["status"] = "OK";
  boost::json::object top;
  top["id"] = "0";
  top["jsonrpc"] = "2.0";
  top["result"] = std::move(result);
  return boost::json::serialize(top);
}

bool loadFile(const std::string& path, Data& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  boost::system::error_code ec;
  auto doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return false;
  const auto& obj = doc.as_object();
  if (auto* t = obj.if_contains("treeroot"); t && t->is_string()) {
    data.treeroot = std::string(t->as_string());
  }
  if (auto* a = obj.if_contains("aliases")) {
    data.aliasesBody = chainBody(*a);
  } else {
    data.aliasesBody = chainBody(boost::json::array());
  }
  if (auto* r = obj.if_contains("records"); r && r->is_object()) {
    for (const auto& [name, res] : r->as_object()) {
      data.resources.emplace(std::string(name), boost::json::serialize(res));
    }
  }
  return true;
}

void generate(long count, Data& data) {
  data.treeroot = std::string(64, 'a');
  // Built as text: a million aliases as a JSON DOM would cost far more memory than the body.
  std::string aliases = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":{\"aliases\":[";
  aliases.reserve(aliases.size() + static_cast<size_t>(count) * 48 + 32);
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "name%07ld", i);  // 11 characters
    if (i > 0) aliases += ',';
    aliases += "{\"address\":\"\",\"alias\":\"";
    aliases += name;
    aliases += "\",\"comment\":\"\"}";
    const unsigned a = static_cast<unsigned>(i);
    char body[512];
    std::snprintf(
        body, sizeof body,
        "{\"records\":[{\"type\":\"GLUE4\",\"ns\":\"ns1.%s.\",\"address\":\"10.%u.%u.%u\"},"
        "{\"type\":\"GLUE6\",\"ns\":\"ns1.%s.\",\"address\":\"2001:db8::%x:%x\"},"
        "{\"type\":\"TXT\",\"txt\":[\"v=bench %012ld\"]}]}",
        name, (a >> 16) & 255, (a >> 8) & 255, a & 255, name, (a >> 16) & 0xffff, a & 0xffff, i);
    data.resources.emplace(name, body);
  }
  aliases += "],\"status\":\"OK\"}}";
  data.aliasesBody = std::move(aliases);
}

// The resource of one name in the alternate version of the data: one more TXT record in front.
std::string rotatedResource(const std::string& result) {
  const std::string_view key = "\"records\":[";
  const size_t at = result.find(key);
  if (at == std::string::npos) return result;
  const size_t after = at + key.size();
  const bool empty = after < result.size() && result[after] == ']';
  std::string out = result.substr(0, after);
  out += "{\"type\":\"TXT\",\"txt\":[\"rotated\"]}";
  if (!empty) out += ',';
  out += result.substr(after);
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: ozn-demopeer [--port P] [--data FILE] [--generate N] [--rotate]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string dataFile;
  long count = -1;
  bool rotate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rotate") {
      rotate = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--data") {
      dataFile = argv[++i];
    } else if (arg == "--generate") {
      count = std::atol(argv[++i]);
    } else {
      return usage();
    }
  }
  auto data = std::make_shared<Data>();
  if (count >= 0) {
    generate(count, *data);
  } else if (dataFile.empty() || !loadFile(dataFile, *data)) {
    std::fprintf(stderr, "ozn-demopeer: cannot read names from \"%s\"\n", dataFile.c_str());
    return 1;
  }
  const std::string rootBody =
      envelope("{\"chain\":\"demo\",\"blocks\":1,\"treeroot\":\"" + data->treeroot + "\"}");
  const std::string nullBody = envelope("null");
  const std::string rotatedRootBody =
      envelope("{\"chain\":\"demo\",\"blocks\":2,\"treeroot\":\"" + data->treeroot + "-b\"}");
  // One pass starts with one tree-root call; odd passes serve the alternate version.
  auto passes = std::make_shared<std::atomic<long>>(0);

  ozn::fakepeer::FakePeer peer(port);
  if (!peer.ok()) {
    std::fprintf(stderr, "ozn-demopeer: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  peer.setRecording(false);  // it may serve millions of requests
  peer.setHandler([data, rootBody, nullBody, rotate, rotatedRootBody,
                   passes](const ozn::fakepeer::Request& req) {
    ozn::fakepeer::Reply reply;
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (path == "/json_rpc") {
      reply.body = data->aliasesBody;
      return reply;
    }
    const std::string method = ozn::fakepeer::rpcMethod(req.body);
    const bool alternate = rotate && passes->load() % 2 == 1;
    if (method == "getblockchaininfo") {
      const bool next = rotate && (passes->fetch_add(1) + 1) % 2 == 1;
      reply.body = next ? rotatedRootBody : rootBody;
    } else if (method == "getnameresource") {
      auto it = data->resources.find(ozn::fakepeer::rpcFirstParam(req.body));
      reply.body = it == data->resources.end() ? nullBody
                   : alternate                 ? envelope(rotatedResource(it->second))
                                               : envelope(it->second);
    } else {
      reply.body = envelope("null");
    }
    return reply;
  });
  std::printf("demo peer listening on 127.0.0.1:%d (%zu names)\n", peer.port(),
              data->resources.size());
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);  // the peer's destructor closes every connection
  return 0;
}
