#include "cmd/ozn/notify/notify.h"

#include <systemd/sd-daemon.h>

#include <system_error>

#include "zolt/string.h"

namespace ozn {
namespace {

zolt::ErrorPtr send(const std::string& state) {
  // 0 keeps NOTIFY_SOCKET in the environment: every later pass reports too.
  const int r = sd_notify(0, state.c_str());
  if (r >= 0) return nullptr;
  return zolt::E("notify", "sending to NOTIFY_SOCKET",
                 zolt::SystemError(std::error_code(-r, std::system_category())));
}

}  // namespace

std::string passStatus(size_t names, bool treeRoot) {
  return zolt::Sprintf("%zu names loaded, %s", names, treeRoot ? "tree root read" : "no tree root");
}

std::string serviceStatus(size_t names, bool treeRoot, bool dnsUDPUp, bool dnsTCPUp) {
  std::string out = passStatus(names, treeRoot);
  if (!dnsUDPUp && !dnsTCPUp) return out + "; DNS down";
  if (!dnsUDPUp) return out + "; DNS over UDP down";
  if (!dnsTCPUp) return out + "; DNS over TCP down";
  return out;
}

zolt::ErrorPtr notifyReady() {
  return send("READY=1");
}

zolt::ErrorPtr notifyStopping() {
  return send("STOPPING=1");
}

zolt::ErrorPtr notifyStatus(const std::string& text) {
  return send("STATUS=" + text);
}

}  // namespace ozn
