// Runs real programs through the runner.
#include "pkg/osext/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sundrel::osext {
namespace {

// A small program that writes to both streams and exits with a status.
std::vector<std::string> Script(const std::string& body) { return {"sh", "-c", body}; }

// Whether the process is there and not a zombie waiting to be reaped.
bool Running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST(Run, WhereStandardErrorGoes) {
  struct Case {
    const char* name;
    StderrMode mode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"separate", StderrMode::kSeparate, "to out\n", "to err\n"},
      {"merge", StderrMode::kMerge, "to out\nto err\n", ""},
      {"discard", StderrMode::kDiscard, "to out\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.stderr_mode = c.mode;
    auto r = osext::Run(Script("echo 'to out'; echo 'to err' >&2; exit 3"), o);
    ASSERT_TRUE(r.Started());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.Failure({}, 0), "exit status 3");
  }
}

TEST(Run, ArgumentsReachTheProgramUnchangedAndStandardInputIsEmpty) {
  // No shell between: quotes, semicolons and dollars are plain text.
  auto r = osext::Run({"printf", "%s|", "a b", "; rm -rf /", "$HOME"});
  ASSERT_TRUE(r.Succeeded()) << r.Failure({"printf"}, 0);
  EXPECT_EQ(r.out, "a b|; rm -rf /|$HOME|");
  EXPECT_EQ(r.Failure({"printf"}, 0), "");

  auto in = osext::Run({"cat"});
  EXPECT_TRUE(in.Succeeded());
  EXPECT_EQ(in.out, "");
}

TEST(Run, AProgramThatIsNotThereDoesNotStart) {
  std::vector<std::string> argv = {"sundrel-no-such-program"};
  auto r = osext::Run(argv);
  EXPECT_FALSE(r.Started());
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.Failure(argv, 0), "exec sundrel-no-such-program: No such file or directory");
  EXPECT_FALSE(osext::Run({}).Started());
}

TEST(Run, OutputPastTheLimitKillsOrTruncates) {
  const auto argv = Script("head -c 100000 /dev/zero; echo done >&2");
  RunOptions kill;
  kill.max_output = 1000;
  auto killed = osext::Run(argv, kill);
  EXPECT_TRUE(killed.too_long);
  EXPECT_LE(killed.out.size() + killed.err.size(), 1000u);
  EXPECT_EQ(killed.Failure(argv), "output of sh longer than 1000 bytes");

  RunOptions cut = kill;
  cut.truncate = true;
  cut.stderr_mode = StderrMode::kDiscard;
  auto truncated = osext::Run(argv, cut);
  EXPECT_FALSE(truncated.too_long);
  EXPECT_TRUE(truncated.Succeeded()) << "the program runs to its end";
  EXPECT_EQ(truncated.out.size(), 1000u);
}

TEST(Run, ASignalIsReported) {
  const auto argv = Script("kill -TERM $$");
  auto r = osext::Run(argv);
  ASSERT_TRUE(r.Started());
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.Failure(argv, 0), "signal: Terminated");
}

TEST(Run, EndlessOutputIsCutAtTheDefaultBound) {
  const std::vector<std::string> argv = {"yes"};
  auto r = osext::Run(argv);
  EXPECT_TRUE(r.too_long);
  EXPECT_LE(r.out.size() + r.err.size(), kDefaultMaxOutput);
  EXPECT_EQ(r.Failure(argv), fmt::format("output of yes longer than {} bytes", kDefaultMaxOutput));

  // Kept to its bound, it still ends at its deadline.
  RunOptions cut;
  cut.max_output = 1000;
  cut.truncate = true;
  cut.timeout = std::chrono::milliseconds(300);
  auto truncated = osext::Run(argv, cut);
  EXPECT_TRUE(truncated.timed_out);
  EXPECT_EQ(truncated.out.size(), 1000u);
  EXPECT_EQ(truncated.Failure(argv), "yes timed out after 300ms");
}

