/*
 * Builds shared, read-only error values and renders them as text. An Err holds its cause by
 * pointer, so rendering runs down the chain, outermost operation first.
 */
#include "zolt/error.h"

namespace zolt {

namespace {
class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace

std::string Err::Error() const {
  std::string out;
  if (!Operation.empty()) {
    out += Operation;
    out += ": ";
  }
  out += Message;
  // With operation "open", message "failed", code "E1" and cause "denied" the result is "open:
  // failed [E1]: denied".
  if (!Code.empty()) {
    out += " [";
    out += Code;
    out += "]";
  }
  if (Cause) {
    out += ": ";
    out += Cause->Error();  // asked anew every time, never cached
  }
  return out;
}

ErrorPtr E(std::string op, std::string msg, ErrorPtr cause) {
  auto e = std::make_shared<Err>();
  e->Operation = std::move(op);
  e->Message = std::move(msg);
  e->Cause = std::move(cause);
  return e;
}

ErrorPtr TextError(std::string text) {
  return std::make_shared<PlainError>(std::move(text));
}

// Only the message is kept; the code's number and category can't be recovered from the result.
ErrorPtr SystemError(std::error_code ec) {
  return TextError(ec.message());
}

}  // namespace zolt
