#include "cmd/ozn/dnsserver.h"

namespace ozn {

zolt::ErrorPtr startDNSServer(const std::string&, const NameCache&) {
  return nullptr;
}

}  // namespace ozn
