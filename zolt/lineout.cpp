#include "zolt/lineout.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include "zolt/clock.h"
#include "zolt/string.h"

namespace zolt {

namespace {

// How long a print waits for its line to be written before it takes the output as stuck.
constexpr auto kPrintWait = std::chrono::milliseconds(100);

// The whole line, however many writes it takes; false when the descriptor failed.
bool writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking: wait for room, as only this thread does.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return false;  // closed or broken: the line is lost, as a failed write always was
  }
  return true;
}

}  // namespace

struct LineWriter::State {
  const int fd;
  const size_t maxBytes;
  const size_t maxLines;
  std::mutex mu;
  std::condition_variable more;     // a line was queued, or the writer is going
  std::condition_variable written;  // a line was taken off the queue and written
  std::deque<std::string> queue;
  size_t bytes = 0;         // in queue
  uint64_t accepted = 0;    // lines ever queued
  uint64_t done = 0;        // of those, written (or failed)
  uint64_t unreported = 0;  // dropped since the last line that said so
  std::atomic<uint64_t> dropped{0};
  bool started = false;
  bool running = false;  // the thread is up
  bool stopping = false;
  // A print waited for its line in vain: the output is not taking lines, so prints stop
  // waiting until a write ends again.
  bool stuck = false;

  State(int f, size_t b, size_t l) : fd(f), maxBytes(b), maxLines(l) {}

  static void run(std::shared_ptr<State> s) {
    try {
      loop(*s);
    } catch (...) {
      // Thread root: nothing may leave it. The lines still queued go unwritten, and printing
      // goes on, dropping them once the queue is full.
    }
  }

  static void loop(State& st) {
    State* s = &st;
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->more.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
      if (s->queue.empty()) break;
      std::string line = std::move(s->queue.front());
      s->queue.pop_front();
      s->bytes -= line.size();
      lock.unlock();
      (void)writeAll(s->fd, line);
      line = std::string();
      lock.lock();
      ++s->done;
      s->stuck = false;
      s->written.notify_all();
    }
    s->running = false;
    s->written.notify_all();
  }
};

LineWriter::LineWriter(int fd, size_t maxBytes, size_t maxLines)
    : state_(std::make_shared<State>(fd, maxBytes, maxLines)) {}

bool LineWriter::startLocked() {
  State& s = *state_;
  if (s.started) return s.running;
  s.started = true;
  try {
    std::thread(State::run, state_).detach();
    s.running = true;
  } catch (const std::exception&) {
    s.running = false;  // no thread to be had: the callers write themselves
  }
  return s.running;
}

LineWriter::~LineWriter() {
  (void)flush(std::chrono::seconds(1));
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->more.notify_all();
}

void LineWriter::print(std::string_view text) {
  State& s = *state_;
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
  } catch (const std::exception&) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);  // no memory even to queue it
    return;
  }
  std::unique_lock<std::mutex> lock(s.mu);
  if (!startLocked()) {
    lock.unlock();
    (void)writeAll(s.fd, line);
    return;
  }
  const bool fits =
      s.queue.empty() || (s.bytes + line.size() <= s.maxBytes && s.queue.size() < s.maxLines);
  if (!fits) {
    ++s.unreported;
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    if (s.unreported > 0) {
      const uint64_t n = s.unreported;
      std::string note =
          Sprintf("[%s] %llu line%s of output dropped while it was not being read\n",
                  LocalTimeOfDay().c_str(), static_cast<unsigned long long>(n), n == 1 ? "" : "s");
      s.bytes += note.size();
      s.queue.push_back(std::move(note));
      ++s.accepted;
      s.unreported = 0;
    }
    s.bytes += line.size();
    s.queue.push_back(std::move(line));
    ++s.accepted;
  } catch (const std::exception&) {
    ++s.unreported;
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s.more.notify_one();
  // While the output takes lines, a line is out before print returns, so it keeps its place
  // among what the process does next (a status sent, a port opened); a moment's wait in vain
  // marks the output stuck, and later prints go on at once.
  if (s.stuck) return;
  const uint64_t mine = s.accepted;
  if (!s.written.wait_for(lock, kPrintWait, [&] { return s.done >= mine || !s.running; }))
    s.stuck = true;
}

bool LineWriter::flush(std::chrono::milliseconds wait) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  const uint64_t target = s.accepted;
  return s.written.wait_for(lock, wait, [&] { return s.done >= target || !s.running; });
}

uint64_t LineWriter::dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

namespace {

// Room for a burst (the banner, a pass's lines, a few errors) while the reader is slow; a
// reader that takes nothing for longer loses lines instead of stopping the process.
constexpr size_t kStdoutBytes = 64 * 1024;
constexpr size_t kStdoutLines = 256;

// Set as the process ends, once the writer of standard output is going: a line printed after
// that (from a destructor, say) is written at once instead.
std::atomic<bool> stdoutGone{false};

struct StdoutHolder {
  LineWriter lines{STDOUT_FILENO, kStdoutBytes, kStdoutLines};
  ~StdoutHolder() { stdoutGone.store(true); }
};

}  // namespace

LineWriter& StdoutLines() {
  static StdoutHolder holder;
  return holder.lines;
}

void PrintStdoutLine(std::string_view text) {
  if (!stdoutGone.load()) return StdoutLines().print(text);
  std::string line(text);
  line.push_back('\n');
  (void)writeAll(STDOUT_FILENO, line);
}

uint64_t DroppedOutputLines() {
  return StdoutLines().dropped();
}

void FlushOutput(std::chrono::milliseconds wait) {
  (void)StdoutLines().flush(wait);
}

}  // namespace zolt
