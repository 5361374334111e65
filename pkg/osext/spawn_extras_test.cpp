#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// The caller's step runs in the child before exec: the program starts in
// the folder the step changed to, and gets descriptor 3 and the whole
// environment as Spawn's child does.
TEST(ForkSpawn, CallersStepBeforeExec) {
  const std::string dir = ::testing::TempDir();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "s3cret", 6), 6);
  ::close(p[1]);
  ForkOptions o;
  o.stderr_mode = StderrMode::kSeparate;
  o.program = "/bin/sh";
  o.extras.fd3 = p[0];
  o.extras.inherit_env = false;
  o.extras.env = {"PATH=/usr/bin:/bin", "GREETING=hi"};
  o.before_exec = [&dir](int&) { return ::chdir(dir.c_str()) == 0 ? 0 : errno; };
  const ForkSpawned sp = ForkSpawn({"sh", "-c", "cat <&3; echo; echo $GREETING; pwd -P; echo err >&2"}, o);
  ::close(p[0]);
  ASSERT_EQ(sp.start_error, 0) << SpawnStepName(sp.failed_step);
  const std::string err = ReadAll(sp.err);
  const std::string out = ReadAll(sp.out);
  EXPECT_EQ(Wait(sp.pid), 0);
  EXPECT_EQ(out, "s3cret\nhi\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(err, "err\n");
}

// A failed start says which step failed, with its errno, and nothing runs.
TEST(ForkSpawn, ReportsTheFailedStep) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string program;
    int hook_err;
    SpawnStep step;
    int err;
    int hook_step;
  };
  const Case cases[] = {
      {"caller's step", {"true"}, "", EACCES, SpawnStep::kBeforeExec, EACCES, 4},
      {"program not on PATH", {"no-such-program-here"}, "", 0, SpawnStep::kExec, ENOENT, 0},
      {"program path missing", {"x"}, "/nonexistent/x", 0, SpawnStep::kExec, ENOENT, 0},
      {"no argv", {}, "", 0, SpawnStep::kExec, EINVAL, 0},
  };
  for (const auto& c : cases) {
    ForkOptions o;
    o.stderr_mode = StderrMode::kDiscard;
    o.program = c.program;
    if (c.hook_err != 0) {
      o.before_exec = [&c](int& step) {
        step = c.hook_step;
        return c.hook_err;
      };
    }
    const ForkSpawned sp = ForkSpawn(c.argv, o);
    EXPECT_EQ(sp.start_error, c.err) << c.name;
    EXPECT_EQ(sp.failed_step, c.step) << c.name;
    EXPECT_EQ(sp.before_exec_step, c.hook_step) << c.name;
    EXPECT_EQ(sp.pid, -1) << c.name;
    EXPECT_EQ(sp.out, -1) << c.name;
  }
}

// The fed child reads what the caller writes and ends when the caller
// closes its end; its standard output goes nowhere.
TEST(SpawnWithInput, ReadsWhatTheCallerWrites) {
  const std::string file = ::testing::TempDir() + "/fed.txt";
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const Spawned sp = SpawnWithInput({"tee", file}, p[0]);
  ::close(p[0]);
  ASSERT_EQ(sp.start_error, 0);
  EXPECT_EQ(sp.out, -1);
  ASSERT_EQ(::write(p[1], "line\n", 5), 5);
  ::close(p[1]);
  EXPECT_EQ(Wait(sp.pid), 0);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "line\n");
  EXPECT_EQ(SpawnWithInput({"no-such-program-here"}, 0).start_error, ENOENT);
}

}  // namespace
}  // namespace sundrel::osext
