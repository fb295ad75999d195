#include "cmd/ozn/notify/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace ozn {
namespace {

// A datagram socket of the test's own, named in NOTIFY_SOCKET while the test runs.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ozn-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // The next datagram, or nullopt when none comes (waiting 5 s, or not at all when !wait).
  std::optional<std::string> receive(bool wait = true) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), wait ? 0 : MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(Notify, SendsOneDatagramPerReport) {
  EXPECT_EQ(notifyStatus(passStatus(12, true)), nullptr);
  EXPECT_EQ(receive(), "STATUS=12 names loaded, tree root read");
  EXPECT_EQ(notifyReady(), nullptr);
  EXPECT_EQ(receive(), "READY=1");
  // The variable stays, so later passes still report.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), path_.c_str());
  EXPECT_EQ(notifyStatus(passStatus(0, false)), nullptr);
  EXPECT_EQ(receive(), "STATUS=0 names loaded, no tree root");
  EXPECT_EQ(receive(false), std::nullopt);
}

TEST_F(Notify, WithoutTheVariableNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notifyReady(), nullptr);
  EXPECT_EQ(notifyStatus("x"), nullptr);
  EXPECT_EQ(receive(false), std::nullopt);
}

TEST_F(Notify, AnUnreachableSocketIsReported) {
  ::setenv("NOTIFY_SOCKET", (dir_ + "/missing").c_str(), 1);
  const auto err = notifyReady();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "notify: sending to NOTIFY_SOCKET: No such file or directory");
}

}  // namespace
}  // namespace ozn
