/*
 * Wires a client to rclone through two child processes: the client talks to the socket, socat
 * passes each connection on to the loopback port, and rclone answers there. SetUp builds that
 * chain and polls until a call gets through; TearDown kills both processes before it removes the
 * folder holding the socket and the configuration.
 */
#pragma once

// A real rclone daemon for tests: `rclone rcd` on a free loopback port and a
// socat relay from an owner-only UNIX socket, as the console runs it; the
// test skips when rclone or socat is missing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/osext/run.h"
#include "pkg/rclone/client.h"

namespace sundrel::rclone::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool OnPath(const char* tool) { return osext::Run({"sh", "-c", std::string("command -v ") + tool}).Succeeded(); }

// Port 0 in the zeroed address lets the kernel pick an unused port, and getsockname reads back
// which one. The socket is closed before returning so that rclone can bind the number itself.
inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline pid_t Start(const std::vector<std::string>& argv) {
  const auto sp = osext::Spawn(argv, osext::StderrMode::kDiscard);
  if (sp.start_error != 0) return -1;
  ::close(sp.out);
  return sp.pid;
}

inline void Stop(pid_t pid) {
  // Holds back the -1 of a failed or skipped start; a 0 would make kill signal the test's own
  // process group. The negated pid below addresses a whole group, so that the children socat forks
  // per connection go too.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

class RcloneDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("rclone") || !OnPath("socat")) GTEST_SKIP() << "rclone or socat not installed";
    char tmpl[] = "/tmp/rclone-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const int port = FreePort();
    sock_ = dir_ / "rclone.sock";
    rcd_ = Start({"rclone", "rcd", "--rc-addr", "127.0.0.1:" + std::to_string(port), "--rc-no-auth", "--low-level-retries", "1", "--config",
                  (dir_ / "rclone.conf").string()});
    relay_ = Start({"socat", "UNIX-LISTEN:" + sock_.string() + ",mode=600,fork",
                    "TCP:127.0.0.1:" + std::to_string(port)});
    client_ = NewRcloneClient(sock_.string(), 2s);
    // Both processes start asynchronously, so early calls may fail: 200 tries with pauses of 50 ms
    // allow about 10 seconds, plus the time the calls take.
    for (int i = 0; i < 200; ++i) {
      try {
        client_->ClearFSCache(ctx_);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    FAIL() << "rclone daemon did not answer";
  }
  void TearDown() override {
    Stop(relay_);
    Stop(rcd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_, sock_;
  pid_t rcd_ = -1, relay_ = -1;
  vask::ctx::Context ctx_;
  std::unique_ptr<RcloneClient> client_;
};

}  // namespace sundrel::rclone::testing