// A program past its deadline: its whole process group gets SIGTERM, and
// SIGKILL when it is still there after the grace time.
TEST(Run, ADeadlineEndsAHungProgramAndItsChildren) {
  struct Case {
    const char* name;
    const char* script;
    int signal;  // that ended the shell
  };
  const Case cases[] = {
      {"ends on SIGTERM", "sleep 60", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; sleep 60", SIGKILL},
      // The shell goes, a child that ignores SIGTERM keeps the pipe open;
      // it prints its process id.
      {"child holds the pipe", "(trap '' TERM; exec sleep 60) & echo $!; wait", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.timeout = std::chrono::milliseconds(300);
    o.kill_grace = std::chrono::milliseconds(300);
    const auto argv = Script(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto r = osext::Run(argv, o);
    // Well before the sleep would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.Failure(argv), "sh timed out after 300ms");
    if (!r.out.empty()) {
      // SIGKILL has been sent; on a busy machine the child may take a moment
      // to be gone.
      const int pid = std::stoi(r.out);
      for (int i = 0; i < 200 && Running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(Running(pid)) << "the child was left running";
    }
  }
}

// A tool that exits by itself is done then, even when a process it started
// still holds its output open: the run is neither a time-out nor killed,
// and what was written before the exit is kept.
TEST(Run, AProgramThatExitsIsDoneWhileAChildKeepsItsOutputOpen) {
  struct Case {
    const char* name;
    StderrMode mode;
    const char* script;
    int exit_code;
  };
  const Case cases[] = {
      {"on standard output", StderrMode::kSeparate, "sleep 60 & echo $!; echo done >&2", 0},
      {"on standard error", StderrMode::kSeparate, "sleep 60 >/dev/null & echo $!; echo done >&2", 0},
      {"merged", StderrMode::kMerge, "sleep 60 & echo $!; exit 4", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.stderr_mode = c.mode;
    o.timeout = std::chrono::seconds(5);
    o.kill_grace = std::chrono::seconds(1);
    auto r = osext::Run(Script(c.script), o);
    ASSERT_TRUE(r.Started());
    ASSERT_FALSE(r.out.empty());
    const int pid = std::stoi(r.out);
    EXPECT_TRUE(Running(pid)) << "the child was killed";
    ::kill(pid, SIGKILL);
    EXPECT_FALSE(r.timed_out) << r.Failure({"sh"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.mode == StderrMode::kSeparate) {
      EXPECT_EQ(r.err, "done\n");
    }
  }
}

TEST(Run, ATimeOutNamesTheToolThatSudoRuns) {
  RunResult r;
  r.timed_out = true;
  struct Case {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    const char* want;
  };
  const Case cases[] = {
      {{"sudo", "zextstorage", "mkfs", "/dev/sdb1", "ext4"}, std::chrono::minutes(30), "zextstorage timed out after 30m"},
      {{"zextstorage", "list"}, std::chrono::seconds(90), "zextstorage timed out after 90s"},
      {{"sudo"}, std::chrono::milliseconds(1500), "sudo timed out after 1500ms"},
  };
  for (const auto& c : cases) {
    r.timeout = c.timeout;
    EXPECT_EQ(r.Failure(c.argv), c.want);
  }
}

// A tool run through sudo that moves a process of its own into a new
// session, where the run's process group does not reach, and ignores
// SIGTERM there: when the deadline stops the tool, that process goes too.
TEST(Run, ADeadlineEndsAToolsProcessInASessionOfItsOwn) {
  // The sudo path as the stand-ins give it: a sudo that execs the tool.
  char tmpl[] = "/tmp/osext-sudo-XXXXXX";
  const std::string bin = ::mkdtemp(tmpl);
  {
    std::ofstream sudo(bin + "/sudo");
    sudo << "#!/bin/sh\nexec \"$@\"\n";
  }
  ::chmod((bin + "/sudo").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);

  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      // The tool waits for its child in the new session.
      {"tool waits", "trap '' TERM; setsid -w sh -c 'echo $$; exec sleep 60'"},
      // The tool ends on SIGTERM; the child it left is then no longer its.
      {"tool ends on SIGTERM", "setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.timeout = std::chrono::milliseconds(300);
    o.kill_grace = std::chrono::milliseconds(300);
    const std::vector<std::string> argv{"sudo", "sh", "-c", c.script};
    auto r = osext::Run(argv, o);
    ASSERT_TRUE(r.Started()) << r.Failure(argv);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.still_running);
    EXPECT_EQ(r.Failure(argv), "sh timed out after 300ms");
    ASSERT_FALSE(r.out.empty());
    const int pid = std::stoi(r.out);
    const bool left = Running(pid);
    if (left) ::kill(pid, SIGKILL);
    EXPECT_FALSE(left) << "the process in its own session was left running";
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::remove((bin + "/sudo").c_str());
  ::rmdir(bin.c_str());
}

TEST(Run, AToolLeftAfterSIGKILLIsNamedInTheFailure) {
  RunResult r;
  r.timed_out = true;
  r.still_running = true;
  r.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.Failure({"sudo", "zstorage", "scrub"}), "zstorage still running after SIGKILL (zstorage timed out after 300ms)");
}

// The service blocks SIGTERM in every thread; its tools must not inherit
// that, or a deadline could only end them with SIGKILL.
TEST(Run, AProgramStartedWithSIGTERMBlockedStillEndsOnIt) {
  RunResult r;
  std::thread t([&r] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    RunOptions o;
    o.timeout = std::chrono::milliseconds(200);
    o.kill_grace = std::chrono::seconds(20);
    r = osext::Run({"sleep", "60"}, o);
  });
  t.join();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
}


// With capabilities the child comes from a fork of its own; it keeps them
// across exec, and is otherwise started as every other run.
TEST(Run, AmbientCapabilitiesReachTheProgram) {
  RunOptions with;
  with.ambient_caps = {0};  // CAP_CHOWN: held wherever the tests run as root
  with.stderr_mode = StderrMode::kMerge;
  auto r = osext::Run({"sh", "-c", "grep CapAmb /proc/self/status; echo err >&2; cat"}, with);
  if (r.start_error == EPERM) {
    // Without the capability in the permitted set nothing can raise it.
    EXPECT_EQ(osext::Run({"true"}).exit_code, 0);
    GTEST_SKIP() << "this process does not hold CAP_CHOWN";
  }
  ASSERT_TRUE(r.Succeeded()) << r.Failure({"sh"}) << r.out;
  EXPECT_NE(r.out.find("CapAmb:\t0000000000000001"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("err"), std::string::npos);
  auto plain = osext::Run({"sh", "-c", "grep CapAmb /proc/self/status"});
  EXPECT_NE(plain.out.find("CapAmb:\t0000000000000000"), std::string::npos) << plain.out;

  auto missing = osext::Run({"/no/such/program"}, with);
  EXPECT_FALSE(missing.Started());
  EXPECT_EQ(missing.start_error, ENOENT);
  auto failing = osext::Run({"sh", "-c", "exit 3"}, with);
  EXPECT_EQ(failing.exit_code, 3);
}

// The limits reach the program: it sees them as its own, a loop past the
// processor limit is ended by the kernel, and a stop request ends a hung
// program and everything beneath it long before its deadline.
TEST(Run, LimitsAndAStopRequestReachTheProgram) {
  RunOptions limited;
  limited.memory_limit = 512ull << 20;
  limited.cpu_seconds = 1;
  auto seen = osext::Run(Script("ulimit -v; ulimit -t"), limited);
  ASSERT_TRUE(seen.Succeeded()) << seen.Failure({"sh"});
  EXPECT_EQ(seen.out, "524288\n1\n");

  RunOptions cpu;
  cpu.cpu_seconds = 1;
  cpu.timeout = std::chrono::seconds(60);
  auto spin = osext::Run(Script("while :; do :; done"), cpu);
  EXPECT_FALSE(spin.timed_out);
  EXPECT_EQ(spin.signal, SIGXCPU);

  std::stop_source stop;
  RunOptions o;
  o.stop = stop.get_token();
  o.timeout = std::chrono::seconds(60);
  o.kill_grace = std::chrono::milliseconds(300);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto argv = Script("(trap '' TERM; exec sleep 60) & echo $!; wait");
  auto r = osext::Run(argv, o);
  stopper.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.Failure(argv), "sh cancelled");
  const int pid = std::stoi(r.out);
  for (int i = 0; i < 200 && Running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Running(pid)) << "the child was left running";
}

}  // namespace
}  // namespace sundrel::osext
