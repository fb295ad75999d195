#include "cmd/ozn/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/routes.h"
#include "tests/support/live_http.h"
#include "tests/support/names_body.h"
#include "tests/support/whole_reply.h"
#include "zolt/clock.h"

namespace {

// A cache of the test's own holding one name and a tree root, served live.
class LiveServer {
 public:
  explicit LiveServer(unsigned threads = 2) : http_(filled(cache), "light", threads) {}
  bool ok() const { return http_.ok(); }
  uint16_t port() const { return http_.port(); }
  const std::string& error() const { return http_.error(); }

  ozn::NameCache cache{ozn::listedSize};

 private:
  static const ozn::NameCache& filled(ozn::NameCache& cache) {
    auto rec = std::make_shared<ozn::NameRecord>();
    rec->Name = "example";
    rec->A = {"1.2.3.4"};
    rec->TXT = {"hello"};
    auto w = cache.write();
    w.store(*rec);
    w.setLastRoot("root1");
    return cache;
  }

  ozntest::LiveHTTPServer http_;
};

struct RawResponse {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A blocking loopback client; a receive limit keeps a broken server from hanging the test.
class Conn {
 public:
  // A receiveBuffer set (before connecting) keeps the window small, so a reply the client does
  // not read stays mostly with the server.
  explicit Conn(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; with head set, a Content-Length announces no body bytes.
  std::optional<RawResponse> read(bool head = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    RawResponse r;
    const std::string block = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t lineEnd = block.find("\r\n");
    r.statusLine = block.substr(0, lineEnd);
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = block.find("\r\n", start);
      const std::string line = block.substr(start, lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[lower(line.substr(0, colon))] = value;
    }
    size_t length = 0;
    if (!head && r.headers.count("content-length"))
      length = std::stoul(r.headers["content-length"]);
    while (pending_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // True when the server has closed the connection and sent nothing more.
  bool closedByPeer() {
    if (!pending_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Bytes received beyond the responses read so far (waits for at least one more read).
  std::string leftover() { return pending_; }

  // Receives until at least n bytes are held beyond the responses read so far.
  bool waitFor(size_t n) {
    while (pending_.size() < n)
      if (!fill()) return false;
    return true;
  }

 private:
  bool fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

const std::string kIndex =
    "OZN light mode \xE2\x80\x94 /resolve?name=belvix&type=A \xE2\x80\x94 /names \xE2\x80\x94 "
    "/health\n";
const std::string kFound =
    "{\"A\":[\"1.2.3.4\"],\"TXT\":[\"hello\"],\"found\":true,\"name\":\"example.qova\"}\n";

TEST(HTTPServer, ThreadsFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(ozn::cpusAvailable(), static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(HTTPServer, KeepAliveOverHTTP11) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send(get("/resolve?name=example")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, kFound);
    EXPECT_EQ(r->headers.count("connection"), 0u);
    EXPECT_TRUE(r->headers.count("date"));
  }
  ASSERT_TRUE(c.send(get("/health", "Connection: close\r\n")));
  const auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HTTPServer, KeepAliveOverHTTP10) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(lower(r->header("connection")), "keep-alive");
    EXPECT_EQ(r->header("content-length"), "70");
    EXPECT_EQ(r->body, kIndex);
  }
  // Without keep-alive an HTTP/1.0 connection ends after its reply.
  ASSERT_TRUE(c.send("GET /names HTTP/1.0\r\n\r\n"));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HTTPServer, DateHeaderFromTheClock) {
  zolt::SetClock([] { return int64_t{1700000000}; });
  {
    LiveServer s;
    ASSERT_TRUE(s.ok()) << s.error();
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/health")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("date"), "Tue, 14 Nov 2023 22:13:20 GMT");
  }
  zolt::SetClock(nullptr);
}

TEST(HTTPServer, PipelinedRequestsAnsweredInOrder) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  ASSERT_TRUE(c.send(get("/health") + get("/resolve?name=nope") + get("/")));
  const auto a = c.read();
  const auto b = c.read();
  const auto d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->body,
            "{\"mode\":\"light\",\"names\":1,\"status\":\"ok\",\"tree_root\":\"root1\"}\n");
  EXPECT_EQ(b->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(b->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(d->body, kIndex);
}

TEST(HTTPServer, HeadHasNoBody) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto h = c.read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(h->header("content-length"), "70");
  EXPECT_EQ(h->header("content-type"), "text/plain; charset=utf-8");
  // The next bytes on the connection belong to the next reply, not to a body.
  ASSERT_TRUE(c.send(get("/health")));
  const auto g = c.read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(c.leftover(), "");
}

TEST(HTTPServer, OversizedHeaderBlockIs431AndCloses) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  const std::string big =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
  ASSERT_TRUE(c.send(big));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HTTPServer, LargeHeaderBlockWithinTheLimitIsServed) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  // The whole block, request line and final blank line included, at the limit.
  const size_t fill = ozn::kHTTPHeaderLimit - head.size() - 4;
  ASSERT_TRUE(c.send(head + std::string(fill, 'a') + "\r\n\r\n"));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, kIndex);
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(c.read());
}

TEST(HTTPServer, OneByteOverTheLimitIs431) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  const size_t fill = ozn::kHTTPHeaderLimit - head.size() - 4 + 1;
  ASSERT_TRUE(c.send(head + std::string(fill, 'a') + "\r\n\r\n"));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HTTPServer, ManyFieldsOverTheLimitAre431) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; req.size() < 2 * ozn::kHTTPHeaderLimit; ++i)
    req += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  req += "\r\n";
  ASSERT_TRUE(c.send(req));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HTTPServer, MalformedRequestsAre400) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", "GARBAGE\r\n\r\n"},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + "\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"missing host on 1.1", "GET / HTTP/1.1\r\n\r\n"},
      {"two hosts on 1.1", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"relative target", "GET health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Conn c(s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(request));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HTTPServer, RedirectKeepsQueryAndCannotInjectHeaders) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  ASSERT_TRUE(c.send(get("/names/../health?x=1&y=%0d%0a")));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->header("location"), "/health?x=1&y=%0d%0a");
  ASSERT_TRUE(c.send(get("/x/..%2F%0D%0ASet-Cookie:%20a=b")));
  const auto inj = c.read();
  ASSERT_TRUE(inj);
  EXPECT_EQ(inj->statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(inj->header("location"), "/%0D%0ASet-Cookie:%20a=b");
  EXPECT_EQ(inj->headers.count("set-cookie"), 0u);
}

TEST(HTTPServer, RequestBodiesAreSkippedAndTheConnectionKept) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  Conn c(s.port());
  ASSERT_TRUE(c.send(
      "POST /resolve?name=example HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"));
  const auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, kFound);
  ASSERT_TRUE(
      c.send("PUT /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  const auto b = c.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, kIndex);
  ASSERT_TRUE(c.send(get("/health")));
  const auto d = c.read();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->statusLine, "HTTP/1.1 200 OK");
}

