/*
 * Builds paths purely from text, with the separator as a parameter. PathWith joins the segments,
 * puts the home in front unless the result is absolute, and hands it to CleanPath, which splits it
 * and rebuilds it from a stack of kept segments. Path does the same with separator and home taken
 * from Env.
 */
#include "zolt/path.h"

#include "zolt/info.h"
#include "zolt/string.h"

namespace zolt {

std::string Join(std::string_view sep, const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool PathIsAbs(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  // The drive is the first character, whatever it is: a UTF-8 sequence, or one stray byte.
  const size_t n = UTF8SequenceLength(p, 0);
  const size_t drive = n == 0 ? 1 : n;
  // For "C:/x" drive is 1, so p[1] and p[2] are checked; "C:x" stays relative.
  return p.size() >= drive + 2 && p[drive] == ':' && (p[drive + 1] == '/' || p[drive + 1] == '\\');
}

std::string CleanPath(std::string_view p, std::string_view ds) {
  if (p.empty()) return ".";
  if (ds.empty()) return std::string(p);  // never happens: callers pass the DS entry
  const bool rooted = HasPrefix(p, ds);
  std::vector<std::string> list;
  for (auto& seg : Split(p, ds)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // "a/b/../c" gives "a/c". With no name left to remove, a rooted path drops the ".." ("/../a"
      // is "/a") and a relative one keeps it ("../a").
      if (!list.empty() && list.back() != "..") {
        list.pop_back();
      } else if (!rooted) {
        list.push_back("..");
      }
      continue;
    }
    list.push_back(std::move(seg));
  }
  std::string out = Join(ds, list);
  if (rooted) out = std::string(ds) + out;
  if (out.empty() || (rooted && out == ds)) return rooted ? std::string(ds) : ".";
  return out;
}

std::string PathWith(std::string_view ds, std::string_view home,
                     const std::vector<std::string>& segments) {
  const std::string h = home.empty() ? std::string(".") : std::string(home);
  if (segments.empty()) return h;
  const std::string p = Join(ds, segments);
  if (PathIsAbs(p)) return CleanPath(p, ds);
  return CleanPath(h + std::string(ds) + p, ds);
}

std::string Path(const std::vector<std::string>& segments) {
  return PathWith(Env("DS"), Env("DIR_HOME"), segments);
}

}  // namespace zolt
