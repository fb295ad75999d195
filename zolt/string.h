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

// A read-only byte stream over s.
std::istringstream NewReader(std::string s);

}  // namespace zolt
