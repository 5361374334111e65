/*
 * Runs one platformd child for the whole test process and gives fixtures a client for it.
 * EnsureRunning looks at the child before a test and calls Start when it has died or no longer
 * answers; Start spawns it and polls the health check until it responds. pid_ carries the state
 * between these calls: above zero it is a child not yet known to be reaped, -1 means none. The
 * sandbox has to be entered first, because the log path, the client and the --root argument come
 * from State().
 */
#include "platform/testing/platformd_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

extern char** environ;

namespace sundrel::platform::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopGrace = std::chrono::seconds(5);

std::string Tail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Waits for `pid` to end within `timeout`: its exit status (128 + signal
// when killed), -1 when it did not end in time.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // There is no such child to wait for. Returning 128 rather than -1 keeps Stop from sending
    // SIGKILL to a pid it no longer owns.
    if (r < 0) return 128;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Platformd& Platformd::Instance() {
  static Platformd* instance = [] {
    auto* p = new Platformd();
    // Exit handlers run in reverse order of registration, so with the sandbox entered first the
    // daemon stops before its folder is removed. The instance is never deleted and is still usable
    // then.
    std::atexit([] { (void)Instance().Stop(); });
    return p;
  }();
  return *instance;
}

std::string Platformd::LogPath() const { return State().layout.state_dir + "/platformd.log"; }

void Platformd::EnsureRunning() {
  if (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;  // it died (and is reaped now)
    } else if (client_->Healthy()) {
      return;
    } else {
      (void)Stop();  // alive but not answering
    }
  }
  Start();
}

void Platformd::Start() {
  const auto& layout = State().layout;
  // This destroys the client of the previous start: call client() again after a restart instead of
  // keeping its reference.
  client_.emplace(control::Client::ForSandbox(layout.root));
  int log = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw vask::errors::Internal("open platformd log err: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  std::vector<std::string> args = {PLATFORMD_PATH, "--root", layout.root};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, PLATFORMD_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (rc != 0) throw vask::errors::Internal("start platformd err: " + std::string(std::strerror(rc)));
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!client_->Healthy()) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped; clearing the pid keeps a later Stop from signalling a process
      // that reuses it.
      pid_ = -1;
      throw vask::errors::Unavailable("platformd exited during start; its log ends:\n" + Tail(LogPath(), 2000));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)Stop();
      throw vask::errors::Unavailable("platformd did not answer in time; its log ends:\n" + Tail(LogPath(), 2000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Platformd::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = WaitExit(pid_, kStopGrace);
  if (status < 0) {
    ::kill(pid_, SIGKILL);
    status = WaitExit(pid_, kStopGrace);
  }
  pid_ = -1;
  return status;
}

void Platformd::SetExtraArgs(std::vector<std::string> args) {
  if (args == extra_args_) return;
  extra_args_ = std::move(args);
  (void)Stop();
}

void Platformd::Restart() {
  (void)Stop();
  Start();
}

nlohmann::json PlatformdTest::ConfigWithEndpoints(nlohmann::json base) const {
  if (!base.is_object()) base = nlohmann::json::object();
  // Merge patch semantics: objects merge key by key, other endpoint values replace those in base,
  // and a null removes the key.
  base.merge_patch(control().Endpoints().at("config"));
  return base;
}

void PlatformdTest::SetUp() {
  SandboxTest::SetUp();
  // A skip or failure in the base SetUp returns only from that function, so it must be checked
  // here before the daemon is started.
  if (IsSkipped() || HasFailure()) return;
  try {
    Platformd::Instance().EnsureRunning();
    control().Reset();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

}  // namespace sundrel::platform::testing
