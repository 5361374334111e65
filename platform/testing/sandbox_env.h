#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/control/store.h"
#include "platform/sandbox/sandbox.h"

namespace sundrel::platform::testing {

// Set by the sandbox test main before any test runs: the sandbox the whole
// test process lives in, or why there is none.
struct SandboxState {
  bool active = false;
  std::string unavailable_reason;
  sandbox::Layout layout;
};
const SandboxState& State();

// Enters a sandbox for the whole process. Called by the sandbox test main
// first thing, while the process has one thread; also usable by other mains.
void EnterForTests();

// Base fixture of tests that need the sandbox: skips with one clear message
// where there can be none (no root or no namespaces) and fails in CI; every
// test starts from a reset state.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const control::Store& store() const { return *store_; }
  const sandbox::Layout& layout() const { return State().layout; }

 private:
  std::optional<control::Store> store_;
};

// Result of running a program to its end.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs an argument vector (PATH lookup, no shell) and collects its output.
RunResult RunProgram(const std::vector<std::string>& argv);

// Takes one stand-in tool ("sudo", "zstackctl") out of the sandbox's tool
// folder while it lives, so that a program started meanwhile does not find
// it, as on a console that lacks it; puts it back when destroyed.
class HiddenTool {
 public:
  explicit HiddenTool(std::string name);
  ~HiddenTool();
  HiddenTool(const HiddenTool&) = delete;
  HiddenTool& operator=(const HiddenTool&) = delete;

 private:
  std::string path_;
};

// A service-manager notification socket: a datagram socket on a temporary
// path, named in NOTIFY_SOCKET while the object lives.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or nothing when none arrives in time.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Waits until a message holds the line `line` (for example "READY=1");
  // returns every message received meanwhile, or nothing on time-out.
  std::optional<std::vector<std::string>> WaitFor(const std::string& line, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string dir_;
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace sundrel::platform::testing
