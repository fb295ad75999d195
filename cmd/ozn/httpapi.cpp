/*
 * Returns a fixed error at once, without listening or using its arguments.
 */
#include "cmd/ozn/httpapi.h"

namespace ozn {

zolt::ErrorPtr runHTTPServer(const std::string&, const NameCache&, const std::string&) {
  return zolt::TextError("not built yet");
}

}  // namespace ozn
