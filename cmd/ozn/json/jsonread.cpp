#include "cmd/ozn/json/jsonread.h"

// Boost.JSON's implementation, compiled once for the whole program.
#include <boost/json/src.hpp>

#include "zolt/string.h"

namespace ozn::jsonread {

namespace {

// The four hex digits at text[i], or -1.
long hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char ch = text[k];
    const int d = zolt::HexDigitValue(ch);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One member of a top-level object: its name as decoded, and its value's bytes as received.
struct TopMember {
  std::string name;
  std::string_view raw;
};

// One pass over JSON text, without recursion, so no depth of nesting can exhaust the stack.
// Checks that the text is exactly one JSON value (RFC 8259). While at it, it can write the copy
// that Boost parses: a \u escape that is one half of a UTF-16 surrogate pair without the other
// becomes \ufffd, and every container that opens deeper than kMaxDepth becomes null. It can also
// list the members of a top-level object.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // prepared: set to the copy for Boost, or left empty when that copy would equal the text.
  bool run(std::string* prepared, std::vector<TopMember>* members) {
    out_ = prepared;
    members_ = members;
    enum class Want { Value, ValueOrClose, Name, NameOrClose, Colon, After };
    Want want = Want::Value;
    while (true) {
      while (i_ < t_.size() &&
             (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
        ++i_;
      if (i_ == t_.size()) break;
      const char ch = t_[i_];
      switch (want) {
        case Want::ValueOrClose:
          if (ch == ']') {
            close();
            want = Want::After;
            continue;
          }
          [[fallthrough]];
        case Want::Value:
          if (topLevelMember()) valueStart_ = i_;
          if (ch == '{' || ch == '[') {
            open(ch == '{');
            want = ch == '{' ? Want::NameOrClose : Want::ValueOrClose;
            continue;
          }
          if (!(ch == '"'                               ? string(nullptr)
                : ch == '-' || (ch >= '0' && ch <= '9') ? number()
                                                        : literal()))
            return false;
          endValue();
          want = Want::After;
          continue;
        case Want::NameOrClose:
          if (ch == '}') {
            close();
            want = Want::After;
            continue;
          }
          [[fallthrough]];
        case Want::Name: {
          if (ch != '"') return false;
          std::string* name = nullptr;
          if (topLevelMember()) {
            members_->push_back({});
            name = &members_->back().name;
          }
          if (!string(name)) return false;
          if (name) *name = zolt::ValidUTF8(*name);
          want = Want::Colon;
          continue;
        }
        case Want::Colon:
          if (ch != ':') return false;
          ++i_;
          want = Want::Value;
          continue;
        case Want::After:
          if (stack_.empty()) return false;  // data after the value
          if (ch == ',') {
            ++i_;
            want = stack_.back() ? Want::Name : Want::Value;
          } else if (ch == (stack_.back() ? '}' : ']')) {
            close();
          } else {
            return false;
          }
          continue;
      }
    }
    if (want != Want::After || !stack_.empty()) return false;
    if (out_ && modified_) out_->append(t_.substr(copied_));
    return true;
  }

  bool topIsObject() const { return topIsObject_; }

 private:
  // Within the members of a top-level object whose names are wanted.
  bool topLevelMember() const {
    return members_ != nullptr && stack_.size() == 1 && stack_.front();
  }

  void open(bool object) {
    if (stack_.empty()) topIsObject_ = object;
    if (stack_.size() == kMaxDepth && skipFrom_ == 0) {
      replace(i_, "null");
      skipFrom_ = kMaxDepth + 1;
    }
    stack_.push_back(object);
    ++i_;
  }

  void close() {
    ++i_;
    if (skipFrom_ != 0 && stack_.size() == skipFrom_) {
      copied_ = i_;
      skipFrom_ = 0;
    }
    stack_.pop_back();
    endValue();
  }

  void endValue() {
    if (topLevelMember() && !members_->empty())
      members_->back().raw = t_.substr(valueStart_, i_ - valueStart_);
  }

  // Writes what comes before at, then text in place of what follows (up to copied_, set by the
  // caller once it knows the end).
  void replace(size_t at, std::string_view text) {
    if (out_ == nullptr || skipFrom_ != 0) return;
    if (!modified_) out_->reserve(t_.size());
    modified_ = true;
    out_->append(t_.substr(copied_, at - copied_));
    out_->append(text);
  }

  // The string at i_, its escapes undone into decoded when that is set.
  bool string(std::string* decoded) {
    ++i_;
    while (i_ < t_.size()) {
      const char ch = t_[i_];
      if (ch == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(ch) < 0x20) return false;
      if (ch != '\\') {
        if (decoded) *decoded += ch;
        ++i_;
        continue;
      }
      if (i_ + 1 >= t_.size()) return false;
      const char e = t_[i_ + 1];
      if (e != 'u') {
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        const size_t k = kFrom.find(e);
        if (k == std::string_view::npos) return false;
        if (decoded) *decoded += kTo[k];
        i_ += 2;
        continue;
      }
      const long u = hex4(t_, i_ + 2);
      if (u < 0) return false;
      if (u >= 0xD800 && u <= 0xDBFF && t_.substr(i_ + 6, 2) == "\\u") {
        const long low = hex4(t_, i_ + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          if (decoded)
            zolt::AppendUTF8(
                *decoded, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
          i_ += 12;
          continue;
        }
      }
      if (u >= 0xD800 && u <= 0xDFFF) {
        // Half a pair: read as U+FFFD, as a byte of invalid UTF-8 is.
        replace(i_, "\\ufffd");
        if (out_ && skipFrom_ == 0) copied_ = i_ + 6;
        if (decoded) zolt::AppendUTF8(*decoded, 0xFFFD);
      } else if (decoded) {
        zolt::AppendUTF8(*decoded, static_cast<char32_t>(u));
      }
      i_ += 6;
    }
    return false;
  }

  bool digits() {
    const size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
      ++i_;
    return i_ > start;
  }

  bool number() {
    const size_t start = i_;
    const bool negative = t_[i_] == '-';
    if (negative) ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ >= t_.size() || (t_[i_] != 'e' && t_[i_] != 'E')) return true;
    const bool zero = t_.substr(start, i_ - start).find_first_of("123456789") == t_.npos;
    ++i_;
    const bool tiny = i_ < t_.size() && t_[i_] == '-';
    if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
    const size_t exponent = i_;
    if (!digits()) return false;
    // An exponent of ten digits or more is far outside double range, and Boost refuses it: the
    // copy holds the value it stands for, so such a number costs no more than 1e400 does.
    const size_t first = t_.find_first_not_of('0', exponent);
    if (first < i_ && i_ - first >= 10) {
      replace(start, tiny || zero ? (negative ? "-0.0" : "0.0") : (negative ? "-1e999" : "1e999"));
      if (out_ && skipFrom_ == 0) copied_ = i_;
    }
    return true;
  }

  bool literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::vector<bool> stack_;  // true: object
  bool topIsObject_ = false;
  std::string* out_ = nullptr;
  bool modified_ = false;
  size_t copied_ = 0;    // text before this is in *out_ (once modified_)
  size_t skipFrom_ = 0;  // depth of the container being written as null; 0: none
  std::vector<TopMember>* members_ = nullptr;
  size_t valueStart_ = 0;
};

}  // namespace

bool prepare(std::string_view text, std::string& prepared) {
  prepared.clear();
  return Scanner(text).run(&prepared, nullptr);
}

std::optional<std::string_view> rawMember(std::string_view text, std::string_view name) {
  std::vector<TopMember> members;
  Scanner scan(text);
  if (!scan.run(nullptr, &members) || !scan.topIsObject()) return std::nullopt;
  // As member() picks from the parsed object, where a repeated name holds its last value.
  auto last = [&members](std::string_view key) -> std::optional<std::string_view> {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
      if (it->name == key) return it->raw;
    return std::nullopt;
  };
  if (auto exact = last(name)) return exact;
  for (const TopMember& m : members)
    if (zolt::EqualFoldASCII(m.name, name)) return last(m.name);
  return std::nullopt;
}

}  // namespace ozn::jsonread