TEST(HTTPServer, UnsentOrHugeBodiesEndTheConnectionAfterTheReply) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  {
    Conn c(s.port());
    ASSERT_TRUE(
        c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
               "Expect: 100-continue\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Conn c(s.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // The reply goes out before the body is looked at; a broken body then ends the connection.
    Conn c(s.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // A chunked body larger than is worth skipping ends the connection after the reply.
    Conn c(s.port());
    std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 80; ++i)
      req += "1000\r\n" + std::string(4096, 'b') + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(c.send(req));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HTTPServer, ConnectionsAreServedConcurrently) {
  LiveServer s(1);
  ASSERT_TRUE(s.ok()) << s.error();
  // One connection stalls halfway through its request; the other is still answered, even
  // with a single serving thread.
  Conn stalled(s.port());
  ASSERT_TRUE(stalled.send("GET /health HTTP/1.1\r\nHost:"));
  Conn other(s.port());
  ASSERT_TRUE(other.send(get("/health")));
  const auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  ASSERT_TRUE(stalled.send(" x\r\n\r\n"));
  EXPECT_TRUE(stalled.read());
}

TEST(HTTPServer, ReadersAndWriterTogether) {
  LiveServer s(4);
  ASSERT_TRUE(s.ok()) << s.error();
  std::atomic<int> answered{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      auto rec = std::make_shared<ozn::NameRecord>();
      rec->Name = "n" + std::to_string(i % 20);
      rec->A = {"10.0.0." + std::to_string(i % 250)};
      auto w = s.cache.write();
      w.store(*rec);
      w.setLastRoot("root" + std::to_string(i));
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      Conn c(s.port());
      for (int i = 0; i < 50; ++i) {
        const char* paths[] = {"/names", "/health", "/resolve?name=n3", "/"};
        if (!c.send(get(paths[(i + t) % 4]))) return;
        if (c.read()) ++answered;
      }
    });
  }
  writer.join();
  for (auto& r : readers)
    r.join();
  EXPECT_EQ(answered.load(), 200);
}

