// Sync passes replace the records of many names again and again while DNS over UDP and TCP,
// reverse scans and the HTTP API read them. Meant to run under ThreadSanitizer; bounded by a
// number of passes. Every record is built so that its lists can be checked against each other:
// all A and TXT entries of one record name the same generation, so a record mixed from two
// stores would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"
#include "cmd/ozn/sync/sync.h"
#include "tests/support/canned_transport.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/live_http.h"
#include "tests/support/served_cache.h"
#include "tools/fakepeer.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using ozntest::Bytes;

constexpr int kNames = 40;
constexpr int kPasses = 200;
const std::string kMode = "stress";

// The DNS serving threads live for the process, so the cache they read does too.
ozntest::ServedCache& shared() {
  static ozntest::ServedCache& s = []() -> ozntest::ServedCache& {
    zolt::SetPrintlnSink([](std::string_view) {});  // before any thread that prints
    return ozntest::serveForever([](NameCache&) {}, {}, ozn::listedSize);
  }();
  return s;
}

// The generation octet written into every A entry of generation gen.
int octet(long gen) {
  return static_cast<int>(gen % 200) + 1;
}

// Both peers, for a canned transport: every pass (one tree-root call) is a new generation; the
// records of the fixed names change with it and one new name per pass is listed, so the count
// grows. Only the one sync thread asks, so the generation needs no lock.
struct GenerationPeers {
  long gen = 0;

  HTTPResult answer(const HTTPPost& request) {
    HTTPResult r;
    r.response = HTTPResponse{200, {}};
    std::string& body = r.response->body;
    if (request.url.ends_with("/json_rpc")) {
      body = R"({"result":{"aliases":[)";
      for (int i = 0; i < kNames; ++i)
        body += (i ? "," : "") + std::string(R"({"alias":"n)") + std::to_string(i) + "\"}";
      for (long g = 1; g <= gen; ++g)
        body += R"(,{"alias":"extra)" + std::to_string(g) + "\"}";
      body += "]}}";
      return r;
    }
    const std::string method = fakepeer::rpcMethod(request.body);
    if (method == "getblockchaininfo") {
      ++gen;
      body = R"({"result":{"treeroot":"root)" + std::to_string(gen) + "\"}}";
      return r;
    }
    const std::string o = std::to_string(octet(gen));
    const std::string g = std::to_string(gen);
    body = R"({"result":{"records":[)";
    for (int k = 1; k <= 3; ++k)
      body += R"({"type":"GLUE4","ns":"ns.x.","address":"10.)" + o + "." + o + "." +
              std::to_string(k) + "\"},";
    body += R"({"type":"TXT","txt":["gen=)" + g + R"( a","gen=)" + g + R"( b","gen=)" + g +
            R"( c"]}]}})";
    return r;
  }
};

// The generation a TXT entry "gen=G x" names, or -1.
long txtGeneration(std::string_view t) {
  if (!zolt::HasPrefix(t, "gen=")) return -1;
  t.remove_prefix(4);
  long g = -1;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), g);
  if (ec != std::errc() || std::string_view(end, t.data() + t.size()).size() != 2) return -1;
  return g;
}

// The middle octets of "10.o.o.k", or -1 when they differ or the text has another form.
int aOctet(std::string_view a) {
  const auto parts = zolt::Split(std::string(a), ".");
  if (parts.size() != 4 || parts[0] != "10" || parts[1] != parts[2]) return -1;
  return std::atoi(parts[1].c_str());
}

// True when A and TXT (as texts) form one record of one generation.
bool consistent(const std::vector<std::string>& a, const std::vector<std::string>& txt) {
  if (a.size() != 3 || txt.size() != 3) return false;
  const long g = txtGeneration(txt[0]);
  if (g < 0) return false;
  for (size_t k = 0; k < 3; ++k) {
    if (txtGeneration(txt[k]) != g || aOctet(a[k]) != octet(g)) return false;
    if (a[k].back() != static_cast<char>('1' + k)) return false;
  }
  return true;
}

