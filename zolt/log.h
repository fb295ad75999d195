#pragma once
// Log construction: options, the rotation hook, the default log and the asset-group registry.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

using Level = int64_t;
inline constexpr Level LevelQuiet = 0;
inline constexpr Level LevelError = 1;
inline constexpr Level LevelWarn = 2;
inline constexpr Level LevelInfo = 3;
inline constexpr Level LevelDebug = 4;

// A byte sink a log writes to.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Close() {}
};
using SinkPtr = std::shared_ptr<Sink>;

// The process's standard error stream as a sink (one shared instance).
SinkPtr StderrSink();

struct RotationLogOptions {
  std::string Filename;
  int64_t MaxSize = 0;
  int64_t MaxAge = 0;
  int64_t MaxBackups = 0;
  bool Compress = false;
};

struct LogOptions {
  zolt::Level Level = LevelQuiet;
  SinkPtr Output;
  const RotationLogOptions* Rotation = nullptr;
  std::vector<std::string> RedactKeys;
};

std::string identity(std::string s);

class Log {
 public:
  using Style = std::function<std::string(std::string)>;
  Style StyleTimestamp = identity;
  Style StyleDebug = identity;
  Style StyleInfo = identity;
  Style StyleWarn = identity;
  Style StyleError = identity;
  Style StyleSecurity = identity;

  zolt::Level level() const { return level_; }
  const SinkPtr& output() const { return output_; }
  const std::vector<std::string>& redactKeys() const { return redactKeys_; }

  // Hands bytes to the output whole: one writer at a time, so lines written from several threads
  // reach the sink one after another and never interleaved (a sink may need several system
  // calls for one write, and one from the rotation hook need not be safe for threads at all).
  void Write(std::string_view bytes) const;

 private:
  friend std::shared_ptr<Log> NewLog(const LogOptions& opts);
  // Level, output and keys are fixed before the log is shared and read without it.
  mutable std::shared_mutex mu_;
  zolt::Level level_ = LevelQuiet;
  SinkPtr output_;
  std::vector<std::string> redactKeys_;
};

// Hook that builds a rotating sink from a copy of the options; unset unless a program sets it.
extern std::function<SinkPtr(RotationLogOptions)> RotationWriterFactory;

// A new log; never fails. Destination: Output, replaced by the hook's result when Rotation has a
// Filename and the hook is set; standard error when that leaves nothing.
std::shared_ptr<Log> NewLog(const LogOptions& opts);

// The default log, built at library start-up; read and replaced only as a whole.
std::shared_ptr<Log> DefaultLog();
void SetDefaultLog(std::shared_ptr<Log> log);

struct AssetGroup {
  std::map<std::string, std::string> assets;
};
// The asset-group registry: created empty at start-up; nothing adds to it.
std::map<std::string, std::shared_ptr<AssetGroup>>& assetGroups();

}  // namespace zolt
