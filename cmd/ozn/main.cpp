// Start-up: settings, banner, first sync pass, then the DNS listeners and the HTTP server.

#include <cstdlib>

#include "cmd/ozn/settings.h"
#include "cmd/ozn/state.h"
#include "zolt/info.h"
#include "zolt/string.h"

int main() {
  zolt::Start();
  const ozn::Settings settings = ozn::readSettings();
  const auto interval = ozn::checkIntervalSeconds(settings.checkSec);
  if (!interval) {
    zolt::Println(
        zolt::Sprintf("ozn: CHECK_INTERVAL must be a positive whole number of seconds, got \"%s\"",
                      settings.checkSec.c_str()));
    return 2;
  }
  ozn::NameCache cache;
  for (const auto& line : ozn::bannerLines(settings))
    zolt::Println(line);

  // Sync, DNS and HTTP are wired in here as they land.
  return 0;
}
