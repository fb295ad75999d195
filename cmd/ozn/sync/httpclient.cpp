/*
 * Sends JSON POSTs through one reused libcurl handle and sorts each outcome into an answer, a URL
 * that cannot be read, or no response. A request's URL first goes through a hand-written syntax
 * reader, then scheme and host checks, and only then to libcurl, which is configured from scratch
 * for each attempt. The handle and its error buffer are shared between calls, so a mutex is held
 * from the first check to the result. The proxy is worked out per attempt from the URL's host and
 * the environment.
 */
#include "cmd/ozn/sync/httpclient.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "zolt/string.h"

namespace ozn {

namespace {

// An empty variable counts as unset, so an empty HTTP_PROXY still lets http_proxy decide.
std::string getEnvAny(const char* upper, const char* lower) {
  for (const char* key : {upper, lower}) {
    const char* v = std::getenv(key);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 4 bytes in give (4 + 2) / 3 * 4 = 8 out.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Zero, one or two bytes are left here; with zero neither branch runs and no padding is added.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // "x:" (0x78 0x3A), the credentials for an empty password, gives v = 0x783A00, sextets 30, 3
    // and 40, so "eDo=".
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool isAlpha(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// Unreserved and sub-delimiter characters, the percent sign, and every byte beyond ASCII.
bool isNameChar(char ch) {
  // The cast matters where char is signed: bytes from 0x80 up would compare as negative numbers.
  if (static_cast<unsigned char>(ch) >= 0x80 || isAlpha(ch) || (ch >= '0' && ch <= '9'))
    return true;
  return std::string_view("-._~!$&'()*+,;=%").find(ch) != std::string_view::npos;
}

// Every percent sign starts a two-digit hexadecimal escape.
bool escapesValid(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    // The length test comes first so that "%4" at the end of the text fails without reading past
    // it.
    if (i + 2 >= s.size() || zolt::HexDigitValue(s[i + 1]) < 0 || zolt::HexDigitValue(s[i + 2]) < 0)
      return false;
  }
  return true;
}

// A URL setting as the generic URL syntax reads it, as leniently as HTTP clients commonly do.
// Only text that is no URL at all fails here; the scheme it names and whether its port is in
// range are for the call to find out.
struct UrlForm {
  std::string why;     // set: the text does not parse as a URL
  std::string scheme;  // lower case; "" for a reference without one
  bool hasHost = false;
};

// Splits [userinfo@]host[:port] and checks each piece. On failure it sets form.why and returns
// false; an empty authority succeeds and leaves hasHost false.
bool readAuthority(std::string_view authority, UrlForm& form) {
  std::string_view host = authority;
  // The last '@' separates, so an unescaped one in a password stays there: "x:a@b@node" gives user
  // "x:a@b" and host "node".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    for (char ch : user) {
      if (!isNameChar(ch) && ch != ':' && ch != '@') {
        form.why = "invalid userinfo";
        return false;
      }
    }
    if (!escapesValid(user)) {
      form.why = "invalid URL escape in userinfo";
      return false;
    }
    host = authority.substr(at + 1);
  }
  // Keeps its leading colon, or is empty when the host has none.
  std::string_view port;
  std::string_view name = host;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      form.why = "missing ']' in host";
      return false;
    }
    port = host.substr(close + 1);
    name = host.substr(1, close - 1);
    if (!port.empty() && port[0] != ':') {
      form.why = zolt::Sprintf("invalid port \"%s\" after host", std::string(port).c_str());
      return false;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed "::1" splits into name ":" and port ":1"; the name check below then rejects
    // the colon.
    port = host.substr(colon);
    name = host.substr(0, colon);
  }
  // Starts at 1 to step over the colon, so "node:" passes with an empty port.
  for (size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') {
      form.why = zolt::Sprintf("invalid port \"%s\" after host", std::string(port).c_str());
      return false;
    }
  }
  const bool literal = host.starts_with('[');
  for (char ch : name) {
    if (!isNameChar(ch) && !(literal && ch == ':')) {
      form.why = zolt::Sprintf("invalid character \"%c\" in host name", ch);
      return false;
    }
  }
  if (!escapesValid(name)) {
    form.why = "invalid URL escape in host";
    return false;
  }
  form.hasHost = !name.empty();
  return true;
}

