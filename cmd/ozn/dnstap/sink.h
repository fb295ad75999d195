#pragma once
// The dnstap sink: DNS messages logged by the answering threads, sent as Frame Streams of
// content type "protobuf:dnstap.Dnstap" to a reader on a Unix socket (fstrm_capture, or a DNS
// collector) by one writer thread of the sink's own. The answering threads only copy a message
// into a bounded queue and never wait: while the queue is full, the reader is slow or there is
// no reader, messages are dropped and counted. The writer reconnects to a reader that went away
// and came back.
//
// A listener keeps a Sink* that is null when dnstap is off, so the cost when off is one test of
// a pointer:
//   if (dnstap) dnstap->logQuery(client, server, Transport::UDP, query, received);

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "cmd/ozn/dnstap/message.h"
#include "cmd/ozn/dnstap/ring.h"
#include "zolt/error.h"

namespace ozn::dnstap {

// The Frame Streams content type of every stream the sink writes.
inline constexpr std::string_view kContentType = "protobuf:dnstap.Dnstap";

struct SinkOptions {
  std::string socketPath;  // the reader's Unix socket
  std::string version;     // the server's version: each message says "ozn <version>"
  std::string identity;    // empty: the host name
  // The queue's room, in bytes (rounded up to a power of two; 256 KiB at least, so that the
  // largest DNS message fits): a message takes its own length and 88 bytes more.
  size_t queueBytes = size_t{4} << 20;
  // The wait between attempts to reach a reader that is not there.
  std::chrono::milliseconds reconnectInterval{1000};
  // How long a reader may take to answer the opening handshake or the closing one.
  std::chrono::milliseconds handshakeTimeout{2000};
  // How long the destructor goes on sending what is queued to a slow reader.
  std::chrono::milliseconds stopGrace{2000};
};

struct SinkStats {
  uint64_t written = 0;      // messages handed to a reader
  uint64_t dropped = 0;      // messages logged but not written
  uint64_t connections = 0;  // streams opened (handshakes completed)
  bool connected = false;    // a stream is open now
};

// The wall-clock time, for the query and response times a listener passes.
timespec wallClock() noexcept;

class Sink {
 public:
  // Starts the writer, which connects to options.socketPath in the background (a reader that
  // is not there yet is no failure: messages are dropped until it is). Returns null and the
  // reason (dnstap.open) when the path cannot name a Unix socket or the queue, the writer
  // thread or its descriptors cannot be had.
  static std::unique_ptr<Sink> open(const SinkOptions& options, zolt::ErrorPtr& err);
  struct Key;  // only open() constructs a sink
  Sink(const Key&, const SinkOptions& options);
  // Sends what is queued (for at most stopGrace), ends the stream and joins the writer. No
  // thread may be logging then.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Any thread, never waiting: an AUTH_QUERY of query (copied), received at received from
  // client by server over transport.
  void logQuery(const Endpoint& client, const Endpoint& server, Transport transport,
                std::span<const uint8_t> query, const timespec& received) noexcept;
  // Any thread, never waiting: an AUTH_RESPONSE of response (copied), sent at sent to client
  // for the query received at queryReceived.
  void logResponse(const Endpoint& client, const Endpoint& server, Transport transport,
                   std::span<const uint8_t> response, const timespec& queryReceived,
                   const timespec& sent) noexcept;

  // Any thread: true while a reader is connected and a message logged before this call has not
  // been handed to it yet (queued, or in the batch being written). A stop asks it until it is
  // false, once nothing logs any more, so what was logged reaches the reader.
  bool unsent() const noexcept;

  // Messages dropped so far (ozn_dnstap_dropped_total).
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  SinkStats stats() const noexcept;

 private:
  struct Writer;
  void log(const Event& e) noexcept;
  // The writer thread: its root, its loop, one batch written or dropped, and its waits.
  void run() noexcept;
  void serve();
  size_t sendBatch();
  size_t discardQueued();
  void idle(std::chrono::steady_clock::time_point idleSince);
  void lost();
  void drop() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }
  void wake() noexcept;

  const SinkOptions options_;
  Ring ring_;
  std::unique_ptr<Writer> writer_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> waiting_{false};  // the writer sleeps until a writer of the ring wakes it
  std::atomic<bool> sending_{false};  // the writer holds a batch taken from the ring
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> connections_{0};
  std::thread thread_;
};

}  // namespace ozn::dnstap
