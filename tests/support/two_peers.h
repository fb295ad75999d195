#pragma once
// The node and the chain as two fake peers on loopback, and the settings that send a pass to
// them: the set-up of every test that syncs over real HTTP.

#include <string>
#include <utility>

#include "cmd/ozn/settings/settings.h"
#include "tools/fakepeer.h"

namespace ozntest {

struct TwoPeers {
  explicit TwoPeers(std::string hsdKey = "k") {
    settings.daemonURL = chain.url();
    settings.hsdURL = node.url();
    settings.hsdKey = std::move(hsdKey);
  }
  bool ok() const { return node.ok() && chain.ok(); }

  ozn::fakepeer::FakePeer node;
  ozn::fakepeer::FakePeer chain;
  ozn::Settings settings;
};

}  // namespace ozntest