TEST(HTTPServer, TakenPortIsAListenFailure) {
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  ozn::NameCache cache{ozn::listedSize};
  const std::string mode = "light";
  zolt::ErrorPtr err;
  auto second = ozn::HTTPServer::listen("127.0.0.1:" + std::to_string(s.port()),
                                        ozn::apiHandler(cache, mode), 1, err);
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("http.listen"), std::string::npos) << err->Error();
  EXPECT_NE(err->Error().find("in use"), std::string::npos) << err->Error();

  for (const std::string bad : {"nocolon", "127.0.0.1:http99", "127.0.0.1:70000", "bad host:1"}) {
    SCOPED_TRACE(bad);
    zolt::ErrorPtr e;
    EXPECT_EQ(ozn::HTTPServer::listen(bad, ozn::apiHandler(cache, mode), 1, e), nullptr);
    EXPECT_TRUE(e);
  }
}

TEST(HTTPServer, AcceptSurvivesDescriptorExhaustion) {
#ifdef OZN_TEST_UBSAN
  // UBSan's vptr check probes memory through a pipe, which fails once descriptors run out.
  GTEST_SKIP() << "descriptor exhaustion defeats the UBSan runtime itself";
#endif
  // One serving thread, already running and warmed up by a request before descriptors run
  // short: a sanitizer runtime needs descriptors of its own when it first meets a thread.
  LiveServer s(1);
  ASSERT_TRUE(s.ok()) << s.error();
  {
    Conn warm(s.port());
    ASSERT_TRUE(warm.send(get("/health")));
    ASSERT_TRUE(warm.read());
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for a handful of descriptors only: the server's accepts start failing with EMFILE
  // while the kernel still completes the clients' connections from its backlog.
  int highest = 0;
  {
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    highest = probe;
    ::close(probe);
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 6);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<Conn>(s.port());
    if (!c->connected()) break;
    conns.push_back(std::move(c));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(conns.empty());
  // Once descriptors are available again every waiting connection is taken and answered.
  for (auto& c : conns) {
    ASSERT_TRUE(c->send(get("/health")));
    const auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  }
  Conn fresh(s.port());
  ASSERT_TRUE(fresh.send(get("/")));
  EXPECT_TRUE(fresh.read());
}

// curl as a real client: keep-alive reuse, HEAD, POST, redirects and content types.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(HTTPServer, Curl) {
  if (run("command -v curl").empty()) GTEST_SKIP() << "curl not installed";
  LiveServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  struct Case {
    const char* name;
    std::string args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"found", "-w ' %{http_code} %{content_type}' '" + base + "/resolve?name=example.qova.'",
       kFound + " 200 application/json"},
      {"post to any path", "-X POST -d 'a=b' -w ' %{http_code}' '" + base + "/anything'",
       kIndex + " 200"},
      {"head", "-I -o /dev/null -w '%{http_code} %{size_download}' '" + base + "/'", "200 0"},
      {"redirect", "-o /dev/null -w '%{http_code} %{redirect_url}' '" + base + "//health?a=1'",
       "301 " + base + "/health?a=1"},
      {"redirect followed", "-L -w ' %{http_code}' '" + base + "/names/../health'",
       "{\"mode\":\"light\",\"names\":1,\"status\":\"ok\",\"tree_root\":\"root1\"}\n 200"},
      {"http 1.0", "-0 -w ' %{http_code}' '" + base + "/resolve'",
       "{\"error\":\"?name= required\"}\n 200"},
      {"one connection for three requests",
       "-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects}' '" + base + "/' '" + base +
           "/names' '" + base + "/health'",
       "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("curl -s --max-time 20 " + c.args), c.expected);
  }
}