// Stops at the first problem with why set. The scheme may already be filled in by then, so callers
// have to look at why first.
UrlForm readURL(std::string_view url) {
  UrlForm form;
  // Checked on the whole text before it is split. This also refuses a NUL, at which the C string
  // handed to libcurl would end.
  for (char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      form.why = "invalid control character in URL";
      return form;
    }
  }
  std::string_view rest = url;
  const size_t colon = url.find(':');
  const size_t delimiter = url.find_first_of("/?#");
  if (colon != std::string_view::npos &&
      (delimiter == std::string_view::npos || colon < delimiter)) {
    const std::string_view scheme = url.substr(0, colon);
    if (scheme.empty()) {
      form.why = "missing protocol scheme";
      return form;
    }
    bool valid = isAlpha(scheme[0]);
    for (char ch : scheme)
      valid =
          valid && (isAlpha(ch) || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.');
    if (!valid) {
      // No scheme, so a relative reference, whose first segment may not hold a colon.
      form.why = "first path segment in URL cannot contain colon";
      return form;
    }
    form.scheme = zolt::LowerASCII(scheme);
    rest.remove_prefix(colon + 1);
  }
  // The fragment is cut before the query, since a '?' after '#' belongs to the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!escapesValid(rest.substr(hash + 1))) {
      form.why = "invalid URL escape in fragment";
      return form;
    }
    rest = rest.substr(0, hash);
  }
  // The query goes out as written, escapes unchecked.
  rest = rest.substr(0, rest.find('?'));
  // Without "//" there is no authority: "http:node" parses as a path and ends with hasHost false.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (!readAuthority(rest.substr(0, slash), form)) return form;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!escapesValid(rest)) form.why = "invalid URL escape in path";
  return form;
}

// Parses url with libcurl's own parser; null when it refuses it.
UrlHandle parseURL(std::string_view url, std::string* why) {
  UrlHandle h(curl_url());
  if (!h) {
    if (why) *why = "out of memory";
    return nullptr;
  }
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (why) *why = curl_url_strerror(rc);
    return nullptr;
  }
  return h;
}

// Runs once per process, however many transports are made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Receives the body of one attempt. The overflow flag lets post tell a body over the limit from
// other failed transfers.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Tested before appending, so body never grows past limit, while one of exactly limit bytes is
  // accepted. libcurl undoes gzip before calling this, so the limit applies to the decoded size.
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

class CurlTransport final : public HTTPTransport {
 public:
  explicit CurlTransport(HTTPClientOptions options) : options_(options) { globalInit(); }

