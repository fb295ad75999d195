#include "cmd/ozn/sync/discovery.h"

#include "cmd/ozn/sync/peerdecode.h"
#include "zolt/string.h"

namespace ozn {

namespace {

// Splitting walks characters: an invalid byte comes out as U+FFFD. The separators are ASCII and
// never part of a longer character, so splitting the repaired text byte by byte is the same.
std::vector<std::string> splitNonEmpty(std::string_view input, char sep) {
  std::vector<std::string> out;
  for (auto& part : zolt::Split(zolt::ValidUTF8(input), std::string_view(&sep, 1))) {
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

std::vector<std::string> splitSemicolon(std::string_view input) {
  return splitNonEmpty(input, ';');
}
std::vector<std::string> splitPipe(std::string_view input) {
  return splitNonEmpty(input, '|');
}
std::vector<std::string> splitComma(std::string_view input) {
  return splitNonEmpty(input, ',');
}

std::vector<std::string> splitColon(std::string_view input, int maxParts) {
  if (maxParts < 1) maxParts = 1;
  std::string rest = zolt::ValidUTF8(input);
  std::vector<std::string> out;
  for (size_t colon; static_cast<int>(out.size()) < maxParts - 1 &&
                     (colon = rest.find(':')) != std::string::npos;) {
    out.push_back(rest.substr(0, colon));
    rest.erase(0, colon + 1);
  }
  out.push_back(std::move(rest));
  return out;
}

long indexOf(std::string_view input, char32_t target) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string want;
  zolt::AppendUTF8(want, target);
  for (size_t i = 0; i < input.size();) {
    const size_t n = zolt::UTF8SequenceLength(input, i);
    if ((n == 0 ? kReplacement : input.substr(i, n)) == want) return static_cast<long>(i);
    i += n == 0 ? 1 : n;
  }
  return -1;
}

std::map<std::string, std::string> parseAliasComment(std::string_view comment) {
  std::map<std::string, std::string> fields;
  for (const std::string& seg : splitSemicolon(comment)) {
    const long eq = indexOf(seg, U'=');
    if (eq < 1) continue;
    const size_t at = static_cast<size_t>(eq);
    fields.insert_or_assign(seg.substr(0, at), seg.substr(at + 1));
  }
  return fields;
}

std::optional<NameRecord> ParseDNSFromComment(std::string_view comment) {
  const auto fields = parseAliasComment(comment);
  const auto it = fields.find("dns");
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  const std::string& value = it->second;

  NameRecord rec;
  const auto entries = zolt::Contains(value, "|") ? splitPipe(value) : splitComma(value);
  for (const std::string& entry : entries) {
    const auto parts = splitColon(entry, 3);
    if (parts.size() < 3) continue;
    const std::string& type = parts[0];
    const std::string& v = parts[2];
    if (type == "A" || type == "CNAME") {
      rec.A.push_back(v);
    } else if (type == "AAAA") {
      rec.AAAA.push_back(v);
    } else if (type == "TXT") {
      rec.TXT.push_back(v);
    } else if (type == "NS") {
      rec.NS.push_back(v);
    }
  }
  if (rec.A.empty() && rec.AAAA.empty() && rec.TXT.empty() && rec.NS.empty()) return std::nullopt;
  return rec;
}

ChainAliasList getChainAliases(HTTPTransport& http, std::string_view daemonURL) {
  HTTPPost post;
  post.url = std::string(daemonURL) + "/json_rpc";
  post.body = std::string(kAliasRequestBody);
  HTTPResult res = http.post(post);
  if (!res.response) {
    if (res.failure != HTTPFailure::BadRequest) {
      zolt::Println(
          zolt::Sprintf("[discover] Chain RPC failed: %s", zolt::ErrorText(res.err).c_str()),
          zolt::Priority::Warning);
    }
    return {};
  }
  auto aliases = peerdecode::chainAliases(res.response->body);
  if (!aliases) return {};
  return std::move(*aliases);
}

}  // namespace ozn
