// Kills a storing process at random moments and checks after each kill that
// the repository audits clean and every object whose Store returned reads
// back intact.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protect/repository/v2/repository_test_support.h"

namespace sundrel::protect::repository::v2 {
namespace {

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

// Runs the child `rounds` times, killing it at a random moment each time,
// then audits the repository and reads back every object whose Store
// returned and that no Delete was begun for. Returns the objects checked
// after the last round and the deletions begun.
std::pair<std::size_t, std::size_t> KillRounds(int rounds, const std::string& mode,
                                               const std::function<void(const std::string&)>& after = {}) {
  testing::TempDir dir;
  std::string repo = dir.path + "/repo", log = dir.path + "/stored.log", out = dir.path + "/check.out";
  std::string key_file = dir.path + "/key";
  std::ofstream(key_file) << std::string(32, 'k');
  const bool migrate = mode == "migrate";
  if (migrate) {
    // Plain data for the migration to convert, in many sealed packs.
    auto o = testing::SmallOptions();
    o.max_pack_size = 192 << 10;
    auto r = OpenRepository(repo, o);
    auto b = r->GetOrCreateBucket("crash");
    std::ofstream lines(log);
    for (int i = 0; i < 60; ++i) {
      std::string id = fmt::format("plain-{}", i), data = testing::RandomBytes(100 << 10, i + 1);
      testing::StoreString(b, id, data);
      lines << id << " " << Hex(Sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})) << "\n";
    }
    r->SealAllActivePacks();
  }
  std::mt19937 rng(std::random_device{}());
  std::size_t checked = 0, deleting = 0;
  for (int round = 0; round < rounds; ++round) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    std::vector<std::string> args{REPO_CRASH_CHILD, repo, log};
    if (!mode.empty()) args.push_back(mode);
    pid_t child = Spawn(args, pipefd[1]);
    ::close(pipefd[1]);
    char ready = 0;
    // The kill moment counts from the open repository, not from the start.
    EXPECT_EQ(::read(pipefd[0], &ready, 1), 1) << "child did not open the repository";
    ::close(pipefd[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    ::kill(child, SIGKILL);
    Wait(child);

    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> check{REPOCHECK_BINARY, repo, "--read-data"};
    if (migrate) check.insert(check.end(), {"--key-file", key_file});
    int status = Wait(Spawn(check, fd));
    ::close(fd);
    std::ifstream report(out);
    std::string text((std::istreambuf_iterator<char>(report)), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ":\n" << text;
    if (::testing::Test::HasFailure()) return {checked, deleting};

    auto ro = testing::SmallOptions();
    if (migrate) ro.encryptor = NewEncryptorWithKey(std::string(32, 'k'));
    auto r = OpenRepository(repo, ro);
    auto b = r->GetBucket(vask::ctx::Context(), "crash");
    std::ifstream in(log);
    std::string line;
    std::map<std::string, std::string> stored;
    std::set<std::string> gone;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line cut by the kill has no newline
      std::istringstream ls(line);
      std::string id, sum;
      ls >> id >> sum;
      if (id == "-")
        gone.insert(sum);
      else
        stored[id] = sum;
    }
    checked = 0;
    deleting = gone.size();
    for (const auto& [id, sum] : stored) {
      if (gone.count(id)) continue;
      auto data = testing::ReadAll(b, id);
      EXPECT_EQ(Hex(Sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})), sum) << id;
      if (::testing::Test::HasFailure()) return {checked, deleting};
      ++checked;
    }
    if (after && round == rounds - 1) {
      r.reset();
      after(repo);
    }
  }
  return {checked, deleting};
}

TEST(RepositoryCrashTest, EveryReturnedStoreSurvivesAKill) {
  auto [checked, deleting] = KillRounds(25, "");
  EXPECT_GT(checked, 25u);
}

// Sixteen stores and eight copies at once, so that commits share a
// transaction and a log sync: every Store and Copy that returned before the
// kill reads back byte for byte.
TEST(RepositoryCrashTest, EveryReturnedStoreAndCopyOfAGroupSurvivesAKill) {
  auto [checked, deleting] = KillRounds(15, "parallel");
  EXPECT_GT(checked, 100u);
}

// Compaction cycles killed at random phases: the index and the packs stay
// consistent and every live object reads back.
TEST(RepositoryCrashTest, CompactionSurvivesAKill) {
  auto [checked, deleting] = KillRounds(20, "compact");
  // Half of what earlier rounds stored is deleted in each round, so the live
  // objects stay few; what matters is that stores and deletions happened.
  EXPECT_GT(checked + deleting, 20u);
  EXPECT_GT(deleting, 10u);
}

// An encryption migration killed at random moments while objects are stored
// with the key: every kill leaves a repository that audits clean with the
// key, and a last start completes the conversion.
TEST(RepositoryCrashTest, MigrationSurvivesAKillAndCompletesOnRestart) {
  auto [checked, deleting] = KillRounds(8, "migrate", [](const std::string& repo) {
    auto o = testing::SmallOptions();
    o.encryptor = NewEncryptorWithKey(std::string(32, 'k'));
    auto r = OpenRepository(repo, o);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string failure;
    r->SetMigrationCompleteCallback([&](bool) {
      std::lock_guard l(mu);
      done = true;
      cv.notify_all();
    });
    r->SetMigrationFailedCallback([&](bool, const std::string& m) {
      std::lock_guard l(mu);
      done = true;
      failure = m;
      cv.notify_all();
    });
    r->StartEncryptionMigration(true, o.encryptor);
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return done; }));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(r->GetMigrationStatus()->status, "completed");
    EXPECT_EQ(r->AuditEncryptionStateExhaustive(), DiskEncryptionState::kEncrypted);
  });
  EXPECT_GE(checked, 60u);
}

TEST(RepositoryCheckTest, RefusedWhileTheRepositoryIsOpen) {
  testing::TempDir dir;
  std::string repo = dir.path + "/repo", out = dir.path + "/check.out";
  {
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
