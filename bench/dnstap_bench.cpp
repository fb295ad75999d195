// The cost of dnstap on the answering thread: a query and its response logged with a reader
// attached (Debian's fstrm_capture writing to /dev/null), from one thread and from several at
// once; the same with no reader (the drop path); and dnstap off (a null sink). Beside them, the
// writer thread's cost: one message encoded, and messages written to the reader per second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/dnstap/sink.h"

extern char** environ;

namespace {

using namespace ozn::dnstap;

// A typical exchange: a 40-byte query (a name of two labels with EDNS) and a 120-byte answer.
const std::vector<uint8_t> kQuery(40, 0x11);
const std::vector<uint8_t> kResponse(120, 0x22);
const Endpoint kClient = endpointFrom(std::array<uint8_t, 4>{192, 0, 2, 1}, 40000);
const Endpoint kServer = endpointFrom(std::array<uint8_t, 4>{198, 51, 100, 53}, 53);

// fstrm_capture on a socket of its own, discarding what it reads; ended with the object.
class Reader {
 public:
  explicit Reader(const std::string& socket) {
    std::vector<std::string> args = {
        "fstrm_capture", "-t", std::string(kContentType), "-u", socket, "-w", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "fstrm_capture", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Reader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string socketPath(const char* name) {
  return "/tmp/ozn-dnstap-bench-" + std::to_string(::getpid()) + "-" + name + ".sock";
}

// A sink connected to a reader (waiting for it at most 5 s), or null.
std::unique_ptr<Sink> connectedSink(const std::string& socket, size_t queueBytes) {
  SinkOptions o;
  o.socketPath = socket;
  o.version = "bench";
  o.queueBytes = queueBytes;
  o.reconnectInterval = std::chrono::milliseconds(10);
  zolt::ErrorPtr err;
  auto sink = Sink::open(o, err);
  if (!sink) return nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!sink->stats().connected) {
    if (std::chrono::steady_clock::now() > until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sink;
}

int64_t cpuNs(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void logPair(Sink* sink, const timespec& t) {
  if (!sink) return;
  sink->logQuery(kClient, kServer, Transport::UDP, kQuery, t);
  sink->logResponse(kClient, kServer, Transport::UDP, kResponse, t, t);
}

// Shared by the threads of one run: made by thread 0 before the others start logging.
struct Shared {
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Sink> sink;
};
Shared gShared;

// A query and its response with a reader attached. The queue (256 MiB) holds every message of
// the fixed iteration count, so no message is dropped for a writer that falls behind and each
// one pays the whole copy; the drops counter shows it stayed so.
void BM_DnstapLogPairReader(benchmark::State& state) {
  if (state.thread_index() == 0) {
    const std::string socket = socketPath("pair");
    gShared.reader = std::make_unique<Reader>(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gShared.sink = gShared.reader->started() ? connectedSink(socket, size_t{256} << 20) : nullptr;
  }
  // The other threads start their loops once thread 0 reaches its own.
  for (auto _ : state) {
    if (!gShared.sink) {
      state.SkipWithError("no fstrm_capture reader (Debian fstrm-bin)");
      break;
    }
    logPair(gShared.sink.get(), wallClock());
  }
  if (state.thread_index() == 0) {
    state.counters["dropped"] = double(gShared.sink ? gShared.sink->dropped() : 0);
    gShared.sink.reset();
    gShared.reader.reset();
  }
}
BENCHMARK(BM_DnstapLogPairReader)
    ->Iterations(100000)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

// No reader on the socket: each message is counted and dropped without being copied.
void BM_DnstapLogPairNoReader(benchmark::State& state) {
  SinkOptions o;
  o.socketPath = socketPath("none");
  o.version = "bench";
  zolt::ErrorPtr err;
  auto sink = Sink::open(o, err);
  if (!sink) return state.SkipWithError(zolt::ErrorText(err).c_str());
  for (auto _ : state)
    logPair(sink.get(), wallClock());
}
BENCHMARK(BM_DnstapLogPairNoReader);

// dnstap off: the listener's null sink, with the clock reading it then skips as well.
void BM_DnstapLogPairOff(benchmark::State& state) {
  Sink* sink = nullptr;
  benchmark::DoNotOptimize(sink);
  for (auto _ : state) {
    if (sink) logPair(sink, wallClock());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DnstapLogPairOff);

// The clock reading a listener makes for the times of an exchange (part of each figure above).
void BM_DnstapWallClock(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(wallClock());
}
BENCHMARK(BM_DnstapWallClock);

// The writer thread's encoding of one response.
void BM_DnstapEncodeResponse(benchmark::State& state) {
  Event e;
  e.direction = Direction::Response;
  e.client = kClient;
  e.server = kServer;
  e.queryTime = wallClock();
  e.responseTime = e.queryTime;
  e.message = kResponse;
  std::vector<uint8_t> out(encodedSize(e, "ns1.example", "ozn 0.1.0"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode(e, "ns1.example", "ozn 0.1.0", out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DnstapEncodeResponse);

// The writer thread's throughput: 100,000 pairs logged into a queue that holds them all, timed
// until the reader has been handed every one (messages/s in the items counter).
void BM_DnstapWriterThroughput(benchmark::State& state) {
  const std::string socket = socketPath("writer");
  Reader reader(socket);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto sink = reader.started() ? connectedSink(socket, size_t{256} << 20) : nullptr;
  if (!sink) return state.SkipWithError("no fstrm_capture reader (Debian fstrm-bin)");
  constexpr uint64_t kPairs = 100000;
  uint64_t done = 0;
  const int64_t processBefore = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
  const int64_t selfBefore = cpuNs(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    const uint64_t before = sink->stats().written + sink->stats().dropped;
    const timespec t = wallClock();
    for (uint64_t i = 0; i < kPairs; ++i)
      logPair(sink.get(), t);
    while (true) {
      const SinkStats s = sink->stats();
      if (s.written + s.dropped - before >= 2 * kPairs) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done += 2 * kPairs;
  }
  // The process's CPU time less this thread's is the writer's (the reader is another process).
  const int64_t writer = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - processBefore -
                         (cpuNs(CLOCK_THREAD_CPUTIME_ID) - selfBefore);
  state.SetItemsProcessed(int64_t(done));
  state.counters["dropped"] = double(sink->dropped());
  state.counters["writer_cpu_ns_per_msg"] = double(writer) / double(done);
}
BENCHMARK(BM_DnstapWriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
