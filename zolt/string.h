#pragma once
// Thin text and output functions: direct uses of the platform's own facilities.

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// printf-style formatting into a text. Pass std::string arguments as .c_str().
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text and a line feed to standard output, whole, in the order of the calls, and without
// ever waiting on its reader: a line that cannot be queued for writing is dropped and counted
// (zolt/lineout.h). A failed write is ignored. Safe to call from any thread: lines never
// interleave.
void Println(std::string_view text);

// How much a line matters, for a reader that sorts lines by it (the journal).
enum class Priority { Info, Warning, Error };
// Println with a priority: with priority prefixes on, a warning goes out as "<4>" + text and an
// error as "<3>" + text (syslog's levels, which journald reads off and strips); otherwise exactly
// as Println(text).
void Println(std::string_view text, Priority priority);
// Turns the prefixes on or off (off at start). On, an info line that itself begins with '<' gets
// "<6>" so it is not read as a prefix. Set before any thread prints.
void SetPriorityPrefixes(bool on);

// Where Println writes. Tests replace it before starting any thread; null restores stdout.
using LineSink = std::function<void(std::string_view line_with_newline)>;
void SetPrintlnSink(LineSink sink);

bool Contains(std::string_view s, std::string_view substr);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
bool HasPrefix(std::string_view s, std::string_view prefix);
// Parts between occurrences of sep, empty parts included; no sep gives s itself.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Concat(const std::vector<std::string>& parts);
// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the byte there
// starts none (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t UTF8SequenceLength(std::string_view s, size_t i);
// Appends the UTF-8 bytes of the character r (at most U+10FFFF) to out.
void AppendUTF8(std::string& out, char32_t r);
// s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// ASCII letter case: A-Z and a-z compare equal, every other byte (UTF-8 included) only to
// itself. The one fold of the code base: names, JSON member names, header tokens, URL parts.
constexpr char LowerASCII(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string LowerASCII(std::string_view s);
inline bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

// s without the spaces and tabs at either end.
constexpr std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// url with the password of its user information (scheme://user:password@host) shown as ***;
// any other text as it is.
std::string MaskURLPassword(std::string_view url);

// A read-only byte stream over s.
std::istringstream NewReader(std::string s);

}  // namespace zolt
