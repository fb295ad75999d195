#pragma once
// Lexical path building: no file-system access, no links resolved.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// A cleaned path; relative segments are anchored at Env("DIR_HOME") (or "." when empty).
// With no segments the home is returned unchanged.
std::string Path(const std::vector<std::string>& segments);
inline std::string Path(std::initializer_list<std::string> segments) {
  return Path(std::vector<std::string>(segments));
}

// Path with an explicit separator and home, as the fill and tests use it.
std::string PathWith(std::string_view ds, std::string_view home,
                     const std::vector<std::string>& segments);

// True for a leading "/" or a drive form "X:/" / "X:\", where X is any one character (one
// UTF-8 sequence, or a single byte that starts none).
bool PathIsAbs(std::string_view p);

// Lexical clean: collapses separators, drops "." and resolves ".." without climbing above root.
std::string CleanPath(std::string_view p, std::string_view ds);

// The parts with sep between each two; no parts give "".
std::string Join(std::string_view sep, const std::vector<std::string>& parts);

}  // namespace zolt
