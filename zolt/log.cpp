/*
 * Builds logs, chooses where their bytes go and holds the process-wide default log. NewLog settles
 * the destination before the log is shared; from then on Log::Write passes bytes to that sink
 * under the log's own lock. The default log sits in an atomic shared pointer, so a caller's log
 * stays alive while another thread replaces it.
 */
#include "zolt/log.h"

#include <unistd.h>

#include <mutex>

namespace zolt {

namespace {
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // One write may take only part of the bytes, so the remainder is offered again.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

std::atomic<std::shared_ptr<Log>>& defaultLogPtr() {
  static std::atomic<std::shared_ptr<Log>> p;
  return p;
}
}  // namespace

std::function<SinkPtr(RotationLogOptions)> RotationWriterFactory;

SinkPtr StderrSink() {
  static const SinkPtr s = std::make_shared<FdSink>(STDERR_FILENO);
  return s;
}

std::string identity(std::string s) {
  return s;
}

std::shared_ptr<Log> NewLog(const LogOptions& opts) {
  SinkPtr dest = opts.Output;
  if (opts.Rotation != nullptr && !opts.Rotation->Filename.empty() && RotationWriterFactory) {
    dest = RotationWriterFactory(*opts.Rotation);  // a copy; null leaves no destination
  }
  if (!dest) dest = StderrSink();
  auto log = std::make_shared<Log>();
  log->level_ = opts.Level;
  log->output_ = std::move(dest);
  log->redactKeys_.assign(opts.RedactKeys.begin(), opts.RedactKeys.end());
  return log;
}

void Log::Write(std::string_view bytes) const {
  const std::unique_lock<std::shared_mutex> hold(mu_);
  output_->Write(bytes);
}

std::shared_ptr<Log> DefaultLog() {
  // Null until a log has been set, which callers running before Start have to allow for.
  return defaultLogPtr().load();
}
void SetDefaultLog(std::shared_ptr<Log> log) {
  defaultLogPtr().store(std::move(log));
}

std::map<std::string, std::shared_ptr<AssetGroup>>& assetGroups() {
  static std::map<std::string, std::shared_ptr<AssetGroup>> groups;
  return groups;
}

}  // namespace zolt
