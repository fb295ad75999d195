// A pass asked for from outside (SIGHUP): it ends the pause at once, requests made while a pass
// runs make one more pass after it, and passes never overlap.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/ozn/sync/sync.h"
#include "tests/support/canned_transport.h"
#include "tests/support/line_capture.h"
#include "zolt/string.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;

// Both peers answer with nothing; the tree root call waits while held, and counts how many
// passes are inside it at once.
class HeldPeers {
 public:
  std::shared_ptr<ozntest::CannedTransport> transport() {
    return std::make_shared<ozntest::CannedTransport>([this](const HTTPPost& p) {
      if (zolt::Contains(p.body, "getblockchaininfo")) {
        std::unique_lock lock(mu_);
        ++started_;
        if (++inside_ > most_) most_ = inside_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !held_; });
      }
      return ozntest::noResponse(p.url, "refused");
    });
  }
  void hold(bool on) {
    const std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // Called by the pass hook.
  void passEnded() {
    const std::lock_guard lock(mu_);
    --inside_;
    ++ended_;
    cv_.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  bool waitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ended_ >= n; });
  }
  int ended() {
    const std::lock_guard lock(mu_);
    return ended_;
  }
  int most() {
    const std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int started_ = 0, ended_ = 0, inside_ = 0, most_ = 0;
};

class SyncRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.daemonURL = "http://127.0.0.1:1";
    settings_.hsdURL = "http://127.0.0.1:2";
  }
  ozntest::LineCapture capture_;
  Settings settings_;
  NameCache cache_;
  HeldPeers peers_;
};

TEST_F(SyncRequest, EndsThePauseAtOnce) {
  Syncer syncer(settings_, cache_, peers_.transport());
  syncer.setPassHook([this](const PassSummary&) { peers_.passEnded(); });
  syncer.startPeriodic(3600);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peers_.ended(), 0);
  syncer.requestPass();
  ASSERT_TRUE(peers_.waitEnded(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peers_.ended(), 1);  // and then the pause of an hour again
  const auto lines = capture_.take();
  ASSERT_EQ(lines.size(), 3u);  // the chain's failure line, then the pass's two
  EXPECT_NE(lines[1].find("] Syncing 18 names"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("] Cache: 0 names loaded"), std::string::npos) << lines[2];
}

TEST_F(SyncRequest, RequestsDuringAPassMakeOneMore) {
  Syncer syncer(settings_, cache_, peers_.transport());
  syncer.setPassHook([this](const PassSummary&) { peers_.passEnded(); });
  syncer.startPeriodic(3600);
  peers_.hold(true);
  syncer.requestPass();
  ASSERT_TRUE(peers_.waitStarted(1));
  for (int i = 0; i < 5; ++i)
    syncer.requestPass();
  peers_.hold(false);
  ASSERT_TRUE(peers_.waitEnded(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peers_.ended(), 2);
  EXPECT_EQ(peers_.most(), 1);
}

// The first pass runs on the start-up thread before the periodic task exists: a request then
// is kept, and the task runs its pass at once.
TEST_F(SyncRequest, ARequestDuringTheFirstPassIsKept) {
  Syncer syncer(settings_, cache_, peers_.transport());
  syncer.setPassHook([this](const PassSummary&) { peers_.passEnded(); });
  peers_.hold(true);
  std::thread first([&] { syncer.syncCache(); });
  ASSERT_TRUE(peers_.waitStarted(1));
  syncer.requestPass();
  peers_.hold(false);
  first.join();
  syncer.startPeriodic(3600);
  ASSERT_TRUE(peers_.waitEnded(2));
  EXPECT_EQ(peers_.most(), 1);
}

}  // namespace
}  // namespace ozn
