/*
 * Runs two child processes, rclone's remote-control daemon on a loopback TCP port and a socat
 * relay that forwards a UNIX socket to it, and publishes the socket and configuration paths. Start
 * prepares the files, launches both tools and polls through the socket until the daemon replies.
 * Stop ends both and removes the socket; the destructor and a Start that timed out use it as well.
 * The pid fields double as state, with -1 meaning not running.
 */
#include "platform/daemon/rclone_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Binding with port 0 lets the kernel choose a port, which getsockname reads back. The socket is
// closed so that rclone can bind that number itself.
int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (s >= 0) ::close(s);
  if (!ok) throw vask::errors::Internal("rclone: no free loopback port");
  return ntohs(a.sin_port);
}

pid_t StartTool(const std::vector<std::string>& argv) {
  const osext::Spawned sp = osext::Spawn(argv, osext::StderrMode::kDiscard);
  if (sp.start_error != 0) {
    throw vask::errors::Internal("rclone: start " + argv.front() + ": " + std::strerror(sp.start_error));
  }
  ::close(sp.out);
  return sp.pid;
}

// Sends SIGTERM to the process group, polls for about a second (50 times 20 ms), then uses
// SIGKILL. `pid` is set to -1 so that a repeated call does nothing.
void StopTool(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The daemon answers through the relay: a POST to core/version gets a reply.
bool Answers(const std::string& socket) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "POST /core/version HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    char buf[16] = {};
    ok = ::write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size()) && ::read(s, buf, 12) == 12 &&
         std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
  }
  ::close(s);
  return ok;
}

}  // namespace

RcloneService::RcloneService(const ServiceEnv& env) : env_(env) {
  socket_ = env_.paths.run_dir + "/rclone.sock";
  config_ = env_.paths.state_dir + "/rclone/rclone.conf";
}

RcloneService::~RcloneService() { Stop(); }

void RcloneService::Start() {
  const fs::path dir = fs::path(config_).parent_path();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  // There is no O_TRUNC, so remotes saved by an earlier run stay. The fchmod below is needed
  // because the mode given here applies only to a newly created file.
  const int fd = ::open(config_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw vask::errors::Internal("rclone: create " + config_ + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  // A socket file left behind would keep socat from binding the same path.
  fs::remove(socket_);
  const std::string port = std::to_string(FreeLoopbackPort());
  rcd_ = StartTool({"rclone", "rcd", "--rc-addr", "127.0.0.1:" + port, "--rc-no-auth", "--config", config_});
  // `fork` gives each connection its own child; without it socat would end after the first one,
  // which is the readiness probe.
  relay_ = StartTool({"socat", "UNIX-LISTEN:" + socket_ + ",mode=600,fork", "TCP:127.0.0.1:" + port});
  for (int i = 0; i < 250; ++i) {
    if (Answers(socket_)) {
      env_.logger.Infof("rclone daemon on 127.0.0.1:{} behind {}", port, socket_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  Stop();
  throw vask::errors::Internal("rclone: the daemon did not answer on " + socket_);
}

void RcloneService::Stop() {
  StopTool(relay_);
  StopTool(rcd_);
  // The error-code overload does not throw on a failed removal, which matters because the
  // destructor calls this.
  std::error_code ec;
  fs::remove(socket_, ec);
}

json RcloneService::Endpoints() const {
  if (rcd_ <= 0) return nullptr;
  return {{"socket", socket_}, {"config", config_}};
}

json RcloneService::ConfigSections() const {
  if (rcd_ <= 0) return nullptr;
  return {{"remoteBackup",
           {{"rclone", {{"socketAddress", socket_}}}, {"syncTaskWorker", {{"rcloneConfigFile", config_}}}}}};
}

}  // namespace sundrel::platform::daemon
