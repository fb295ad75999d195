#pragma once
// The structured error value and the error-value interface every failure travels as.

#include <memory>
#include <string>
#include <system_error>

namespace zolt {

// Anything that can describe a failure in one text. An absent (null) ErrorPtr means success.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
};

using ErrorPtr = std::shared_ptr<const ErrorValue>;

// The system's own error: immutable once built by E, so it may be shared between threads.
struct Err final : ErrorValue {
  std::string Operation;
  std::string Message;
  ErrorPtr Cause;
  std::string Code;

  // "op: " (when op is set) + msg + " [code]" (when set) + ": cause" (when present).
  std::string Error() const override;
  // The cause as stored; null when there is none.
  ErrorPtr Unwrap() const { return Cause; }
};

// Builds an Err with Code empty; nothing is validated or altered.
ErrorPtr E(std::string op, std::string msg, ErrorPtr cause);

// A platform failure carried as an error value: its text only.
ErrorPtr TextError(std::string text);
// A platform failure from an errno-style code: the system's message for it.
ErrorPtr SystemError(std::error_code ec);

// Text of an error value; the empty text for null.
inline std::string ErrorText(const ErrorPtr& e) {
  return e ? e->Error() : std::string();
}

}  // namespace zolt
