/*
 * Answers one HTTP request target with a Reply, without touching sockets. handleRequest guards
 * route, which parses the target, redirects a path that is not clean and picks a handler by the
 * exact path. Small bodies are made whole; the /names listing and large /resolve replies instead
 * carry an encoder, whose fill makes the body piece by piece. An encoder's writer borrows from the
 * encoder's own members, so the encoder must stay in place while it is read.
 */
#include "cmd/ozn/api/routes.h"

#include <algorithm>
#include <array>
#include <vector>

#include "cmd/ozn/api/names.h"
#include "cmd/ozn/api/querystring.h"
#include "cmd/ozn/json/jsonwrite.h"
#include "cmd/ozn/zone/name.h"
#include "zolt/path.h"
#include "zolt/string.h"

namespace ozn {

namespace {

using jsonwrite::Member;
using jsonwrite::Value;

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "scheme://authority/path?query" -> "/path?query" (possibly empty); nullopt when not that form.
std::optional<std::string_view> stripAbsoluteForm(std::string_view t) {
  // The authority is skipped unexamined up to the first / or ?. With neither, the result is empty,
  // and route then redirects to /.
  const size_t sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i)
    if (!isSchemeChar(t[i], i == 0)) return std::nullopt;
  const std::string_view rest = t.substr(sep + 3);
  const size_t end = rest.find_first_of("/?");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

// Bytes a URL path may carry as they are.
bool pathKeeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // % and ? are not in this list: left as they are in a decoded path, they would be read as an
  // escape or as the start of the query.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Bytes that may not appear in a URL at all; everything else of a raw query is kept.
bool queryEscapes(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  // % is kept here: the query was never decoded, and escaping it would turn an existing %20 into
  // %2520.
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

void appendHTMLEscaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

Reply makeReply(unsigned status, std::string_view contentType, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = contentType;
  r.body = std::move(body);
  return r;
}

Reply badRequest() {
  Reply r = makeReply(400, kTextPlain, "400 Bad Request");
  r.closeConnection = true;
  return r;
}

Reply redirect(std::string_view path, std::string_view rawQuery) {
  Reply r;
  r.status = 301;
  r.contentType = kTextHTML;
  r.location = redirectLocation(path, rawQuery);
  r.body = "<a href=\"";
  appendHTMLEscaped(r.body, r.location);
  r.body += "\">Moved Permanently</a>.\n";
  return r;
}

std::string zoneName(std::string_view label) {
  std::string out;
  out.reserve(label.size() + kZoneSuffix.size());
  out.append(label);
  out.append(kZoneSuffix);
  return out;
}

// A state's figure, passed on to the budget's pin.
class BudgetPin final : public PinWatch {
 public:
  explicit BudgetPin(uint64_t age) : pin(std::make_shared<HeldMemory::Pin>(age)) {}
  void pinned(uint64_t bytes) noexcept override {
    // pinned is noexcept, so an exception from set that got out of it would end the program.
    try {
      pin->set(bytes);
    } catch (const std::exception&) {
      // A lock that cannot be taken: the figure stays as it was until the next one.
    }
  }
  const std::shared_ptr<HeldMemory::Pin> pin;
};

// Replies larger than this are sent piece by piece from a view of the cache, as they are made;
// smaller ones are made whole (in a string of their exact size) and sent.
constexpr uint64_t kStreamAbove = 64 * 1024;

}  // namespace

// Gets the pin tied to the state a view shows. The factory makes a BudgetPin with the state's
// serial as its age, and the cast tests that the watch returned is of that class. Null for a view
// without a state or a watch of another class.
std::shared_ptr<HeldMemory::Pin> budgetPin(const NamesView& view) {
  const CacheState* state = view.state();
  if (!state) return nullptr;
  const auto watch = state->watch([state] { return std::make_shared<BudgetPin>(state->serial()); });
  const auto* budget = dynamic_cast<const BudgetPin*>(watch.get());
  return budget ? budget->pin : nullptr;
}

Reply dnsHandler(std::string_view rawQuery, const NameCache& cache) {
  const std::string name = queryValue(rawQuery, "name");
  const std::string type = queryValue(rawQuery, "type");
  if (name.empty()) {
    const std::array<Member, 1> members{{{"error", Value::text("?name= required")}}};
    return makeReply(200, kTextPlain, jsonwrite::encodeLine(Value::object(members)));
  }
  // One suffix form is removed, then the fully qualified one; nothing else is normalised.
  const std::string label = zolt::TrimSuffix(zolt::TrimSuffix(name, kZoneSuffix), kZoneSuffixFQ);

  // A record whose listing is large comes with a view that keeps it (a reply of it may be
  // streamed); a small one is kept by a reference of its own.
  const Record* rec = nullptr;
  RecordPtr kept;
  NamesView view;
  {
    const auto hold = cache.read();
    rec = hold.find(label);
    if (rec && rec->listedSize() > kStreamAbove) {
      view = hold.view();
    } else {
      kept = RecordPtr::share(rec);
    }
  }

  const std::string full = zoneName(label);
  if (!rec) {
    const std::array<Member, 2> members{
        {{"found", Value::boolean(false)}, {"name", Value::text(full)}}};
    return makeReply(404, kTextPlain, jsonwrite::encodeLine(Value::object(members)));
  }
  // type is compared as exact text, letter case included: without it both lists go out, with A or
  // TXT that list alone, and with another text, such as a or MX, just found and name.
  const bool withA = type.empty() || type == "A";
  const bool withTXT = type.empty() || type == "TXT";
  std::array<Member, 4> members;
  size_t n = 0;
  members[n++] = {"found", Value::boolean(true)};
  members[n++] = {"name", Value::text(full)};
  if (withA) members[n++] = {"A", Value::list(rec->A())};
  if (withTXT) members[n++] = {"TXT", Value::list(rec->TXT())};
  const Value object = Value::object(std::span<const Member>(members.data(), n));
  Reply r = makeReply(200, kApplicationJSON, std::string());
  if (jsonwrite::valueLength(object) + 1 > kStreamAbove) {
    r.stream = std::make_unique<ResolveEncoder>(std::move(view), *rec, label, withA, withTXT);
  } else {
    r.body = jsonwrite::encodeLine(object);
  }
  return r;
}

// The name part borrows label_, not the parameter, which ends with the constructor. rec's lists
// are borrowed too, so rec must live as long as the encoder. view_ has to be initialised before
// pin_, which is read from it.
ResolveEncoder::ResolveEncoder(NamesView view, const Record& rec, std::string label, bool withA,
                               bool withTXT)
    : view_(std::move(view)), pin_(budgetPin(view_)), label_(std::move(label)) {
  using Part = PieceWriter::Part;
  // The keys in the writer's order (ascending bytes): A, TXT, found, name.
  const char* open = "{";
  // open tells how the next key starts: with the brace until a key is out, then with a comma. With
  // TXT alone the text is {"TXT":[…],"found":true,"name":"belvix.qova"} and a line end.
  if (withA) {
    parts_[count_++] = Part::literal("{\"A\":");
    parts_[count_++] = Part::texts(rec.A());
    open = ",";
  }
  if (withTXT) {
    parts_[count_++] = Part::literal(*open == '{' ? "{\"TXT\":" : ",\"TXT\":");
    parts_[count_++] = Part::texts(rec.TXT());
    open = ",";
  }
  parts_[count_++] =
      Part::literal(*open == '{' ? "{\"found\":true,\"name\":\"" : ",\"found\":true,\"name\":\"");
  parts_[count_++] = Part::escaped(label_);
  parts_[count_++] = Part::literal(".qova\"}\n");
  const std::span<const Part> parts(parts_.data(), count_);
  size_ = PieceWriter::length(parts);
  writer_.start(parts);
}

size_t ResolveEncoder::fill(std::span<char> out) {
  return writer_.write(out);
}

// Makes just the head and the tail; entries are built one at a time in advance. writer_ reads
// head_ through a borrowed part, so head_ must not change after this.
NamesEncoder::NamesEncoder(NamesView view, const std::string& mode)
    : view_(std::move(view)), pin_(budgetPin(view_)), cursor_(view_.cursor()) {
  // Keys are written in the writer's order (ascending bytes): count, mode, names, root at the
  // top; each record's entry is its own (listedParts).
  head_ = "{\"count\":";
  head_ += std::to_string(view_.size());
  head_ += ",\"mode\":";
  jsonwrite::appendString(head_, mode);
  head_ += ",\"names\":[";
  tail_ = "],\"root\":";
  jsonwrite::appendString(tail_, view_.lastRoot());
  tail_ += "}\n";
  // An entry's listed size leaves out its comma, and advance puts one before each entry but the
  // first: three names add two commas. The test keeps an empty view from wrapping 0 - 1 round to a
  // huge unsigned number.
  const uint64_t commas = view_.size() > 0 ? view_.size() - 1 : 0;
  size_ = head_.size() + view_.listedBytes() + commas + tail_.size();
  parts_[0] = PieceWriter::Part::literal(head_);
  writer_.start(std::span<const PieceWriter::Part>(parts_.data(), 1));
}

// To be called once writer_ is done, as it overwrites the parts that writer_ reads. Gives writer_
// the next entry, or the tail after the last one; false when the tail has been written.
bool NamesEncoder::advance() {
  using Part = PieceWriter::Part;
  switch (stage_) {
    case Stage::Head:
      stage_ = Stage::Names;
      [[fallthrough]];
    case Stage::Names:
      if (const Record* rec = cursor_.next()) {
        const ListedParts entry = listedParts(*rec, firstName_);
        // The entry is copied into the member array because writer_ keeps a span of it after this
        // call returns.
        std::copy(entry.begin(), entry.end(), parts_.begin());
        firstName_ = false;
        writer_.start(parts_);
        return true;
      }
      stage_ = Stage::Tail;
      parts_[0] = Part::literal(tail_);
      writer_.start(std::span<const Part>(parts_.data(), 1));
      return true;
    case Stage::Tail:
      stage_ = Stage::Done;
      return false;
    case Stage::Done:
      return false;
  }
  return false;
}

// An unfinished writer means out is full; a finished one asks advance for more. Short entries thus
// share a buffer, and a long one spreads over several calls. Once the tail is out, 0 is returned.
size_t NamesEncoder::fill(std::span<char> out) {
  size_t n = 0;
  while (n < out.size()) {
    n += writer_.write(out.subspan(n));
    if (!writer_.done() || !advance()) break;
  }
  return n;
}

Reply namesHandler(const NameCache& cache, const std::string& mode) {
  // One shared hold, for the view alone; the body is encoded from the view after it.
  Reply r = makeReply(200, kApplicationJSON, std::string());
  // The temporary hold lasts to the end of this statement, so it also covers the encoder's
  // constructor, which makes the head and tail but no entry.
  r.stream = std::make_unique<NamesEncoder>(cache.read().view(), mode);
  return r;
}

Reply healthHandler(const NameCache& cache, const std::string& mode) {
  size_t count = 0;
  std::string root;
  {
    // count and root are copied under one hold, so both describe the same moment of the cache, and
    // the reply is encoded after it.
    const auto hold = cache.read();
    count = hold.size();
    root = hold.lastRoot();
  }
  const bool ok = !root.empty() && count > 0;
  const std::array<Member, 4> members{{{"mode", Value::text(mode)},
                                       {"names", Value::count(count)},
                                       {"status", Value::text(ok ? "ok" : "degraded")},
                                       {"tree_root", Value::text(root)}}};
  return makeReply(ok ? 200u : 503u, kApplicationJSON,
                   jsonwrite::encodeLine(Value::object(members)));
}

Reply rootHandler(const std::string& mode) {
  // The dashes are U+2014 in UTF-8.
  std::string body = zolt::Sprintf(
      "OZN %s mode \xE2\x80\x94 /resolve?name=belvix&type=A \xE2\x80\x94 /names \xE2\x80\x94 "
      "/health",
      mode.c_str());
  body.push_back('\n');
  return makeReply(200, kTextPlain, std::move(body));
}

std::optional<RequestTarget> parseTarget(std::string_view target) {
  // Only raw control bytes are refused: %0A passes and is decoded into path, and redirectLocation
  // escapes it again if it is sent back.
  for (const char c : target)
    if (isControl(static_cast<unsigned char>(c))) return std::nullopt;
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    const auto stripped = stripAbsoluteForm(rest);
    if (!stripped) return std::nullopt;
    rest = *stripped;
  }
  const size_t q = rest.find('?');
  RequestTarget out;
  // The query is cut off before decoding, so %3F becomes a ? inside the path. The query stays raw
  // for queryValue to decode.
  if (q != std::string_view::npos) out.rawQuery = rest.substr(q + 1);
  if (!percentUnescape(rest.substr(0, q), /*plusIsSpace=*/false, out.path)) return std::nullopt;
  return out;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') rooted.push_back('/');
  rooted.append(path);
  std::string clean = zolt::CleanPath(rooted, "/");
  // A trailing slash of the request is put back after cleaning, unless the result is / alone:
  // /a/../names/ gives /names/.
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// Walks the segments without building a string. In //health the first segment is empty and not the
// last, so the path is not clean; /names/ ends in an empty last segment, which start <= size still
// visits, and is clean.
bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    // Only the segment after a trailing slash (or the root itself) may be empty.
    if (seg.empty() && !last) return false;
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// path comes decoded and rawQuery as received, so each has its own rule for what to escape: /a b
// gives /a%20b.
std::string redirectLocation(std::string_view path, std::string_view rawQuery) {
  std::string out;
  out.reserve(path.size() + rawQuery.size() + 1);
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (pathKeeps(c)) {
      out.push_back(ch);
    } else {
      appendHex(out, c);
    }
  }
  if (!rawQuery.empty()) {
    out.push_back('?');
    for (const char ch : rawQuery) {
      const auto c = static_cast<unsigned char>(ch);
      if (queryEscapes(c)) {
        appendHex(out, c);
      } else {
        out.push_back(ch);
      }
    }
  }
  return out;
}

Reply route(std::string_view target, const NameCache& cache, const std::string& mode) {
  using counters::HTTPRoute;
  const auto as = [](counters::HTTPRoute h, Reply r) {
    r.route = h;
    return r;
  };
  const auto t = parseTarget(target);
  if (!t) return as(HTTPRoute::Invalid, badRequest());
  // The path is judged after decoding, so an escaped dot segment such as %2e%2e is redirected like
  // a plain one.
  if (!isCleanPath(t->path))
    return as(HTTPRoute::Redirect, redirect(cleanRequestPath(t->path), t->rawQuery));
  if (t->path == "/resolve") return as(HTTPRoute::Resolve, dnsHandler(t->rawQuery, cache));
  if (t->path == "/names") return as(HTTPRoute::Names, namesHandler(cache, mode));
  if (t->path == "/health") return as(HTTPRoute::Health, healthHandler(cache, mode));
  // Every other clean path, / and unknown ones alike, gets the help text with status 200, and
  // route keeps its default.
  return rootHandler(mode);
}

// The handler captures references, so cache and mode must outlive it. It passes on the target
// alone: nothing else in the request changes the reply.
HTTPHandler apiHandler(const NameCache& cache, const std::string& mode) {
  return [&cache, &mode](const HTTPRequest& request) {
    return handleRequest(request.target, cache, mode);
  };
}

// The guard covers making the Reply. A streamed body is made later by fill, outside this try.
Reply handleRequest(std::string_view target, const NameCache& cache, const std::string& mode) {
  try {
    return route(target, cache, mode);
  } catch (const std::exception&) {
    Reply reply;
    reply.status = 500;
    reply.contentType = kTextPlain;
    reply.body = "500 Internal Server Error";
    reply.closeConnection = true;
    return reply;
  }
}

}  // namespace ozn
