#pragma once
// Whether a stream is connected to the systemd journal.

#include <string_view>

namespace zolt {

// True when journalStream (the value of JOURNAL_STREAM, "DEVICE:INODE" in decimal, as systemd
// sets it for a service whose output goes to the journal) names the file that fd is open on. A
// process whose output was redirected elsewhere inherits the variable but not the stream, so an
// empty, malformed or other value is false.
bool StreamIsJournal(int fd, std::string_view journalStream);

}  // namespace zolt
