/*
 * Decides whether a descriptor is the journal's stream by comparing the device and inode of its
 * open file with the pair given as text.
 */
#include "zolt/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace zolt {

bool StreamIsJournal(int fd, std::string_view journalStream) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view s, uint64_t& out) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole piece has to be digits: "12x" stops before its end and is refused.
    return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
  };
  uint64_t device = 0, inode = 0;
  if (!number(journalStream.substr(0, colon), device) ||
      !number(journalStream.substr(colon + 1), inode))
    return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

}  // namespace zolt
