// The service's view over a backup its own loop made from the Graph
// stand-in: mounted by Start, read by path, refused to other users,
// unmounted and removed by Stop.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/fuseview/fuseview_testing.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "platform/testing/open_files.h"

// Handed to the spawned tool, so that it runs with this process's environment.
extern char** environ;

namespace sundrel::protect::m365backup::fuseview {
namespace {

using service::testing::Eventually;
using service::testing::kTenant;
using testing::MountLine;
using testing::OpenAs;
using testing::ReadFile;

// Gives the tool's exit status, or -1 when it could not be started or was ended by a signal. The
// name is searched for in PATH.
int RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into args, which is taken by value: the strings are writable and live until
  // the tool has ended.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a TMPDIR of its own, so the service's mount point lands in a directory the test
// can inspect and remove.
class ServiceFUSEViewTest : public service::testing::BackupLoopTest {
 protected:
  void SetUp() override {
    char t[] = "/tmp/m365-fuse-tmpdir-XXXXXX";
    tmpdir = ::mkdtemp(t);
    // Set before the base SetUp, so that whatever the service does from there on finds this
    // TMPDIR.
    tmpdir_env = std::make_unique<testing::EnvScope>("TMPDIR", tmpdir);
    BackupLoopTest::SetUp();
  }
  void TearDown() override {
    // The reverse order of SetUp: the base ends first, while TMPDIR and its directory still exist.
    BackupLoopTest::TearDown();
    tmpdir_env.reset();
    std::filesystem::remove_all(tmpdir);
  }

  std::string tmpdir;
  std::unique_ptr<testing::EnvScope> tmpdir_env;
};

TEST_F(ServiceFUSEViewTest, StartMountsTheViewOfTheBackupAndStopRemovesIt) {
  AddUser("u1", 0);
  std::mt19937 rng(11);
  std::string content(150 << 10, '\0');
  // Gives characters from "!" (33) to "z" (33 + 89 = 122). The content travels inside a JSON
  // string, where arbitrary bytes would not be valid UTF-8.
  for (char& c : content) c = static_cast<char>('!' + rng() % 90);
  auto [st, item] = standin.Control("POST", fmt::format("/tenants/{}/drives/drive-u1/items", kTenant),
                                    nlohmann::json{{"name", "photo.raw"}, {"content", content}}.dump());
  ASSERT_EQ(st, 200) << item.dump();
  const std::string item_id = item["id"];

  EXPECT_FALSE(svc->GetFUSEItemPath("t", "b", "o").has_value()) << "not mounted before Start";
  model::M365BackupTask task = Ready();
  svc->OpenTask(task.id)->TriggerBackup();
  // The backup runs in the background, so the test waits for both the version and the end of the
  // run before it looks at the status.
  ASSERT_TRUE(Eventually([&] { return State(task, "u1").latest_version == 1 && Finished(task, "u1"); }));
  ASSERT_EQ(State(task, "u1").status, model::Status::kSucceeded) << State(task, "u1").last_error;

  const std::string mount_point = svc->FUSE().GetMountPoint();
  // Checked only now, so the backup itself is tested even where no mount is possible.
  if (mount_point.empty()) GTEST_SKIP() << "this system cannot mount a FUSE file system";
  EXPECT_EQ(mount_point.rfind(tmpdir + "/sundrel-m365-fuse/mount-", 0), 0u) << mount_point;
  EXPECT_TRUE(log.Contains("FUSE mounted at " + mount_point));

  std::optional<std::string> path = svc->GetFUSEItemPath(task.id, "/users/u1/drive", "/items/" + item_id + ":1");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, fmt::format("{}/tasks/{}/~users~u1~drive/~items~{}:1", mount_point, task.id, item_id));
  struct stat s {};
  ASSERT_EQ(::stat(path->c_str(), &s), 0) << *path;
  EXPECT_EQ(s.st_mode & 07777, 0444u);
  EXPECT_EQ(s.st_size, static_cast<off_t>(content.size()));
  // The bytes the Graph stand-in holds, compared by the system's tool.
  const std::string expected = tmpdir + "/expected";
  std::ofstream(expected, std::ios::binary) << content;
  // A separate process reads through the mount, as the outside programs do; cmp exits with 0 only
  // when both files are equal.
  EXPECT_EQ(RunTool({"cmp", expected, *path}), 0);
  EXPECT_EQ(ReadFile(*path), content);
  EXPECT_EQ(OpenAs(65534, *path), EACCES);

