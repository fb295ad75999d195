#pragma once
// A transport that answers from a function instead of the network, recording every request.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/ozn/sync/httpclient.h"
#include "zolt/error.h"

namespace ozn::testing {

class CannedTransport final : public HTTPTransport {
 public:
  using Answer = std::function<HTTPResult(const HTTPPost&)>;
  explicit CannedTransport(Answer answer) : answer_(std::move(answer)) {}

  HTTPResult post(const HTTPPost& request) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(request);
    }
    return answer_(request);
  }
  std::vector<HTTPPost> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<HTTPPost> seen_;
};

inline HTTPResult ok(std::string body, long status = 200) {
  HTTPResult r;
  r.response = HTTPResponse{status, std::move(body)};
  return r;
}

inline HTTPResult noResponse(const std::string& url, const std::string& cause) {
  HTTPResult r;
  r.failure = HTTPFailure::NoResponse;
  r.err = zolt::TextError("Post \"" + url + "\": " + cause);
  return r;
}

}  // namespace ozn::testing
