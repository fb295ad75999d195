#pragma once
// Both peers in memory: a transport that answers from a function instead of the network,
// recording every request. The one stand-in for the peers' HTTP wherever no socket is wanted.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/ozn/settings/settings.h"
#include "cmd/ozn/sync/httpclient.h"
#include "zolt/error.h"

namespace ozntest {

class CannedTransport final : public ozn::HTTPTransport {
 public:
  using Answer = std::function<ozn::HTTPResult(const ozn::HTTPPost&)>;
  explicit CannedTransport(Answer answer) : answer_(std::move(answer)) {}

  ozn::HTTPResult post(const ozn::HTTPPost& request) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (recording_) seen_.push_back(request);
    }
    return answer_(request);
  }
  std::vector<ozn::HTTPPost> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Off for long runs whose requests nobody reads.
  void setRecording(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = on;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  bool recording_ = true;
  std::vector<ozn::HTTPPost> seen_;
};

inline ozn::HTTPResult ok(std::string body, long status = 200) {
  ozn::HTTPResult r;
  r.response = ozn::HTTPResponse{status, std::move(body)};
  return r;
}

inline ozn::HTTPResult noResponse(const std::string& url, const std::string& cause) {
  ozn::HTTPResult r;
  r.failure = ozn::HTTPFailure::NoResponse;
  r.err = zolt::TextError("Post \"" + url + "\": " + cause);
  return r;
}

// Settings that send both peers to addresses only a canned transport answers.
inline ozn::Settings cannedPeerSettings() {
  ozn::Settings settings;
  settings.daemonURL = "http://chain.invalid";
  settings.hsdURL = "http://node.invalid/";
  return settings;
}

}  // namespace ozntest
