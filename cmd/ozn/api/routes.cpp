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

}  // namespace

Reply dnsHandler(std::string_view rawQuery, const NameCache& cache) {
  const std::string name = queryValue(rawQuery, "name");
  const std::string type = queryValue(rawQuery, "type");
  if (name.empty()) {
    const std::array<Member, 1> members{{{"error", Value::text("?name= required")}}};
    return makeReply(200, kTextPlain, jsonwrite::encodeLine(Value::object(members)));
  }
  // One suffix form is removed, then the fully qualified one; nothing else is normalised.
  const std::string label = zolt::TrimSuffix(zolt::TrimSuffix(name, kZoneSuffix), kZoneSuffixFQ);

  RecordPtr rec;
  {
    const auto hold = cache.read();
    rec = hold.get(label);
  }

  const std::string full = zoneName(label);
  if (!rec) {
    const std::array<Member, 2> members{
        {{"found", Value::boolean(false)}, {"name", Value::text(full)}}};
    return makeReply(404, kTextPlain, jsonwrite::encodeLine(Value::object(members)));
  }
  std::array<Member, 4> members;
  size_t n = 0;
  members[n++] = {"found", Value::boolean(true)};
  members[n++] = {"name", Value::text(full)};
  if (type.empty() || type == "A") members[n++] = {"A", Value::list(rec->A())};
  if (type.empty() || type == "TXT") members[n++] = {"TXT", Value::list(rec->TXT())};
  return makeReply(
      200, kApplicationJSON,
      jsonwrite::encodeLine(Value::object(std::span<const Member>(members.data(), n))));
}

NamesEncoder::NamesEncoder(NamesView view, const std::string& mode)
    : view_(std::move(view)), cursor_(view_.cursor()) {
  // Keys are written in the writer's order (ascending bytes): count, mode, names, root at the
  // top; each record's entry is its own (appendListed).
  head_ = "{\"count\":";
  head_ += std::to_string(view_.size());
  head_ += ",\"mode\":";
  jsonwrite::appendString(head_, mode);
  head_ += ",\"names\":[";
  tail_ = "],\"root\":";
  jsonwrite::appendString(tail_, view_.lastRoot());
  tail_ += "}\n";
  const uint64_t commas = view_.size() > 0 ? view_.size() - 1 : 0;
  size_ = head_.size() + view_.listedBytes() + commas + tail_.size();
}

void NamesEncoder::nextPiece() {
  constexpr size_t kPiece = 8192;
  piece_.clear();
  sent_ = 0;
  switch (stage_) {
    case Stage::Head:
      piece_.swap(head_);
      stage_ = Stage::Names;
      return;
    case Stage::Names:
      while (piece_.size() < kPiece) {
        const Record* rec = cursor_.next();
        if (!rec) {
          stage_ = Stage::Tail;
          return;
        }
        if (!firstName_) piece_.push_back(',');
        firstName_ = false;
        appendListed(piece_, *rec);
      }
      return;
    case Stage::Tail:
      piece_.swap(tail_);
      stage_ = Stage::Done;
      return;
    case Stage::Done:
      return;
  }
}

size_t NamesEncoder::fill(std::span<char> out) {
  size_t n = 0;
  while (n < out.size()) {
    if (sent_ == piece_.size()) {
      if (stage_ == Stage::Done) break;
      nextPiece();
      continue;
    }
    const size_t take = std::min(out.size() - n, piece_.size() - sent_);
    piece_.copy(out.data() + n, take, sent_);
    sent_ += take;
    n += take;
  }
  return n;
}

Reply namesHandler(const NameCache& cache, const std::string& mode) {
  // One shared hold, for the view alone; the body is encoded from the view after it.
  Reply r = makeReply(200, kApplicationJSON, std::string());
  r.stream = std::make_unique<NamesEncoder>(cache.read().view(), mode);
  return r;
}

Reply healthHandler(const NameCache& cache, const std::string& mode) {
  size_t count = 0;
  std::string root;
  {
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
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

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
  if (!isCleanPath(t->path))
    return as(HTTPRoute::Redirect, redirect(cleanRequestPath(t->path), t->rawQuery));
  if (t->path == "/resolve") return as(HTTPRoute::Resolve, dnsHandler(t->rawQuery, cache));
  if (t->path == "/names") return as(HTTPRoute::Names, namesHandler(cache, mode));
  if (t->path == "/health") return as(HTTPRoute::Health, healthHandler(cache, mode));
  return rootHandler(mode);
}

HTTPHandler apiHandler(const NameCache& cache, const std::string& mode) {
  return [&cache, &mode](const HTTPRequest& request) {
    return handleRequest(request.target, cache, mode);
  };
}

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
