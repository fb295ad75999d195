/*
 * Records each posted request in order and then asks the supplied function for the result, while
 * two helpers build results with and without a response.
 */
#pragma once
// A transport that answers from a function instead of the network, recording every request.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/ozn/httpclient.h"
#include "zolt/error.h"

namespace ozn::testing {

class CannedTransport final : public HttpTransport {
 public:
  using Answer = std::function<HttpResult(const HttpPost&)>;
  explicit CannedTransport(Answer answer) : answer_(std::move(answer)) {}

  HttpResult post(const HttpPost& request) override {
    {
      // The lock covers only the recording. The answer function runs outside it, so it may block
      // or call seen() without deadlock, but calls from several threads can overlap in it.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(request);
    }
    return answer_(request);
  }
  // Returns a copy, so later posts don't change it.
  std::vector<HttpPost> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<HttpPost> seen_;
};

inline HttpResult ok(std::string body, long status = 200) {
  HttpResult r;
  r.response = HttpResponse{status, std::move(body)};
  return r;
}

inline HttpResult noResponse(const std::string& url, const std::string& cause) {
  HttpResult r;
  r.failure = HttpFailure::kNoResponse;
  r.err = zolt::TextError("Post \"" + url + "\": " + cause);
  return r;
}

}  // namespace ozn::testing
