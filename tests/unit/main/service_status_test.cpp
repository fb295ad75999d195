// The status line the service manager shows: the last pass, and which DNS listener is down.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ozn/notify/notify.h"

namespace {

TEST(ServiceStatus, SaysWhatOfDNSIsDown) {
  struct Case {
    size_t names;
    bool root, udp, tcp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {6, true, true, true, "6 names loaded, tree root read"},
      {0, false, true, true, "0 names loaded, no tree root"},
      {6, true, false, true, "6 names loaded, tree root read; DNS over UDP down"},
      {6, true, true, false, "6 names loaded, tree root read; DNS over TCP down"},
      {1, false, false, false, "1 names loaded, no tree root; DNS down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ozn::serviceStatus(c.names, c.root, c.udp, c.tcp), c.want);
  }
}

}  // namespace
