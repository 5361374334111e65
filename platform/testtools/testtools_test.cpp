/*
 * Runs the helper programs as real child processes and checks their output and exit status. Spawn
 * joins both output streams into one pipe, the read helpers take text from it, and Wait reaps the
 * child. Long output has to be read before Wait, since a child blocks once the pipe is full.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Has no destructor: the test must reap the process and close the pipe itself.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output and error together
};

Child Spawn(const std::vector<std::string>& argv) {
  int fds[2];
  // The child's copies at 1 and 2 lose the close-on-exec flag, while the original ends close on
  // exec. The parent closes its write end below, or ReadAll would never see the end.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  EXPECT_EQ(::posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads byte by byte so that nothing after the newline is taken from a later ReadAll.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// Closes the descriptor too, so the caller must not use it again.
std::string ReadAll(int fd) {
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus its number, as in a shell: SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(IgnoreSigintTool, KeepsRunningThroughSigintAndCountsIt) {
  Child c = Spawn({IGNORE_SIGINT_TOOL, "1"});
  // The tool prints this after installing its handler; a SIGINT sent earlier could end it.
  ASSERT_EQ(ReadLine(c.out), "ready");
  ASSERT_EQ(::kill(c.pid, SIGINT), 0);
  ASSERT_EQ(::kill(c.pid, SIGINT), 0);
  std::this_thread::sleep_for(200ms);
  int status = 0;
  // WNOHANG returns 0 while the child still runs and does not reap it, so Wait below can.
  EXPECT_EQ(::waitpid(c.pid, &status, WNOHANG), 0) << "ended by SIGINT";
  EXPECT_EQ(Wait(c.pid), 0);
  std::string rest = ReadAll(c.out);
  // Two signals sent close together may merge into one.
  EXPECT_TRUE(rest == "sigint received 1\n" || rest == "sigint received 2\n") << rest;
}

TEST(IgnoreSigintTool, OtherSignalsStillEndIt) {
  Child c = Spawn({IGNORE_SIGINT_TOOL, "30"});
  ASSERT_EQ(ReadLine(c.out), "ready");
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  EXPECT_EQ(Wait(c.pid), 128 + SIGTERM);
  ::close(c.out);
}

TEST(LongLineTool, PrintsOneLineLongerThanSixtyFourKibibytes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // 70000 is above 64 KiB (65536). With --stderr the text comes through the same pipe, so both
  // cases expect the same output.
  for (const Case& tc : {Case{{"70000"}, 0}, Case{{"70000", "--stderr", "--exit", "3"}, 3}}) {
    std::vector<std::string> argv = {LONG_LINE_TOOL};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    Child c = Spawn(argv);
    std::string all = ReadAll(c.out);
    EXPECT_EQ(Wait(c.pid), tc.exit_code);
    EXPECT_EQ(all, std::string(70000, 'x') + "\nend\n");
  }
}

// Covers missing, negative, half-numeric ("2x") and unknown arguments, and 256, one above the
// highest exit status accepted.
TEST(TestTools, RefuseBadArguments) {
  for (const auto& argv : std::vector<std::vector<std::string>>{{IGNORE_SIGINT_TOOL},
                                                                {IGNORE_SIGINT_TOOL, "-1"},
                                                                {IGNORE_SIGINT_TOOL, "2x"},
                                                                {LONG_LINE_TOOL},
                                                                {LONG_LINE_TOOL, "10", "--exit"},
                                                                {LONG_LINE_TOOL, "10", "--exit", "256"},
                                                                {LONG_LINE_TOOL, "10", "--loud"}}) {
    Child c = Spawn(argv);
    std::string all = ReadAll(c.out);
    EXPECT_EQ(Wait(c.pid), 2) << argv.back();
    EXPECT_NE(all.find("usage:"), std::string::npos) << all;
  }
}

}  // namespace
