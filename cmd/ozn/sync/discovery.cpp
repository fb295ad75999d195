#include "cmd/ozn/sync/discovery.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cmd/ozn/cache/textlist.h"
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

// The text as the comment grammar reads it, valid UTF-8 with each stray byte as U+FFFD: the
// text itself when it is valid already (the usual case, and no copy), else a repaired copy
// kept in repaired.
std::string_view readable(std::string_view text, std::string& repaired) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = zolt::UTF8SequenceLength(text, i);
    if (n == 0) {
      repaired = zolt::ValidUTF8(text);
      return repaired;
    }
    i += n;
  }
  return text;
}

// Calls f on every non-empty segment of text between separators, in order, while f returns
// true. The separators are ASCII, so on valid UTF-8 a byte search finds exactly the characters.
template <class F>
void forEachSegment(std::string_view text, char sep, F&& f) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && !f(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

// The value of the last field named key of a readable comment, as a view into it.
std::optional<std::string_view> fieldOf(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  forEachSegment(text, ';', [&](std::string_view seg) {
    const size_t eq = seg.find('=');
    if (eq != std::string_view::npos && eq >= 1 && seg.substr(0, eq) == key)
      found = seg.substr(eq + 1);
    return true;
  });
  return found;
}

}  // namespace

ChainAliasView ChainAliasList::operator[](size_t i) const noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data()) + starts_[i];
  ChainAliasView v;
  v.Name = packed::readText(p);
  v.Address = packed::readText(p);
  v.Comment = packed::readText(p);
  return v;
}

void ChainAliasList::reserve(size_t bytes, size_t count) {
  bytes_.reserve(bytes);
  starts_.reserve(count);
}

size_t ChainAliasList::cost(size_t name, size_t address, size_t comment) noexcept {
  return sizeof(uint32_t) + packed::lengthSize(name) + name + packed::lengthSize(address) +
         address + packed::lengthSize(comment) + comment;
}

void ChainAliasList::push_back(const ChainAliasView& alias) {
  const size_t at = bytes_.size();
  const size_t add =
      cost(alias.Name.size(), alias.Address.size(), alias.Comment.size()) - sizeof(uint32_t);
  if (at + add > UINT32_MAX) throw std::length_error("alias list over 4 GiB");
  // Room for the place first, so that a failure leaves the list as it was.
  if (starts_.size() == starts_.capacity())
    starts_.reserve(std::max<size_t>(64, 2 * starts_.capacity()));
  bytes_.resize(at + add);
  auto* p = reinterpret_cast<uint8_t*>(bytes_.data()) + at;
  for (const std::string_view text : {alias.Name, alias.Address, alias.Comment}) {
    p = packed::writeLength(p, text.size());
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  }
  starts_.push_back(static_cast<uint32_t>(at));
}

std::optional<std::string> commentField(std::string_view comment, std::string_view key) {
  std::string repaired;
  const auto value = fieldOf(readable(comment, repaired), key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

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
  std::string repaired;
  forEachSegment(readable(comment, repaired), ';', [&](std::string_view seg) {
    const size_t eq = seg.find('=');
    if (eq != std::string_view::npos && eq >= 1)
      fields.insert_or_assign(std::string(seg.substr(0, eq)), std::string(seg.substr(eq + 1)));
    return true;
  });
  return fields;
}

std::optional<NameRecord> ParseDNSFromComment(std::string_view comment) {
  // Read in place: no field, entry or part is copied but the texts the record keeps, and the
  // record is held to what one answer of the node may give a name.
  std::string repaired;
  const auto value = fieldOf(readable(comment, repaired), "dns");
  if (!value || value->empty()) return std::nullopt;

  NameRecord rec;
  size_t entries = 0;
  size_t texts = 0;
  bool over = false;
  const char sep = value->find('|') != std::string_view::npos ? '|' : ',';
  forEachSegment(*value, sep, [&](std::string_view entry) {
    if (++entries > peerdecode::kMaxRecordEntries) {
      over = true;
      return false;
    }
    // type:name:value, the value keeping any further colons.
    const size_t first = entry.find(':');
    if (first == std::string_view::npos) return true;
    const size_t second = entry.find(':', first + 1);
    if (second == std::string_view::npos) return true;
    const std::string_view type = entry.substr(0, first);
    std::vector<std::string>* list = nullptr;
    if (type == "A" || type == "CNAME") {
      list = &rec.A;
    } else if (type == "AAAA") {
      list = &rec.AAAA;
    } else if (type == "TXT") {
      list = &rec.TXT;
    } else if (type == "NS") {
      list = &rec.NS;
    } else {
      return true;
    }
    if (++texts > peerdecode::kMaxRecordTexts) {
      over = true;
      return false;
    }
    list->emplace_back(entry.substr(second + 1));
    return true;
  });
  if (over) return std::nullopt;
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
