// `sundrel-sandbox run`: the command is the first process of a process
// namespace of its own, so that nothing it starts outlives it, not even a
// daemon that left its session; its pids and its /proc agree; and the pid it
// is given for outside processes joins its namespaces.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/osext/run.h"
#include "platform/sandbox/sandbox.h"
#include "vask/files/read.h"

namespace sundrel::platform::sandbox {
namespace {

namespace fs = std::filesystem;

// The file's content, or "" while it is not there (or its process has gone).
std::string ContentOf(const fs::path& path) {
  try {
    return vask::files::ReadFileLimited(path.string(), 1 << 20);
  } catch (const std::exception&) {
    return "";
  }
}

osext::RunResult RunInSandbox(const std::string& script) {
  osext::RunOptions options;
  options.stderr_mode = osext::StderrMode::kMerge;
  options.timeout = std::chrono::seconds(60);
  return osext::Run({SUNDREL_SANDBOX_BINARY, "run", "--", "bash", "-c", script}, options);
}

// The machine's processes whose environment holds `entry`.
std::vector<pid_t> ProcessesWith(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = ContentOf(dir.path() / "environ");
    std::size_t at = 0;
    for (std::size_t end; (end = env.find('\0', at)) != std::string::npos; at = end + 1) {
      if (env.compare(at, end - at, entry) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

class SandboxRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
    dir_ = fs::temp_directory_path() / ("sandbox-run-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(SandboxRunTest, ADaemonTheCommandStartedEndsWithItBeforeTheRunnerReturns) {
  const std::string marker = "SUNDREL_SANDBOX_RUN_TEST=" + std::to_string(std::random_device{}());
  const std::string up = (dir_ / "up").string();
  // The daemon leaves the command's session and process group, as a FUSE
  // daemon or a server's helper does, and would run for five minutes.
  const auto r = RunInSandbox("env '" + marker + "' setsid bash -c 'touch " + up + "; exec sleep 300' "
                              "</dev/null >/dev/null 2>&1 &\n"
                              "until [[ -e " + up + " ]]; do sleep 0.05; done\n"
                              "echo started");
  ASSERT_TRUE(r.Succeeded()) << r.Failure({"sundrel-sandbox"}) << ": " << r.out;
  ASSERT_NE(r.out.find("started"), std::string::npos) << r.out;
  const auto left = ProcessesWith(marker);
  for (pid_t p : left) ::kill(p, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the run outlived it";
}

TEST_F(SandboxRunTest, TheCommandIsTheFirstProcessAndItsProcSeesItsChildren) {
  // $$ is the command's own pid, $! a child's: /proc names the child by it.
  const auto r = RunInSandbox(
      "sleep 30 & child=$!\n"
      "echo \"pid $$ child $(tr '\\0' ' ' </proc/$child/cmdline)\"\n"
      "kill $child");
  ASSERT_TRUE(r.Succeeded()) << r.Failure({"sundrel-sandbox"}) << ": " << r.out;
  EXPECT_NE(r.out.find("pid 1 child sleep 30 "), std::string::npos) << r.out;
}

TEST_F(SandboxRunTest, TheJoinPidReachesTheCommandsNamespacesFromOutside) {
  const fs::path join = dir_ / "join", done = dir_ / "done";
  osext::RunResult inside;
  std::thread run([&] {
    inside = RunInSandbox("echo \"$SUNDREL_SANDBOX_JOIN_PID\" >" + join.string() + ".part && mv " + join.string() +
                          ".part " + join.string() + "\n"
                          "for _ in $(seq 600); do [[ -e " + done.string() + " ]] && exit 0; sleep 0.05; done\n"
                          "exit 3");
  });
  std::string pid;
  for (int i = 0; i < 600 && pid.empty(); ++i) {
    pid = ContentOf(join);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ofstream(done.string()).flush();
  ASSERT_FALSE(pid.empty()) << "the command wrote no join pid";
  pid.erase(pid.find_last_not_of("\n") + 1);
  // Joined as the run's output tells users to, the first process of the
  // namespace is the command, and /proc/self is the joined process's own.
  osext::RunOptions options;
  options.stderr_mode = osext::StderrMode::kMerge;
  const auto joined = osext::Run(
      {"nsenter", "-t", pid, "-m", "-n", "-p", "bash", "-c", "tr '\\0' ' ' </proc/1/cmdline; echo; readlink /proc/self"},
      options);
  run.join();
  ASSERT_TRUE(inside.Succeeded()) << inside.Failure({"sundrel-sandbox"}) << ": " << inside.out;
  ASSERT_TRUE(joined.Succeeded()) << joined.Failure({"nsenter"}) << ": " << joined.out;
  EXPECT_EQ(joined.out.rfind("bash -c echo", 0), 0u) << joined.out;
  const std::string self = joined.out.substr(joined.out.find('\n') + 1);
  EXPECT_FALSE(self.empty() || self == "\n") << "no /proc/self for the joined process: " << joined.out;
}

}  // namespace
}  // namespace sundrel::platform::sandbox
