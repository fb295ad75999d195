#pragma once
// Lines to a descriptor that whoever prints never waits on for long: a thread of their own
// writes them from a bounded queue, each line whole and in the order given. While the output
// takes lines, a print returns once its line is written (so lines keep their place among what
// the process does next); a print whose line is not out within 100 ms marks the output stuck,
// and prints then return at once until a write ends again. When nobody reads the output (a log
// collector that is stuck, a pipe whose reader stopped), the queue fills and the lines that do
// not fit are dropped and counted; the first line taken once there is room again is preceded by
// one saying how many went.
//
// Why a thread and not non-blocking writes: the descriptor is usually shared (a pipe, a
// terminal, the journal's socket), and O_NONBLOCK belongs to the open file, not to us, so
// setting it would change it under every other holder; a write that can block, on a thread
// whose only work it is, leaves it as it was. And a line is written by that thread until it is
// all out, so a partial write can never leave half a line behind another one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zolt {

class LineWriter {
 public:
  // The queue holds at most maxBytes of lines, or maxLines of them; a line larger than
  // maxBytes is still taken when the queue is empty.
  LineWriter(int fd, size_t maxBytes, size_t maxLines);
  // Waits a moment for what is queued, then lets the thread go (with the queue's state, should
  // its write never return).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues text and a line feed, or drops it when the queue is full, and waits for it to be
  // written unless the output is stuck (at most 100 ms). Safe from any thread.
  void print(std::string_view text);
  // Waits at most wait for every line queued so far to be written (or to fail); true when they
  // were.
  bool flush(std::chrono::milliseconds wait);
  // Lines dropped since the start.
  uint64_t dropped() const;

  struct State;  // shared with the thread, which may outlive the writer

 private:
  // Starts the thread on first use, with the state's lock held; false when none could start.
  bool startLocked();

  std::shared_ptr<State> state_;
};

// The process's standard output as a LineWriter, and what it dropped.
LineWriter& StdoutLines();
// Println's way there: text and a line feed through StdoutLines() (written at once once the
// process is ending and that writer is gone).
void PrintStdoutLine(std::string_view text);
uint64_t DroppedOutputLines();
// Waits up to wait for what standard output has queued, before the process ends without
// running its destructors (std::_Exit).
void FlushOutput(std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace zolt