// ---- /names streamed from a view ----------------------------------------------------------

// Records with texts that escape, invalid UTF-8 in the lists and every byte order corner; and
// count more names of the same kind, enough for a body of many pieces.
std::vector<ozn::NameRecord> hostileRecords(int count) {
  const std::string nul("n\0ul", 4);
  std::vector<ozn::NameRecord> recs = {
      {"a<b>&\"\\", {"1.2.3.4", "x\x01y", "\xFF\xFE"}, {}, {"\xE2\x80\xA8", "\xC3(", "\t\n"}, {}},
      {"\xE2", {}, {}, {"\xF0\x9F\x98\x80 ok"}, {}},
      {"caf\xC3\xA9", {"\xED\xA0\x80"}, {}, {}, {}},
      {nul, {nul}, {}, {nul}, {}},
      {"", {""}, {}, {""}, {}},
      {"Zed", {}, {}, {}, {}},
  };
  for (int i = 0; i < count; ++i)
    recs.push_back({"n" + std::to_string(i * 7919 % count) + (i % 5 ? "" : "\x7F<"),
                    {"10.0." + std::to_string(i % 256) + "." + std::to_string(i % 7)},
                    {"::1"},
                    i % 3 ? std::vector<std::string>{"txt " + std::to_string(i) + " \xC0 \"q\""}
                          : std::vector<std::string>{},
                    {}});
  return recs;
}

void storeAll(ozn::NameCache& cache, const std::vector<ozn::NameRecord>& recs,
              const std::string& root) {
  auto w = cache.write();
  for (const auto& r : recs)
    w.store(r);
  w.setLastRoot(root);
}

std::map<std::string, std::string> withoutDate(std::map<std::string, std::string> headers) {
  headers.erase("date");
  return headers;
}