  // The view follows the registry.
  const std::string tasks_dir = mount_point + "/tasks";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tasks_dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{task.id}));
  svc->CloseTask(task.id);
  // The mount itself stays: only the task's directory leaves it, and the path handed out earlier
  // no longer resolves.
  EXPECT_TRUE(std::filesystem::is_empty(tasks_dir));
  EXPECT_FALSE(std::filesystem::exists(*path));

  svc->Stop();
  EXPECT_EQ(MountLine(mount_point), "");
  EXPECT_FALSE(std::filesystem::exists(mount_point));
  EXPECT_TRUE(log.Contains("unmounting FUSE filesystem from " + mount_point));
  EXPECT_TRUE(log.Contains("unmounted FUSE and removed temp directory " + mount_point));
  // Without a mount there is no path to give, even for names that were valid before.
  EXPECT_FALSE(svc->GetFUSEItemPath(task.id, "/users/u1/drive", "/items/" + item_id + ":1").has_value());
}

TEST_F(ServiceFUSEViewTest, AViewThatCannotBeMountedLeavesTheServiceRunning) {
  // A base folder others may write to is not used.
  std::filesystem::create_directory(tmpdir + "/sundrel-m365-fuse");
  ::chmod((tmpdir + "/sundrel-m365-fuse").c_str(), 0777);
  model::M365BackupTask task = Ready();
  EXPECT_TRUE(svc->IsRunning());
  EXPECT_FALSE(svc->FUSE().IsMounted());
  EXPECT_TRUE(log.Contains("continuing without FUSE mount"));
  // Callers get no path instead of one that leads nowhere.
  EXPECT_FALSE(svc->GetFUSEItemPath(task.id, "/users/u1/drive", "/items/x:1").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir + "/sundrel-m365-fuse"));
  svc->Stop();
  // Nothing was mounted, so Stop has nothing to unmount and logs no attempt.
  EXPECT_FALSE(log.Contains("unmounting FUSE filesystem"));
}


TEST_F(ServiceFUSEViewTest, AFileOpenWhileItsPoolUnmountsFailsItsReadsAndHoldsNothing) {
  AddUser("u1", 0);
  std::mt19937 rng(12);
  // 4 << 20 is 4 MiB, large enough for a later read far away from the first one.
  std::string content(4 << 20, '\0');
  for (char& c : content) c = static_cast<char>('!' + rng() % 90);
  auto [st, item] = standin.Control("POST", fmt::format("/tenants/{}/drives/drive-u1/items", kTenant),
                                    nlohmann::json{{"name", "big.raw"}, {"content", content}}.dump());
  ASSERT_EQ(st, 200) << item.dump();
  model::M365BackupTask task = Ready();
  svc->OpenTask(task.id)->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return State(task, "u1").latest_version == 1 && Finished(task, "u1"); }));
  if (svc->FUSE().GetMountPoint().empty()) GTEST_SKIP() << "this system cannot mount a FUSE file system";
  std::optional<std::string> path =
      svc->GetFUSEItemPath(task.id, "/users/u1/drive", "/items/" + item["id"].get<std::string>() + ":1");
  ASSERT_TRUE(path.has_value());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << *path;
  char buf[4096];
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof buf));
  const std::string packs = TaskDir(task) + "/repository/packs";
  // Shows that the read left pack files open; without this the count of 0 below would prove
  // nothing.
  EXPECT_GT(sundrel::platform::testing::OpenFilesBelow(packs), 0);

  svc->UnmountTop("pool-1");
  // The descriptor in the view is still open here, yet it must not keep any pack file open on the
  // pool.
  EXPECT_EQ(sundrel::platform::testing::OpenFilesBelow(packs), 0);
  // Far beyond what the kernel may have read ahead: the file has left the
  // view (ENOENT when the kernel looks it up again) or its read fails (EIO).
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 3 << 20), -1);
  // Read right after the failed pread, before another call can change errno.
  EXPECT_TRUE(errno == EIO || errno == ENOENT) << errno;
  EXPECT_EQ(::close(fd), 0);
  svc->Stop();
}

}  // namespace
}  // namespace sundrel::protect::m365backup::fuseview
