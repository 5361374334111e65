/*
 * Moves the test process into one sandbox shared by its tests and supplies helpers for working in
 * it. EnterForTests records the outcome in a single static state, either an active layout or the
 * reason there is none, and SandboxTest::SetUp turns a missing sandbox into a skip, or into a
 * failure in CI. It must run before the tests and while the process has a single thread, as
 * sandbox::Enter requires. HiddenTool and NotifySocket change the shared tool folder and the
 * environment, and their destructors put these back.
 */
#include "platform/testing/sandbox_env.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace sundrel::platform::testing {

namespace {

SandboxState& MutableState() {
  static SandboxState state;
  return state;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace

const SandboxState& State() { return MutableState(); }

void EnterForTests() {
  SandboxState& state = MutableState();
  if (sandbox::Inside()) {
    // Already inside one (run under sundrel-sandbox): reuse it.
    const char* root = std::getenv("SUNDREL_SANDBOX");
    // The values are assigned by position, so they must follow the field order of Layout and the
    // folder names used by Prepare.
    state.layout = {root, std::string(root) + "/bin", std::string(root) + "/state",
                    std::string(root) + "/run", std::string(root) + "/fs"};
    // No exit handler is registered on this path: the process did not create this sandbox and
    // leaves its removal to whoever did.
    state.active = true;
    return;
  }
  state.unavailable_reason = sandbox::Unavailable();
  if (!state.unavailable_reason.empty()) return;
  try {
    state.layout = sandbox::Prepare("", PLATFORM_TOOL_PATH);
    sandbox::Enter(state.layout);
    state.active = true;
    // The host's test database stays reachable through its socket folder.
    if (const char* sock = std::getenv("SUNDREL_TEST_PG_SOCKET_DIR")) ::setenv("SUNDREL_TEST_PG_HOST", sock, 1);
    std::atexit([] { sandbox::Remove(MutableState().layout.root); });
  } catch (const std::exception& e) {
    state.unavailable_reason = e.what();
  }
}

void SandboxTest::SetUp() {
  if (!State().active) {
    if (InCI()) FAIL() << "sandbox unavailable in CI: " << State().unavailable_reason;
    GTEST_SKIP() << "sandbox unavailable: " << State().unavailable_reason;
  }
  store_.emplace(State().layout.state_dir);
  store_->Reset();
}

HiddenTool::HiddenTool(std::string name) : path_(State().layout.tool_dir + "/" + name) {
  // The tool must exist, otherwise this throws. A PATH lookup then goes on to later folders and
  // may find the machine's own tool of that name.
  std::filesystem::rename(path_, path_ + ".hidden");
}

HiddenTool::~HiddenTool() {
  std::error_code ec;
  // The error_code overload is used because an exception leaving a destructor would end the
  // process.
  std::filesystem::rename(path_ + ".hidden", path_, ec);
}

RunResult RunProgram(const std::vector<std::string>& argv) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = std::strerror(rc);
    return result;
  }
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into->append(buf, n);
    ::close(fd);
  };
  // Both pipes are read at once, since a program that fills one while only the other is read would
  // block. Reading ends when the last write end closes, so a background process that inherited one
  // delays the return.
  std::thread err_reader(drain, err_pipe[0], &result.err);
  drain(out_pipe[0], &result.out);
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by SIGKILL (9) yields 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

NotifySocket::NotifySocket() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sundrel-notify.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp for notify socket failed");
  dir_ = tmpl;
  path_ = dir_ + "/notify.sock";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind notify socket failed: " + std::string(std::strerror(errno)));
  }
  // The old value is kept so that the destructor can tell a variable that was set, even to
  // nothing, from one that was unset.
  if (const char* prev = std::getenv("NOTIFY_SOCKET")) previous_ = prev;
  ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
}

NotifySocket::~NotifySocket() {
  if (previous_) {
    ::setenv("NOTIFY_SOCKET", previous_->c_str(), 1);
  } else {
    ::unsetenv("NOTIFY_SOCKET");
  }
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  // One call takes one whole datagram; whatever exceeds the 4096 bytes is dropped.
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, n);
}

std::optional<std::vector<std::string>> NotifySocket::WaitFor(const std::string& line,
                                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is worked out anew for each message, so unrelated ones cannot extend the
    // wait: with a limit of 100 ms and a message after 60, the next Receive gets at most 40.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = Receive(left);
    if (!msg) return std::nullopt;
    seen.push_back(*msg);
    std::istringstream lines(*msg);
    std::string l;
    while (std::getline(lines, l)) {
      // The whole line must match: "READY=1\nSTATUS=up" satisfies "READY=1" but not "READY". The
      // result holds the complete messages read so far, including this one; they are consumed, so
      // a later call sees only newer ones.
      if (l == line) return seen;
    }
  }
}

}  // namespace sundrel::platform::testing
