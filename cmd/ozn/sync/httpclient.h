#pragma once
// The one HTTP client both peers are polled through: JSON POSTs over kept-alive connections.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zolt/error.h"

namespace ozn {

struct HTTPPost {
  std::string url;
  std::string body;
  // Basic-auth password; when set, "Authorization: Basic" with user "x" is always sent, also
  // for an empty password. Absent: no authentication header.
  std::optional<std::string> basicPassword;
};

struct HTTPResponse {
  long status = 0;
  std::string body;  // the whole body, content encoding undone
};

// Why a call produced no response.
enum class HTTPFailure {
  None,
  BadRequest,  // no request could be built: the URL does not parse as a URL at all
  NoResponse,  // refused, unreachable, timed out, too many redirects, oversized body, a scheme
               // other than http and https, a port out of range, ...
};

struct HTTPResult {
  std::optional<HTTPResponse> response;  // set on success, whatever the HTTP status
  HTTPFailure failure = HTTPFailure::None;
  // On failure: `Post "URL": cause`, the URL's password masked.
  zolt::ErrorPtr err;
};

// The one-method seam between the peer clients and the network; tests feed canned answers.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // One POST with Content-Type application/json to the URL exactly as written (its path is sent
  // unchanged, dot segments and doubled slashes included). Never throws.
  virtual HTTPResult post(const HTTPPost& request) = 0;
};

struct HTTPClientOptions {
  long connectTimeoutMs = 30000;
  long callDeadlineMs = 10000;  // whole call; expiry counts as no response
  size_t maxBodyBytes = size_t{64} << 20;
  long maxRedirects = 10;
};

// The libcurl client: one handle kept for the process, so connections are reused between calls
// and passes. Calls are serialised by an internal mutex. It speaks HTTP and HTTPS only, also on
// redirects, and offers gzip as its one content encoding.
std::unique_ptr<HTTPTransport> newCurlTransport(HTTPClientOptions options = {});

// The proxy to use for url under the process environment ("" = go direct): HTTPS_PROXY or
// HTTP_PROXY by the URL's scheme in any letter case (each variable upper case first, then lower
// case), never for loopback hosts or localhost. NO_PROXY is applied by the client itself.
std::string proxyForURL(std::string_view url);

// The host part of a URL (brackets of an IPv6 literal removed), or "" when it has none.
std::string urlHost(std::string_view url);

// True for localhost, *.localhost, 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool isLoopbackHost(std::string_view host);

}  // namespace ozn
