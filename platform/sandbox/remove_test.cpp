// A sandbox removed from inside its own namespace leaves nothing behind,
// also when a stand-in mounted a file system below a fixed path (as the pool
// tool does for a pool at "/volume/<pool>").
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/sandbox/sandbox.h"

namespace sundrel::platform::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(SandboxRemoveTest, MountsOfTheStandInsBelowTheFixedPathsDoNotKeepTheFolder) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Layout layout = Prepare("", "/bin/true");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child enters the sandbox, mounts, writes below the mount and
    // removes the sandbox, as the runner does at its end.
    try {
      Enter(layout);
    } catch (...) {
      _exit(2);
    }
    ::mkdir("/volume/pool-a", 0750);
    if (::mount("pool-a", "/volume/pool-a", "tmpfs", 0, "mode=0755") != 0) _exit(3);
    ::mkdir("/volume/pool-a/inner", 0755);
    if (::mount("inner", "/volume/pool-a/inner", "tmpfs", 0, "mode=0755") != 0) _exit(4);
    std::ofstream("/volume/pool-a/inner/file") << "x";
    Remove(layout.root);
    _exit(fs::exists(layout.root) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the folder is left; 2-4: a step of the child failed";
  EXPECT_FALSE(fs::exists(layout.root)) << layout.root;
  std::error_code ec;
  fs::remove_all(layout.root, ec);
}

}  // namespace
}  // namespace sundrel::platform::sandbox