// The listing the server streams is the writer's body byte for byte, under the Content-Length it
// announced before any of it was made; HEAD announces the same; HTTP/1.1 and HTTP/1.0 keep the
// connection for the next request.
TEST(HTTPServerStream, NamesBodiesAreTheWritersBytes) {
  struct Case {
    const char* name;
    std::vector<ozn::NameRecord> recs;
    std::string mode;
    std::string root;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "light", ""},
      {"one", {{"example", {"1.2.3.4"}, {}, {"hi"}, {}}}, "full", "abc"},
      {"escapes and invalid UTF-8", hostileRecords(0), "m<&>\x7F", "root\"\x02"},
      {"many pieces", hostileRecords(12000), "light", std::string(64, '0')},
      {"one record larger than a piece",
       {{"l", {std::string(300, 'a')}, {}, {std::string(200000, 't')}, {}}},
       "x",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ozn::NameCache cache{ozn::listedSize};
    storeAll(cache, c.recs, c.root);
    const std::string want = ozntest::namesBodyFromRecords(c.recs, c.mode, c.root);
    ozntest::LiveHTTPServer http(cache, c.mode, 2);
    ASSERT_TRUE(http.ok()) << http.error();

    Conn conn(http.port());
    ASSERT_TRUE(conn.send(get("/names")));
    const auto g = conn.read();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(g->header("content-type"), "application/json");
    EXPECT_EQ(g->header("content-length"), std::to_string(want.size()));
    EXPECT_EQ(g->headers.count("connection"), 0u);
    EXPECT_EQ(g->body, want);
    EXPECT_EQ(g->body, ozntest::namesReplyWhole(cache, c.mode).body);

    ASSERT_TRUE(conn.send("HEAD /names HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto h = conn.read(/*head=*/true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->statusLine, g->statusLine);
    EXPECT_EQ(withoutDate(h->headers), withoutDate(g->headers));
    ASSERT_TRUE(conn.send(get("/")));
    const auto next = conn.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, ozn::rootHandler(c.mode).body);
    EXPECT_EQ(conn.leftover(), "");

    Conn old(http.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(old.send("GET /names HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      const auto r = old.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
      EXPECT_EQ(lower(r->header("connection")), "keep-alive");
      EXPECT_EQ(r->header("content-length"), std::to_string(want.size()));
      EXPECT_EQ(r->body, want);
    }
  }
}

// Large enough that the reply outgrows what the kernel buffers for a client that does not read.
constexpr int kLargeListing = 60000;

// A reply in flight is the state the request saw: records replaced, names added and the root
// changed meanwhile show in the next request only.
TEST(HTTPServerStream, AStoreDuringAReplyLeavesItTheStateItStartedFrom) {
  ozn::NameCache cache{ozn::listedSize};
  const auto before = hostileRecords(kLargeListing);
  storeAll(cache, before, "root-0");
  const std::string want = ozntest::namesBodyFromRecords(before, "light", "root-0");
  ozntest::LiveHTTPServer http(cache, "light", 1);
  ASSERT_TRUE(http.ok()) << http.error();

  Conn slow(http.port(), 4096);
  ASSERT_TRUE(slow.send(get("/names")));
  ASSERT_TRUE(slow.waitFor(1));  // the reply has begun
  for (int gen = 1; gen <= 2; ++gen) {
    auto w = cache.write();
    for (const auto& r : before)
      w.store(ozn::NameRecord{r.Name, {"198.51.100." + std::to_string(gen)}, {}, {"gen"}, {}});
    for (int i = 0; i < 100; ++i)
      w.store(ozn::NameRecord{"new" + std::to_string(gen * 1000 + i), {}, {}, {}, {}});
    w.setLastRoot("root-" + std::to_string(gen));
  }
  Conn fresh(http.port());
  ASSERT_TRUE(fresh.send(get("/names")));
  const auto now = fresh.read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, ozntest::namesReplyWhole(cache, "light").body);
  EXPECT_NE(now->body, want);

  const auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), std::to_string(want.size()));
  EXPECT_EQ(r->body, want);
}

// With one loop and one worker, a client that stops reading a large listing holds up nobody:
// another connection's /health is answered again and again, and a second whole listing is
// delivered, while the first is still unread; the first then gets all of its body.
TEST(HTTPServerStream, ASlowReaderDoesNotHoldUpAnotherConnection) {
  ozn::NameCache cache{ozn::listedSize};
  const auto recs = hostileRecords(kLargeListing);
  storeAll(cache, recs, "root-0");
  const std::string want = ozntest::namesBodyFromRecords(recs, "light", "root-0");
  const std::string health = "{\"mode\":\"light\",\"names\":" + std::to_string(recs.size()) +
                             ",\"status\":\"ok\",\"tree_root\":\"root-0\"}\n";
  ozntest::LiveHTTPServer http(cache, "light", 1);
  ASSERT_TRUE(http.ok()) << http.error();

  Conn slow(http.port(), 4096);
  ASSERT_TRUE(slow.send(get("/names")));
  ASSERT_TRUE(slow.waitFor(1));  // its reply has begun; nothing more is read for now

  Conn quick(http.port());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(quick.send(get("/health")));
    const auto r = quick.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, health);
  }
  Conn second(http.port());
  ASSERT_TRUE(second.send(get("/names")));
  const auto whole = second.read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, want);
  // The slow reader had not been able to take its body yet: it was still at the server.
  EXPECT_LT(slow.leftover().size(), want.size());

  const auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, want);
}

