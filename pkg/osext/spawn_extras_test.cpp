#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pkg/osext/run.h"

namespace sundrel::osext {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

int Wait(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The secret reaches the child on descriptor 3, never through its
// arguments, and the child sees only the environment it was given.
TEST(SpawnExtras, DescriptorThreeAndWholeEnvironment) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "s3cret", 6), 6);
  ::close(p[1]);
  SpawnExtras ex;
  ex.fd3 = p[0];
  ex.inherit_env = false;
  ex.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C.UTF-8"};
  const Spawned sp = Spawn({"sh", "-c", "cat <&3; echo; env | sort"}, StderrMode::kMerge, ex);
  ::close(p[0]);
  ASSERT_EQ(sp.start_error, 0);
  const std::string out = ReadAll(sp.out);
  EXPECT_EQ(Wait(sp.pid), 0);
  EXPECT_EQ(out.substr(0, 7), "s3cret\n");
  EXPECT_NE(out.find("HOME=/nonexistent\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LC_ALL=C.UTF-8\n"), std::string::npos) << out;
  // sh adds PWD (and may add SHLVL, _) of its own; nothing of ours leaks.
  EXPECT_EQ(out.find("GTEST"), std::string::npos) << out;
  EXPECT_EQ(out.find("USER="), std::string::npos) << out;
}

TEST(SpawnExtras, NoDescriptorThreeWithoutOne) {
  const Spawned sp = Spawn({"sh", "-c", "if cat <&3 2>/dev/null; then echo open; else echo closed; fi"}, StderrMode::kDiscard,
                           SpawnExtras{});
  ASSERT_EQ(sp.start_error, 0);
  EXPECT_EQ(ReadAll(sp.out), "closed\n");
  Wait(sp.pid);
  SpawnExtras ex;
  ex.inherit_env = false;
  ex.env = {"PATH=/nonexistent"};
  EXPECT_EQ(Spawn({"sh", "-c", "true"}, StderrMode::kDiscard, ex).start_error, ENOENT);
}

}  // namespace
}  // namespace sundrel::osext
