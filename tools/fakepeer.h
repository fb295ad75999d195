#pragma once
// A scriptable HTTP/1.1 peer on loopback: records every request and answers as it is told, so the
// peer clients can be driven through slow, broken, compressed and redirecting answers.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ozn::fakepeer {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on

  // The first header named name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delayMs = 0;                 // pause before answering (cut short when the peer stops)
  bool closeMidBody = false;       // announce the whole body, send half of it, close
  bool gzip = false;               // Content-Encoding: gzip
  bool keepAlive = true;           // false: "Connection: close" and close after the reply
  bool closeAfter = false;         // close right after the reply although keep-alive was announced
  std::string location;            // Location header (for redirects)
  bool dropWithoutAnswer = false;  // close the connection instead of answering
};

// JSON-RPC helpers on compact request bodies.
std::string rpcMethod(std::string_view body);
std::string rpcFirstParam(std::string_view body);  // the first string of "params":[...]

class FakePeer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Listens on 127.0.0.1 at port (0: a free one). Check ok() before use.
  explicit FakePeer(int port = 0);
  // Stops accepting, closes every connection and waits for all its threads.
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:PORT

  // Replies queued here answer the next requests in order; afterwards the handler answers.
  void pushReply(Reply reply);
  void setHandler(Handler handler);

  // The default handler answers JSON-RPC from this table: by method, and for
  // "getnameresource" by method + "/" + name. Unknown entries answer a null result.
  void setRpc(std::string method, std::string body);
  void setNameResource(std::string name, std::string body);
  // Chain answers: {"result":{"aliases":ALIASES_JSON}} for get_all_alias_details.
  void setAliases(std::string aliasesJSON);

  std::vector<Request> requests() const;
  // Keeps every request for requests() (the default); a long-running peer turns it off.
  void setRecording(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = on;
  }
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  Reply answer(const Request& req);
  bool sleepFor(int ms);  // false when stopping

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> queued_;
  Handler handler_;
  std::map<std::string, std::string> rpc_;
  std::vector<Request> log_;
  bool recording_ = true;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Gzip-compresses data (for Reply::gzip and tests).
std::string gzipCompress(std::string_view data);

}  // namespace ozn::fakepeer
