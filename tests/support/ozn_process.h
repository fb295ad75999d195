#pragma once
// The built service as a child process for tests: started with exactly the environment given,
// its output read line by line as it comes, its memory figures read from /proc, killed and
// reaped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/dns_client.h"

namespace ozntest {

// The service binary: $OZN_BIN when set (to measure another build), else the one built here.
inline std::string oznBinary() {
  if (const char* bin = std::getenv("OZN_BIN"); bin && *bin) return bin;
#ifdef OZN_BINARY
  return OZN_BINARY;
#else
  return "ozn";
#endif
}

// A loopback port free for TCP and UDP now, for the service to bind. It comes from below the
// kernel's ephemeral range where there is room, so no other test's outgoing connection can take
// it before the service binds it.
inline uint16_t servicePort() {
  long low = 0;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (low <= 11000) return ozntest::freePort();
    const auto port =
        static_cast<uint16_t>(std::uniform_int_distribution<long>(10000, low - 1)(rng));
    ozntest::Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ozntest::Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = ozntest::loopback(port);
    if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::bind(tcp.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
      return port;
  }
  return ozntest::freePort();
}

class OznProcess {
 public:
  // env holds NAME=value entries; PATH is added when absent.
  OznProcess(const std::string& binary, std::vector<std::string> env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    bool havePath = false;
    for (const auto& e : env)
      havePath = havePath || e.rfind("PATH=", 0) == 0;
    if (!havePath)
      env.push_back(std::string("PATH=") + (std::getenv("PATH") ? getenv("PATH") : ""));
    for (const char* pass : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~OznProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  OznProcess(const OznProcess&) = delete;
  OznProcess& operator=(const OznProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first line of output, from the next unread one on, that contains text; nullopt when
  // none comes within timeoutMs or the output ends.
  std::optional<std::string> waitFor(std::string_view text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (next_ < lines_.size())
        if (lines_[next_++].find(text) != std::string::npos) return lines_[next_ - 1];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

  // A field of /proc/PID/status given in kB (VmHWM, VmRSS), in bytes; 0 when unreadable.
  size_t statusBytes(std::string_view field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(std::string(field) + ":", 0) == 0)
        return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

}  // namespace ozntest
