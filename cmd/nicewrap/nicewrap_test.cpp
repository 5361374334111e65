// The wrapper run as the media tools run it, in front of a shell that
// reports what the kernel says of its own process.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/osext/run.h"

namespace {

using namespace std::chrono_literals;
namespace osext = sundrel::osext;

osext::RunResult Wrap(const std::vector<std::string>& options, const std::string& script) {
  std::vector<std::string> argv = {SUNDREL_NICEWRAP};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
  return osext::Run(argv);
}

// The shell prints its nice value (field 19 of /proc/self/stat, after the
// command name in brackets), its processor list and its I/O class.
constexpr const char* kReport =
    "sed 's/.*) //' /proc/self/stat | cut -d' ' -f17; "
    "sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status; "
    "ionice";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(NicewrapTest, TheProgramRunsWithTheLowPriorityAndProcessorsAskedFor) {
  const std::string cpu = sundrel::ffmpeg::LowPriorityCpus();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> want;  // nice value, processors, I/O class
  };
  const std::vector<Case> cases = {
      {{"--cpus", cpu}, {"19", cpu, "idle"}},
      {{"--cpus", cpu + "-" + cpu, "--nice", "10", "--io-class", "best-effort"}, {"10", cpu, "best-effort: prio 7"}},
  };
  for (const auto& c : cases) {
    auto r = Wrap(c.options, kReport);
    ASSERT_TRUE(r.Succeeded()) << r.Failure({}) << r.err;
    EXPECT_EQ(Lines(r.out), c.want) << c.options.size();
  }
}

TEST(NicewrapTest, ANiceValueAlreadyHigherIsKept) {
  auto r = Wrap({"--nice", "12"}, "exec " SUNDREL_NICEWRAP " --nice 5 -- /bin/sh -c \"sed 's/.*) //' /proc/self/stat | cut -d' ' -f17\"");
  ASSERT_TRUE(r.Succeeded()) << r.err;
  EXPECT_EQ(r.out, "12\n");
}

TEST(NicewrapTest, TheExitStatusIsTheProgramsOwn) {
  for (int status : {0, 1, 7, 255}) {
    auto r = Wrap({}, "exit " + std::to_string(status));
    EXPECT_EQ(r.exit_code, status);
  }
  // Nothing stands between: the program has the wrapper's process id.
  auto spawned = osext::Spawn({SUNDREL_NICEWRAP, "--", "/bin/sh", "-c", "echo $$"}, osext::StderrMode::kDiscard);
  ASSERT_EQ(spawned.start_error, 0);
  char buf[64] = {};
  const ssize_t n = ::read(spawned.out, buf, sizeof(buf) - 1);
  ::close(spawned.out);
  int st = 0;
  ASSERT_EQ(::waitpid(spawned.pid, &st, 0), spawned.pid);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::stoi(buf), spawned.pid);
}

TEST(NicewrapTest, SignalsReachTheProgram) {
  struct Case {
    const char* script;
    int signal;
    bool caught;  // the program handles it and exits 42
  };
  const std::vector<Case> cases = {
      {"trap 'exit 42' TERM; echo ready; while :; do sleep 0.02; done", SIGTERM, true},
      {"echo ready; exec sleep 30", SIGINT, false},
  };
  for (const auto& c : cases) {
    auto spawned = osext::Spawn({SUNDREL_NICEWRAP, "--", "/bin/sh", "-c", c.script}, osext::StderrMode::kDiscard);
    ASSERT_EQ(spawned.start_error, 0);
    char buf[16] = {};
    ASSERT_GT(::read(spawned.out, buf, sizeof(buf)), 0);  // "ready"
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::kill(spawned.pid, c.signal), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(spawned.pid, &st, 0), spawned.pid);
    ::close(spawned.out);
    if (c.caught) {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 42);
    } else {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), c.signal);
    }
  }
}

TEST(NicewrapTest, AWrongCommandLineStartsNothing) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--cpus", "2-1", "--", "/bin/true"}, 2, "--cpus: not a processor list"},
      {{"--cpus", "1,", "--", "/bin/true"}, 2, "--cpus: not a processor list"},
      {{"--nice", "-5", "--", "/bin/true"}, 2, "--nice: not a value from 0 to 19"},
      {{"--io-class", "realtime", "--", "/bin/true"}, 2, "--io-class"},
      {{"/bin/true"}, 2, "\"--\" is missing"},
      {{"--"}, 2, "no program to run"},
      {{"--", "/nonexistent/ffmpeg", "-i", "x"}, 127, "exec /nonexistent/ffmpeg: No such file or directory"},
      {{"--", "/dev/null"}, 126, "exec /dev/null: Permission denied"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {SUNDREL_NICEWRAP};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = osext::Run(argv);
    EXPECT_EQ(r.exit_code, c.status) << c.said;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

}  // namespace