std::vector<std::string> strings(const boost::json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

struct Tally {
  std::atomic<long> ok{0};
  std::atomic<long> bad{0};
  std::mutex mu;
  std::vector<std::string> firstBad;
  void fail(std::string why) {
    ++bad;
    std::lock_guard<std::mutex> lock(mu);
    if (firstBad.size() < 5) firstBad.push_back(std::move(why));
  }
};

std::string rr0(const ozntest::Parsed& p) {
  return p.answer.empty() ? "" : p.answer[0].text;
}

// Checks one DNS reply for a fixed name's A or TXT question.
void checkDNS(const std::optional<Bytes>& raw, uint16_t type, Tally& t) {
  if (!raw) return t.fail("no DNS reply");
  const auto p = ozntest::parseReply(*raw);
  if (!p.ok) return t.fail("DNS reply does not parse");
  if (p.rcode() != 0 && !(type == 12 && p.rcode() == 3))
    return t.fail("DNS rcode " + std::to_string(p.rcode()));
  if (type == 1) {
    if (p.answer.size() != 3) return t.fail("A count " + std::to_string(p.answer.size()));
    std::vector<int> octets;
    for (const auto& rr : p.answer) {
      const std::string addr = rr.text.substr(rr.text.rfind(' ') + 1);
      octets.push_back(aOctet(addr));
    }
    if (octets[0] < 0 ||
        !std::all_of(octets.begin(), octets.end(), [&](int o) { return o == octets[0]; }))
      return t.fail("A mixed: " + rr0(p));
  } else if (type == 16) {
    if (p.answer.size() != 1) return t.fail("TXT count");
    // "owner TXT 300 "gen=G a" "gen=G b" "gen=G c""
    const std::string& text = p.answer[0].text;
    const auto q = text.find('"');
    const auto parts = zolt::Split(text.substr(q), "\" \"");
    if (parts.size() != 3) return t.fail("TXT strings: " + text);
    long g = -1;
    for (std::string s : parts) {
      s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
      const long gs = txtGeneration(s);
      if (gs < 0 || (g >= 0 && gs != g)) return t.fail("TXT mixed: " + text);
      g = gs;
    }
  } else if (type == 12) {
    // A reverse scan: the names holding the address now, each at most once per A entry.
    for (const auto& rr : p.answer)
      if (rr.type != 12) return t.fail("PTR answer type");
  }
  ++t.ok;
}

// Checks a /names body: every object consistent, count never below the last one seen.
void checkNames(const std::string& body, size_t& lastCount, Tally& t) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return t.fail("names: not JSON");
  const auto& o = doc.as_object();
  const auto* count = o.if_contains("count");
  const auto* names = o.if_contains("names");
  if (!count || !count->is_int64() || !names || !names->is_array()) return t.fail("names: shape");
  const auto n = static_cast<size_t>(count->as_int64());
  if (n != names->as_array().size()) return t.fail("names: count differs from list");
  if (n < lastCount) return t.fail("names: count fell");
  lastCount = n;
  for (const auto& e : names->as_array()) {
    const auto& rec = e.as_object();
    if (!consistent(strings(rec.if_contains("A")), strings(rec.if_contains("TXT"))))
      return t.fail("names: torn record " + boost::json::serialize(e));
  }
  ++t.ok;
}

void checkResolve(const std::string& body, Tally& t) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return t.fail("resolve: not JSON");
  const auto& o = doc.as_object();
  if (!consistent(strings(o.if_contains("A")), strings(o.if_contains("TXT"))))
    return t.fail("resolve: torn record " + body);
  ++t.ok;
}

// One GET over a fresh connection to the live HTTP server; the body, or "" on failure.
std::string httpGet(uint16_t port, const std::string& target) {
  const std::string all = ozntest::httpExchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto at = all.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : all.substr(at + 4);
}

