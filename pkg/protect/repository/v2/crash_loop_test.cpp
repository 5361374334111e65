// Kills a storing process at random moments and checks after each kill that
// the repository audits clean and every object whose Store returned reads
// back intact.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/protect/repository/v2/repository_test_support.h"

namespace sundrel::protect::repository::v2 {
namespace {

// Forks and runs args[0] with args as its argument list, returning the pid without waiting. A
// non-negative stdout_fd becomes the program's standard output, while -1 leaves the inherited one
// in place. If execv fails, the child leaves with 127, so the caller cannot take a missing binary
// for exit code 0.
pid_t Spawn(const std::vector<std::string>& args, int stdout_fd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string Hex(const ChunkID& id) {
  std::string s;
  for (auto b : id) s += fmt::format("{:02x}", b);
  return s;
}

TEST(RepositoryCrashTest, EveryReturnedStoreSurvivesAKill) {
  testing::TempDir dir;
  std::string repo = dir.path + "/repo", log = dir.path + "/stored.log", out = dir.path + "/check.out";
  std::mt19937 rng(std::random_device{}());
  std::size_t checked = 0;
  for (int round = 0; round < 25; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // The parent closes its own write end right after this. If the child dies before sending its
    // byte, read then returns 0 and the assertion fails, where an open write end would block it
    // forever.
    pid_t child = Spawn({REPO_CRASH_CHILD, repo, log}, pipefd[1]);
    ::close(pipefd[1]);
    char ready = 0;
    // The kill moment counts from the open repository, not from the start.
    ASSERT_EQ(::read(pipefd[0], &ready, 1), 1) << "child did not open the repository";
    ::close(pipefd[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    ::kill(child, SIGKILL);
    // The child must be gone before the checker starts, because the checker refuses a repository
    // that another process holds open.
    Wait(child);

    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int status = Wait(Spawn({REPOCHECK_BINARY, repo, "--read-data"}, fd));
    ::close(fd);
    std::ifstream report(out);
    std::string text((std::istreambuf_iterator<char>(report)), {});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ":\n" << text;

    // Opened only after the check, since this process would otherwise be the one holding the
    // repository. Repository and log live on across rounds, so this pass also rereads what earlier
    // rounds stored, and r closes at the end of the round, before the next child opens the same
    // directory.
    auto r = OpenRepository(repo, testing::SmallOptions());
    auto b = r->GetBucket(vask::ctx::Context(), "crash");
    std::ifstream in(log);
    std::string line;
    // Restarted in each round, so the value tested at the end is the number of objects read back
    // in the last pass over the whole log.
    checked = 0;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line cut by the kill has no newline
      std::istringstream ls(line);
      std::string id, sum;
      ls >> id >> sum;
      auto data = testing::ReadAll(b, id);
      ASSERT_EQ(Hex(Sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})), sum) << id;
      ++checked;
    }
  }
  EXPECT_GT(checked, 25u);
}

TEST(RepositoryCheckTest, RefusedWhileTheRepositoryIsOpen) {
  testing::TempDir dir;
  std::string repo = dir.path + "/repo", out = dir.path + "/check.out";
  {
    // r has to stay alive while the checker runs; the end of this block closes it, and the same
    // check then exits with 0.
    auto r = OpenRepository(repo, testing::SmallOptions());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int status = Wait(Spawn({REPOCHECK_BINARY, repo}, fd));
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::ifstream in(out);
    EXPECT_NE(std::string((std::istreambuf_iterator<char>(in)), {}).find("in use by another process"),
              std::string::npos);
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int status = Wait(Spawn({REPOCHECK_BINARY, repo, "--stats"}, fd));
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A broken config.json is an error.
  std::ofstream(repo + "/config.json", std::ios::trunc) << R"({"magic":"x","version":1})";
  status = Wait(Spawn({REPOCHECK_BINARY, repo}, -1));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
}  // namespace sundrel::protect::repository::v2
