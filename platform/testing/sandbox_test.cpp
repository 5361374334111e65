#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sandbox_env.h"

namespace sundrel::platform::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SandboxFixedPathsTest : public SandboxTest {};

// Whether `path` exists in the host's view, asked from a forked child that
// joins the mount namespace the test process came from.
bool ExistsOnHost(const fs::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Joining happens in the child so that the test process keeps its own view of the mounts. Exit
    // status carries the answer: 0 exists, 1 does not, 2 could not join.
    if (::setns(sandbox::HostMountNamespace(), CLONE_NEWNS) != 0) _exit(2);
    _exit(::access(path.c_str(), F_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Without this check a failed join would read as "not on the host", and the caller's
  // EXPECT_FALSE would pass for the wrong reason.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot join the host mount namespace";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SandboxFixedPathsTest, FixedPathsAreSandboxFoldersAndTheHostsStayUntouched) {
  for (const auto& fixed : sandbox::FixedPaths()) {
    // The process id in the name tells this run's marker from others. The stream is a temporary,
    // so the file is closed before the checks look for it.
    fs::path marker = fs::path(fixed.path) / ("sandbox-marker-" + std::to_string(::getpid()));
    { std::ofstream(marker) << "x"; }
    ASSERT_TRUE(fs::exists(marker)) << fixed.path;
    EXPECT_TRUE(fs::exists(fs::path(layout().fs_dir) / fixed.source / marker.filename())) << fixed.path;
    EXPECT_FALSE(ExistsOnHost(marker)) << fixed.path;
  }
  EXPECT_TRUE(fs::is_directory("/etc/samba/config.d"));
  EXPECT_TRUE(fs::is_directory("/srv/.sundrel"));
}

// Each test runs as its own process in its own network namespace, so both
// tests can hold the console's fixed ports at the same time.
class SandboxPortsTest : public SandboxTest, public ::testing::WithParamInterface<int> {};

TEST_P(SandboxPortsTest, FixedPortsAreFreeInEverySandbox) {
  for (int port : {11010, 11011, 16081}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No SO_REUSEADDR is set, and bind fails when another listener in the same network namespace
    // holds the port.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port;
    ASSERT_EQ(::listen(fd, 1), 0);
    // Holds the port for a while so that instances started side by side overlap; in a shared
    // namespace one of them would then fail to bind.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  }
}
// The body does not read the parameter; the values just make three copies of the test.
INSTANTIATE_TEST_SUITE_P(Parallel, SandboxPortsTest, ::testing::Values(1, 2, 3));

class SandboxToolsTest : public SandboxTest {};

TEST_F(SandboxToolsTest, SudoRecordsTheExactArgumentVectorAndServesTheInjectedAnswer) {
  control::ToolBehaviour deploy;
  deploy.exit_code = 3;
  deploy.stdout_text = "raid-node: /dev/md1\n";
  deploy.stderr_text = "deploy failed\n";
  store().SetToolBehaviour("zstackctl deploy", deploy);

  RunResult r = RunProgram({"sudo", "zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "raid-node: /dev/md1\n");
  EXPECT_EQ(r.err, "deploy failed\n");

  auto log = store().Commands();
  // One entry, not two: sudo records the command and serves the injected answer itself, so
  // zstackctl is never started.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].tool, "zstackctl");
  EXPECT_TRUE(log[0].via_sudo);
  EXPECT_THAT(log[0].argv, ElementsAre("zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"));
}

TEST_F(SandboxToolsTest, SudoRunsRealToolsWithoutAShellAndRefusesTheRest) {
  // A shell would split this name at the semicolon and run "touch pwned" in the current folder,
  // which is where the relative path below looks.
  fs::path src = fs::path(layout().run_dir) / "a; touch pwned";
  { std::ofstream(src) << "data"; }
  fs::path dst = fs::path(layout().run_dir) / "b";
  RunResult cp = RunProgram({"sudo", "cp", src.string(), dst.string()});
  EXPECT_EQ(cp.exit_code, 0) << cp.err;
  EXPECT_TRUE(fs::exists(dst));
  EXPECT_FALSE(fs::exists("pwned"));

  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // Each case stops at a different check in sudo: the allowlist, the leading dash, the argument
  // count. Only the bash run gets as far as the log.
  for (const Case& c : std::vector<Case>{{{"sudo", "bash", "-c", "id"}, "is not allowed"},
                                         {{"sudo", "-E", "cp", "a", "b"}, "options are not supported"},
                                         {{"sudo"}, "usage"}}) {
    RunResult r = RunProgram(c.argv);
    // The vector's size (4, 5 or 1) tells which case failed.
    EXPECT_EQ(r.exit_code, 1) << c.argv.size();
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST_F(SandboxToolsTest, ModuleToolsAnswerFromTheModel) {
  EXPECT_EQ(RunProgram({"modinfo", "zfs"}).exit_code, 1);
  // Text after the first space names the users of a module: "spl zfs" is module spl, used by zfs.
  store().SetKernelModules({"zfs", "spl zfs", "target_core_mod"});
  EXPECT_EQ(RunProgram({"modinfo", "zfs"}).exit_code, 0);
  EXPECT_EQ(RunProgram({"sudo", "modinfo", "target_core_mod"}).exit_code, 0);
  RunResult ls = RunProgram({"lsmod"});
  EXPECT_EQ(ls.exit_code, 0);
  EXPECT_THAT(ls.out, HasSubstr("Module"));
  EXPECT_THAT(ls.out, HasSubstr("spl"));
  EXPECT_THAT(ls.out, HasSubstr("zfs"));

  // An exit code of 0 and an empty text still count as an answer because they are set; the module
  // "anything" is not in the list and would otherwise give 1.
  control::ToolBehaviour hang_free;
  hang_free.exit_code = 0;
  hang_free.stdout_text = "";
  store().SetToolBehaviour("modinfo", hang_free);
  EXPECT_EQ(RunProgram({"modinfo", "anything"}).exit_code, 0);

  auto log = store().Commands();
  ASSERT_GE(log.size(), 4u);
  EXPECT_THAT(log[0].argv, ElementsAre("modinfo", "zfs"));
  EXPECT_FALSE(log[0].via_sudo);
}

TEST(NotifySocketTest, ReadinessMessagesReachTheFixture) {
  NotifySocket notify;
  ASSERT_STREQ(std::getenv("NOTIFY_SOCKET"), notify.path().c_str());
  std::thread sender([path = notify.path()] {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves out the last byte, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (const char* msg : {"STATUS=starting", "READY=1\nSTATUS=running"}) {
      ::sendto(fd, msg, std::strlen(msg), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::close(fd);
  });
  auto seen = notify.WaitFor("READY=1", std::chrono::seconds(5));
  // Joined before the first ASSERT, which may return early: destroying a joinable thread ends the
  // whole process.
  sender.join();
  ASSERT_TRUE(seen.has_value());
  // Datagrams keep their bounds, so the two-line message comes back as one string.
  EXPECT_THAT(*seen, ElementsAre("STATUS=starting", "READY=1\nSTATUS=running"));
  EXPECT_FALSE(notify.Receive(std::chrono::milliseconds(20)).has_value());
}

}  // namespace
}  // namespace sundrel::platform::testing
