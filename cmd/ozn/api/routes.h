#pragma once
// The HTTP query API: routes and handlers, each a pure function of the request target and the
// cache, without sockets. The server that carries them is http/server.h.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/ozn/api/pieces.h"
#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/http/reply.h"
#include "cmd/ozn/http/server.h"

namespace ozn {

// /resolve: name and type from the raw query string; one shared hold of the cache.
Reply dnsHandler(std::string_view rawQuery, const NameCache& cache);
// /names: every record and the last root as one view, taken under one shared hold; the body
// is streamed from the view.
Reply namesHandler(const NameCache& cache, const std::string& mode);

// The /names body encoded piece by piece from a view of the cache: the names sorted by their
// bytes, written by the JSON writer's rules, the same bytes whole or in pieces. Holds the
// view and a few bytes of state, whatever the size of a record: each is written straight into
// the buffers it is given, so a server can hand the body out as fast as its client takes it
// and hold no more than its own buffers meanwhile.
class NamesEncoder final : public BodySource {
 public:
  NamesEncoder(NamesView view, const std::string& mode);
  // The body's length, from the view's counts alone.
  uint64_t size() const noexcept override { return size_; }
  // Writes the next bytes of the body into out and returns how many; 0 once all is written
  // (or when out is empty).
  size_t fill(std::span<char> out) override;
  // What the view keeps that newer states do not share, for the server's budget.
  std::shared_ptr<HeldMemory::Pin> pin() const override { return pin_; }
  bool done() const noexcept { return stage_ == Stage::Done && writer_.done(); }

 private:
  enum class Stage { Head, Names, Tail, Done };
  // Sets the parts that come next; false at the end.
  bool advance();

  NamesView view_;
  std::shared_ptr<HeldMemory::Pin> pin_;
  NameTree::Cursor cursor_;
  std::string head_;  // up to the names' opening bracket
  std::string tail_;  // from the names' closing bracket to the line feed
  uint64_t size_ = 0;
  Stage stage_ = Stage::Head;
  bool firstName_ = true;
  std::array<PieceWriter::Part, 7> parts_;  // the record being written
  PieceWriter writer_;
};

// A /resolve hit written piece by piece, for a reply too large to make at once: the record is
// read from a view of the cache, which keeps it alive as long as the reply is being sent.
class ResolveEncoder final : public BodySource {
 public:
  ResolveEncoder(NamesView view, const Record& rec, std::string label, bool withA, bool withTXT);
  uint64_t size() const noexcept override { return size_; }
  size_t fill(std::span<char> out) override;
  std::shared_ptr<HeldMemory::Pin> pin() const override { return pin_; }

 private:
  NamesView view_;
  std::shared_ptr<HeldMemory::Pin> pin_;
  std::string label_;
  std::array<PieceWriter::Part, 7> parts_;
  size_t count_ = 0;
  uint64_t size_ = 0;
  PieceWriter writer_;
};
// The budget's pin of what view keeps that no newer state of the cache shares: one for all the
// views of a state, its figure kept up to date as stores go on (pinned.h). Null for an empty view.
std::shared_ptr<HeldMemory::Pin> budgetPin(const NamesView& view);

// /health: the number of entries and the last root under one shared hold.
Reply healthHandler(const NameCache& cache, const std::string& mode);
// Every other path: the one-line index text.
Reply rootHandler(const std::string& mode);

// A request target split into its decoded path and its raw query (without "?").
struct RequestTarget {
  std::string path;
  std::string_view rawQuery;  // points into the target given to parseTarget
};

// Accepts the origin form ("/p?q") and the absolute form ("http://host/p?q"). Returns nullopt
// for anything else, for control bytes and for a malformed percent escape in the path.
std::optional<RequestTarget> parseTarget(std::string_view target);

// The clean form of a request path: rooted, no "." or ".." segments, no repeated slashes, and
// a trailing slash kept when the path had one.
std::string cleanRequestPath(std::string_view path);
// True exactly when cleanRequestPath(path) == path; decided without allocating.
bool isCleanPath(std::string_view path);

// The Location of a redirect to path with rawQuery kept: the path percent-escaped where a URL
// path needs it, and any byte of the query that may not appear in a URL escaped, so the result
// never carries CR, LF, NUL, spaces or non-ASCII bytes.
std::string redirectLocation(std::string_view path, std::string_view rawQuery);

// The router: 400 for a target it cannot read, 301 to the clean path for an unclean one, and
// otherwise the handler of the exact path ("/resolve", "/names", "/health") or the index.
Reply route(std::string_view target, const NameCache& cache, const std::string& mode);

// The request -> reply function the server calls for every request it has read: the target
// alone decides (the method, headers and body play no part). A handler that throws gives 500
// with the connection closed; nothing is thrown.
Reply handleRequest(std::string_view target, const NameCache& cache, const std::string& mode);

// handleRequest over the cache and mode, both borrowed (they must outlive every call), as the
// function an HTTPServer is given.
HTTPHandler apiHandler(const NameCache& cache, const std::string& mode);

}  // namespace ozn