TEST(CacheStress, ReadersNeverSeeATornRecordWhilePassesReplaceThem) {
  ozntest::ServedCache& s = shared();
  ASSERT_EQ(s.err, nullptr);
  const ozntest::LiveHTTPServer http(s.cache, kMode);
  ASSERT_TRUE(http.ok()) << http.error();

  auto peers = std::make_shared<GenerationPeers>();
  auto canned = std::make_shared<ozntest::CannedTransport>(
      [peers](const HTTPPost& p) { return peers->answer(p); });
  canned->setRecording(false);  // tens of thousands of requests nobody reads
  const Settings settings = ozntest::cannedPeerSettings();  // the syncer keeps a reference
  Syncer syncer(settings, s.cache, canned);
  syncer.syncCache();  // the first fill, before any reader, as at start-up

  std::atomic<bool> done{false};
  Tally udpT, tcpT, namesT, resolveT, serverT;
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    ozntest::UDPClient udp;
    for (uint16_t i = 0; !done; ++i) {
      const std::string name = "n" + std::to_string(i % kNames) + ".qova.";
      const uint16_t type = i % 3 == 0 ? 1 : i % 3 == 1 ? 16 : 12;
      const Bytes q = type == 12 ? ozntest::query("1.7.7.10.in-addr.arpa.", 12, 1, i)
                                 : ozntest::query(name, type, 1, i);
      if (!udp.send(s.port, q)) {
        udpT.fail("send");
        continue;
      }
      checkDNS(udp.receive(), type, udpT);
    }
  });
  readers.emplace_back([&] {
    uint16_t i = 0;
    while (!done) {
      ozntest::TCPClient tcp(s.port);
      if (!tcp.connected()) {
        tcpT.fail("connect");
        break;
      }
      // Fewer than the 128 messages a connection may carry.
      for (int k = 0; k < 100 && !done; ++k, ++i) {
        const uint16_t type = i % 2 == 0 ? 1 : 16;
        if (!tcp.send(ozntest::query("n" + std::to_string(i % kNames) + ".qova.", type, 1, i))) {
          tcpT.fail("send");
          break;
        }
        checkDNS(tcp.receive(), type, tcpT);
      }
    }
  });
  readers.emplace_back([&] {
    size_t last = 0;
    while (!done) {
      Reply names = route("/names", s.cache, kMode);
      checkNames(takeBody(names), last, namesT);
    }
  });
  readers.emplace_back([&] {
    for (int i = 0; !done; ++i)
      checkResolve(route("/resolve?name=n" + std::to_string(i % kNames), s.cache, kMode).body,
                   resolveT);
  });
  readers.emplace_back([&] {
    size_t last = 0;
    for (int i = 0; !done; ++i) {
      if (i % 2 == 0)
        checkNames(httpGet(http.port(), "/names"), last, serverT);
      else
        checkResolve(httpGet(http.port(), "/resolve?name=n" + std::to_string(i % kNames)), serverT);
    }
  });
  struct JoinReaders {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~JoinReaders() {
      done = true;
      for (auto& t : threads)
        t.join();
    }
  } joinReaders{done, readers};

  for (int pass = 1; pass < kPasses; ++pass)
    syncer.syncCache();
  done = true;
  for (auto& t : readers)
    t.join();
  readers.clear();

  const std::vector<std::pair<const char*, Tally*>> tallies = {{"udp", &udpT},
                                                               {"tcp", &tcpT},
                                                               {"names", &namesT},
                                                               {"resolve", &resolveT},
                                                               {"server", &serverT}};
  for (const auto& [what, t] : tallies) {
    SCOPED_TRACE(what);
    RecordProperty(std::string(what) + "_checked", std::to_string(t->ok.load()));
    EXPECT_EQ(t->bad.load(), 0) << (t->firstBad.empty() ? "" : t->firstBad.front());
    EXPECT_GT(t->ok.load(), 0);
  }
  auto hold = s.cache.read();
  EXPECT_EQ(hold.size(), static_cast<size_t>(kNames + kPasses));
  EXPECT_EQ(hold.lastRoot(), "root" + std::to_string(kPasses));
}

}  // namespace
}  // namespace ozn