// A streamed body of one letter whose pieces wait for the test to open a gate, and which notes
// the thread it is destroyed on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool destroyed = false;
  std::thread::id destroyedOn;

  void openUp() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool isDestroyed() {
    std::lock_guard<std::mutex> lock(mu);
    return destroyed;
  }
  // The thread the source was destroyed on, once it is (bounded, so a source never dropped
  // fails the test).
  std::optional<std::thread::id> waitDestroyed() {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return destroyed; }))
      return std::nullopt;
    return destroyedOn;
  }
};

class GatedSource final : public ozn::BodySource {
 public:
  GatedSource(std::shared_ptr<Gate> gate, uint64_t size)
      : gate_(std::move(gate)), size_(size), left_(size) {}
  ~GatedSource() override {
    std::lock_guard<std::mutex> lock(gate_->mu);
    gate_->destroyed = true;
    gate_->destroyedOn = std::this_thread::get_id();
    gate_->cv.notify_all();
  }
  uint64_t size() const noexcept override { return size_; }
  size_t fill(std::span<char> out) override {
    {
      std::unique_lock<std::mutex> lock(gate_->mu);
      // Longer than a client here waits for a reply: a piece made on the loop fails the test.
      gate_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate_->open; });
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    std::fill_n(out.data(), n, 'x');
    left_ -= n;
    return n;
  }

 private:
  std::shared_ptr<Gate> gate_;
  const uint64_t size_;
  uint64_t left_;
};

constexpr uint64_t kSmall = 200000;
constexpr uint64_t kHuge = uint64_t{1} << 32;  // more than a client here ever takes

// Making a piece of a streamed body and dropping its source happen off the event loop: with one
// loop, a request on another connection is answered while a piece waits to be made, and the
// source is destroyed on another thread than the loop's, both when the body was sent and when
// its client left before the end.
TEST(HTTPServerStream, PiecesAreMadeAndSourcesDroppedOffTheLoop) {
  struct Seen {
    std::mutex mu;
    std::thread::id loop;
    std::vector<std::shared_ptr<Gate>> gates;
  };
  auto seen = std::make_shared<Seen>();
  ozntest::LiveHTTPServer http(
      [seen](const ozn::HTTPRequest& req) {
        ozn::Reply r;
        r.contentType = ozn::kTextPlain;
        std::lock_guard<std::mutex> lock(seen->mu);
        seen->loop = std::this_thread::get_id();
        if (req.target == "/other") {
          r.body = "other\n";
          return r;
        }
        auto gate = std::make_shared<Gate>();
        if (req.target == "/huge") gate->openUp();
        seen->gates.push_back(gate);
        r.stream = std::make_unique<GatedSource>(gate, req.target == "/huge" ? kHuge : kSmall);
        return r;
      },
      1);
  ASSERT_TRUE(http.ok()) << http.error();
  const auto gate = [&](size_t i) {
    std::lock_guard<std::mutex> lock(seen->mu);
    return seen->gates.at(i);
  };

  Conn gated(http.port());
  ASSERT_TRUE(gated.send(get("/gated")));
  Conn other(http.port());
  ASSERT_TRUE(other.send(get("/other")));
  const auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "other\n");  // while the gated piece is still waiting to be made
  EXPECT_FALSE(gate(0)->isDestroyed());
  gate(0)->openUp();
  const auto g = gated.read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->header("content-length"), std::to_string(kSmall));
  EXPECT_EQ(g->body, std::string(kSmall, 'x'));
  const auto sentOn = gate(0)->waitDestroyed();
  ASSERT_TRUE(sentOn);
  const std::thread::id loop = [&] {
    std::lock_guard<std::mutex> lock(seen->mu);
    return seen->loop;
  }();
  EXPECT_NE(*sentOn, loop);

  {
    Conn leaving(http.port());
    ASSERT_TRUE(leaving.send(get("/huge")));
    ASSERT_TRUE(leaving.waitFor(100000));  // well into the body, then gone
  }
  const auto leftOn = gate(1)->waitDestroyed();
  ASSERT_TRUE(leftOn);
  EXPECT_NE(*leftOn, loop);
}

}  // namespace