  // Returns with either response or err set. BadRequest comes only from a URL that readURL
  // refuses; the other failures are NoResponse.
  HTTPResult post(const HTTPPost& request) override {
    // Held through the network wait too, so a second caller waits until the first has its result.
    std::lock_guard<std::mutex> guard(mu_);
    HTTPResult result;
    const UrlForm form = readURL(request.url);
    if (!form.why.empty()) {
      result.failure = HTTPFailure::BadRequest;
      result.err = describe(request.url, form.why);
      return result;
    }
    // A URL that parses is a call, and one for another protocol fails before any byte is sent.
    if (form.scheme != "http" && form.scheme != "https") {
      result.failure = HTTPFailure::NoResponse;
      result.err = describe(
          request.url, zolt::Sprintf("unsupported protocol scheme \"%s\"", form.scheme.c_str()));
      return result;
    }
    if (!form.hasHost) {
      result.failure = HTTPFailure::NoResponse;
      result.err = describe(request.url, "no host in request URL");
      return result;
    }
    // Created on first use and then kept; if creation fails, the next call tries again.
    if (!easy_) easy_.reset(curl_easy_init());
    if (!easy_) {
      result.failure = HTTPFailure::NoResponse;
      result.err = describe(request.url, "cannot create a connection handle");
      return result;
    }
    // A kept-alive connection that the peer closed while idle fails on first use; one retry on
    // a fresh connection makes that invisible to the caller.
    for (int attempt = 0;; ++attempt) {
      // New for each attempt, so a retry starts with an empty body and a clear overflow flag.
      Sink sink;
      sink.limit = options_.maxBodyBytes;
      long status = 0;
      long connects = 0;
      const CURLcode rc = perform(request, sink, attempt > 0, &status, &connects);
      // A body cut short after the answer began is still an answer: what was read is used.
      const bool readFailure =
          status > 0 && !sink.overflow &&
          (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING);
      if (rc == CURLE_OK || readFailure) {
        result.response = HTTPResponse{status, std::move(sink.body)};
        return result;
      }
      // No new connection was opened and no status came back, so a reused connection died. A
      // failure on a newly opened one has connects above 0 and is not retried.
      const bool staleConnection =
          connects == 0 && status == 0 &&
          (rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR);
      // Only attempt 0 can continue, so the loop runs at most twice.
      if (attempt == 0 && staleConnection) continue;
      result.failure = HTTPFailure::NoResponse;
      if (sink.overflow) {
        // The default limit of 64 << 20 reads as "64 MiB"; a limit of 1000 is not a multiple and
        // reads as "1000 bytes".
        const size_t mib = size_t{1} << 20;
        const size_t limit = options_.maxBodyBytes;
        result.err = describe(request.url,
                              limit % mib == 0
                                  ? zolt::Sprintf("response body larger than %zu MiB", limit / mib)
                                  : zolt::Sprintf("response body larger than %zu bytes", limit));
      } else {
        // The buffer holds libcurl's more specific text when it wrote one; otherwise the general
        // text for the code is used.
        result.err = describe(request.url, errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc));
      }
      return result;
    }
  }

 private:
  static zolt::ErrorPtr describe(std::string_view url, std::string_view cause) {
    return zolt::TextError("Post \"" + zolt::MaskURLPassword(url) + "\": " + std::string(cause));
  }

  // Runs one attempt. The caller must hold mu_ and have created easy_; status and connects are
  // read back even when the transfer fails, because post judges failures by them.
  CURLcode perform(const HTTPPost& request, Sink& sink, bool fresh, long* status, long* connects) {
    CURL* c = easy_.get();
    curl_easy_reset(c);  // keeps the connection cache
    errbuf_[0] = '\0';
    Slist headers;
    auto add = [&headers](const std::string& h) {
      // Append returns the list's head, usually the one already owned. Hence release before reset,
      // which would otherwise free the list just extended. On failure it returns null and the old
      // list stays owned.
      curl_slist* next = curl_slist_append(headers.get(), h.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    add("Content-Type: application/json");
    add("Expect:");  // no 100-continue round trip for larger bodies
    if (request.basicPassword) add("Authorization: Basic " + base64("x:" + *request.basicPassword));

    const std::string proxy = proxyForURL(request.url);
    const std::string noProxy = getEnvAny("NO_PROXY", "no_proxy");

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // dot segments and doubled slashes go as written
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this body, so request has to outlive the transfer. The explicit size
    // on the next option sends every byte, including any NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.maxRedirects);
    // Keeps the request a POST across 301, 302 and 303, where libcurl would otherwise switch to
    // GET.
    curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    // Covers connecting as well, so with the defaults the 10000 ms deadline ends a slow connect
    // before its own 30000 ms limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.callDeadlineMs);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 100L);
    // Connections idle for more than 90 seconds are not reused.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
    // Set even when empty: an empty string makes libcurl go direct instead of consulting the proxy
    // variables itself.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, connects);
    // The header list dies with this call: drop the handle's pointers to it.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    return rc;
  }

  const HTTPClientOptions options_;
  // Guards easy_ and errbuf_; options_ is const and needs no lock.
  std::mutex mu_;
  EasyHandle easy_;
  // A member, not a local of perform, because post reads the text after perform has returned.
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::unique_ptr<HTTPTransport> newCurlTransport(HTTPClientOptions options) {
  return std::make_unique<CurlTransport>(options);
}

std::string urlHost(std::string_view url) {
  UrlHandle h = parseURL(url, nullptr);
  if (!h) return {};
  // Allocated by libcurl, so it is copied and then released with curl_free.
  char* host = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = zolt::LowerASCII(host);
  // A trailing dot marks a fully qualified name: "localhost." is treated as "localhost".
  while (!h.empty() && h.back() == '.')
    h.pop_back();
  // ".localhost" alone is 10 characters, so the size test demands a label in front of it.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  std::string_view v4 = h;
  if (v4.starts_with("::ffff:")) v4.remove_prefix(7);
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  size_t pos = 0;
  std::string_view first;
  // The bound includes the end, so an empty host still enters the loop and is refused for its
  // empty part.
  while (pos <= v4.size()) {
    const size_t dot = v4.find('.', pos);
    const std::string_view part =
        v4.substr(pos, dot == std::string_view::npos ? v4.npos : dot - pos);
    // At most three characters, all digits by the next check, keeps std::stoi from throwing.
    if (part.empty() || part.size() > 3) return false;
    for (char ch : part)
      if (ch < '0' || ch > '9') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == "127";
}

std::string proxyForURL(std::string_view url) {
  if (isLoopbackHost(urlHost(url))) return {};
  // The prefix is 8 characters long, and a shorter URL simply does not match. Anything that is not
  // https takes the HTTP variables.
  const bool https = zolt::EqualFoldASCII(url.substr(0, 8), "https://");
  return https ? getEnvAny("HTTPS_PROXY", "https_proxy") : getEnvAny("HTTP_PROXY", "http_proxy");
}

}  // namespace ozn
