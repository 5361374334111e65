/*
 * Checks the FUSE view from the outside, with plain system calls on a real mount over a small
 * repository built for each test. The fixture's task source reads an open flag under a mutex,
 * because the server's threads call it while the test thread flips it. The tests of mount states
 * end the fixture's mount and mount again, so they also show that one manager can be used
 * repeatedly. Two tests outside the fixture fork a child with a manager of its own, which keeps a
 * kill or used-up descriptors away from the test process.
 */
#include "internal/protect/m365backup/fuseview/fuse_manager.h"

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "internal/protect/m365backup/fuseview/errors.h"
#include "internal/protect/m365backup/fuseview/fuseview_testing.h"
#include "internal/protect/repository/v2/repository_test_support.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::fuseview {
namespace {

namespace repo = repository::v2;
using testing::MountLine;
using testing::OpenAs;
using testing::ReadFile;
// In lower case on purpose: the fixture's lookup lowers the name it is asked for and compares it
// with this one.
constexpr const char* kTask = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// A directory that cannot be opened gives the single entry "error: <errno>", for example "error:
// 2" for ENOENT. It therefore never passes for an empty directory, and a failed comparison shows
// the reason.
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out.insert("error: " + std::to_string(errno));
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

// Gives 0 when the path can be looked up, so that one comparison covers both success and the exact
// error.
int StatErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class FUSEViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repository = repo::OpenRepository(repo_dir.path + "/repo", repo::testing::SmallOptions());
    repo::Bucket b = repository->GetOrCreateBucket("/users/u1/drive");
    // 300 << 10 is 307200 bytes, which leaves room for the reads in the middle, across the end and
    // past it.
    content = repo::testing::RandomBytes(300 << 10, 7);
    repo::testing::StoreString(b, "/items/A1:3", content);
    repo::testing::StoreString(b, "/items/B2:1", "small");
    // Stays without objects, to show that an empty bucket is still listed and that objects do not
    // appear under another bucket.
    repository->GetOrCreateBucket("/users/u2/drive");
    manager = std::make_unique<FUSEManager>(
        TaskSource{.open_task_ids =
                       [this] {
                         std::lock_guard lock(mu);
                         return open ? std::vector<std::string>{kTask} : std::vector<std::string>{};
                       },
                   .repository = [this](const std::string& name) -> std::shared_ptr<repo::Repository> {
                     std::lock_guard lock(mu);
                     std::string lower = name;
                     for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                     if (!open || lower != kTask) return nullptr;
                     // An aliasing pointer with an empty owner: it is not null but keeps nothing
                     // alive. The fixture's unique_ptr stays the only owner, so the repository has
                     // to outlive every request.
                     return std::shared_ptr<repo::Repository>(std::shared_ptr<void>(), repository.get());
                   }},
        log.Logger());
    char t[] = "/tmp/fuseview-test-XXXXXX";
    mount_point = ::mkdtemp(t);
    try {
      manager->Mount(mount_point);
    } catch (const std::exception& e) {
      std::filesystem::remove_all(mount_point);
      // TearDown still runs after a skip in SetUp; the empty path tells it that the directory is
      // already gone.
      mount_point.clear();
      GTEST_SKIP() << "this system cannot mount a FUSE file system: " << e.what();
    }
  }
  void TearDown() override {
    // The manager goes first. Its destructor unmounts, so remove_all then works on the plain
    // directory and not through the view, and no request can reach the repository when it is
    // closed.
    manager.reset();
    if (!mount_point.empty()) std::filesystem::remove_all(mount_point);
    if (repository) repository->Close();
  }

  std::string Path(const std::string& rest) { return mount_point + rest; }
  // Takes effect at the next request, since the source looks at the flag on each call.
  void SetOpen(bool v) {
    std::lock_guard lock(mu);
    open = v;
  }

  repo::testing::TempDir repo_dir;
  std::unique_ptr<repo::Repository> repository;
  std::string content;
  std::mutex mu;
  bool open = true;
  vask::logger::testing::LogCapture log;
  std::unique_ptr<FUSEManager> manager;
  std::string mount_point;
};

TEST_F(FUSEViewTest, ShowsTasksBucketsAndObjectsAsReadOnlyFiles) {
  EXPECT_EQ(List(mount_point), (std::set<std::string>{"tasks"}));
  EXPECT_EQ(List(Path("/tasks")), (std::set<std::string>{kTask}));
  const std::string task_dir = Path(std::string("/tasks/") + kTask);
  EXPECT_EQ(List(task_dir), (std::set<std::string>{"~users~u1~drive", "~users~u2~drive"}));
  EXPECT_EQ(List(task_dir + "/~users~u1~drive"), (std::set<std::string>{"~items~A1:3", "~items~B2:1"}));
  // List would have one "error:" entry had the open failed, so empty means a readable directory
  // without objects.
  EXPECT_TRUE(List(task_dir + "/~users~u2~drive").empty());

  const std::string file = manager->GetItemPath(kTask, "/users/u1/drive", "/items/A1:3");
  EXPECT_EQ(file, task_dir + "/~users~u1~drive/~items~A1:3");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mtime, 0);
  ASSERT_EQ(::stat(task_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  EXPECT_EQ(ReadFile(file), content);
  EXPECT_EQ(ReadFile(task_dir + "/~users~u1~drive/~items~B2:1"), "small");
  // Reads at any offset; at and past the end nothing, without error.
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[1000];
  // Bytes 150000 to 150999 lie well inside the 307200 bytes, so the buffer must be filled.
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 150000), 1000);
  EXPECT_EQ(std::string(buf, 1000), content.substr(150000, 1000));
  // Starts at 307190, where only 10 bytes are left: a short read, not an error.
  EXPECT_EQ(::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size()) - 10), 10);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size())), 0);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size()) + 5000), 0);
  ::close(fd);

  // Any spelling of the task's UUID finds it; the listing stays canonical.
  std::string upper = kTask;
  // Digits and dashes stay; only the hex letters change, so this directory name differs from the
  // listed one and must still be found.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(List(Path("/tasks/" + upper)), (std::set<std::string>{"~users~u1~drive", "~users~u2~drive"}));
}

TEST_F(FUSEViewTest, MissingNamesAnswerNoSuchEntryAndNothingCanBeChanged) {
  const std::string task_dir = Path(std::string("/tasks/") + kTask);
  // One miss for each level: an unknown root entry, a name that is no UUID, a UUID of no open
  // task, an unknown bucket, a real bucket without its leading "~", an unknown object, and an
  // object that exists only in the other bucket.
  for (const std::string& p :
       {Path("/other"), Path("/tasks/not-a-uuid"), Path("/tasks/7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"),
        task_dir + "/~users~u9~drive", task_dir + "/users~u1~drive", task_dir + "/~users~u1~drive/~items~Z:1",
        task_dir + "/~users~u2~drive/~items~A1:3"}) {
    EXPECT_EQ(StatErrno(p), ENOENT) << p;
  }
  // The path goes on below a regular file, which is a different error from a missing name.
  EXPECT_EQ(StatErrno(task_dir + "/~users~u1~drive/~items~A1:3/x"), ENOTDIR);
  // Nothing was left locked by a failed lookup.
  EXPECT_EQ(List(Path("/tasks")), (std::set<std::string>{kTask}));

  const std::string file = task_dir + "/~users~u1~drive/~items~A1:3";
  EXPECT_LT(::open((task_dir + "/~users~u1~drive/new").c_str(), O_CREAT | O_WRONLY, 0644), 0);
  EXPECT_NE(::mkdir((task_dir + "/d").c_str(), 0755), 0);
  EXPECT_NE(::unlink(file.c_str()), 0);
  EXPECT_NE(::rename(file.c_str(), (task_dir + "/~users~u1~drive/x").c_str()), 0);
  // Mode bits do not stop root, so this open may succeed; the write itself then has to fail.
  const int fd = ::open(file.c_str(), O_WRONLY);
  if (fd >= 0) {
    EXPECT_LT(::write(fd, "x", 1), 0);
    ::close(fd);
  }
  EXPECT_NE(::truncate(file.c_str(), 0), 0);
  // Beyond the refusals above, the bytes must be unchanged.
  EXPECT_EQ(ReadFile(file), content);
}

TEST_F(FUSEViewTest, OtherUsersAreRefused) {
  const std::string file = manager->GetItemPath(kTask, "/users/u1/drive", "/items/B2:1");
  EXPECT_EQ(OpenAs(0, file), 0);
  // Mode 0444 alone would let this user read. Without "allow_other" the kernel turns away everyone
  // but the mounting user, before the modes count.
  EXPECT_EQ(OpenAs(65534, file), EACCES);
}

TEST_F(FUSEViewTest, AClosedTaskLeavesTheViewAndItsOpenFilesFail) {
  const std::string file = manager->GetItemPath(kTask, "/users/u1/drive", "/items/A1:3");
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor opened above must not keep the closed task readable.
  SetOpen(false);
  EXPECT_TRUE(List(Path("/tasks")).empty());
  EXPECT_EQ(StatErrno(file), ENOENT);
  char buf[4096];
  // Cleared so that the value checked below comes from this pread.
  errno = 0;
  EXPECT_LT(::pread(fd, buf, sizeof buf, 0), 0);
  // The kernel's size check may find the file gone before the read does.
  EXPECT_TRUE(errno == EIO || errno == ENOENT) << errno;
  ::close(fd);
  SetOpen(true);
  // The same path works again without a new mount, so the earlier ENOENT was not remembered.
  EXPECT_EQ(ReadFile(file), content);
}

TEST_F(FUSEViewTest, MountAndUnmountStates) {
  EXPECT_TRUE(manager->IsMounted());
  EXPECT_EQ(manager->GetMountPoint(), mount_point);
  const std::string line = MountLine(mount_point);
  // In a mountinfo line the file system type and then the source follow the " - " separator.
  EXPECT_NE(line.find(" - fuse.m365-backup m365backup "), std::string::npos) << line;
  EXPECT_EQ(line.find("allow_other"), std::string::npos) << line;
  EXPECT_NE(line.find("default_permissions"), std::string::npos) << line;

  try {
    // The refusal must leave the first mount working, as the steps below go on using it.
    manager->Mount(mount_point);
    ADD_FAILURE() << "a second mount succeeded";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrDuplicatedMount)) << e.what();
  }

  // A file open in the view does not keep the mount in the tree, and an
  // unmount that succeeds reports nothing on the standard error.
  const int open_file = ::open(manager->GetItemPath(kTask, "/users/u1/drive", "/items/B2:1").c_str(), O_RDONLY);
  ASSERT_GE(open_file, 0);
  ::testing::internal::CaptureStderr();
  manager->Unmount();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "");
  ::close(open_file);
  EXPECT_FALSE(manager->IsMounted());
  EXPECT_EQ(manager->GetMountPoint(), "");
  EXPECT_EQ(MountLine(mount_point), "");
  // The plain directory is visible again: neither "tasks" nor an "error:" entry.
  EXPECT_TRUE(List(mount_point).empty());
  try {
    manager->Unmount();
    ADD_FAILURE() << "unmount of nothing succeeded";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "FUSE filesystem is not mounted");
  }
  // The path is built without looking at the mount.
  EXPECT_EQ(manager->GetItemPath(kTask, "/users/u1/drive", "/items/A1:3"),
            std::string("/tasks/") + kTask + "/~users~u1~drive/~items~A1:3");

  try {
    manager->Mount(mount_point + "/missing");
    ADD_FAILURE() << "a mount on a missing directory succeeded";
  } catch (const std::exception& e) {
    // rfind from position 0 tests for a prefix: it gives 0 only when the text starts with it.
    EXPECT_EQ(std::string(e.what()).rfind("mount failed: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(manager->IsMounted());
  // Neither the failed mount nor the earlier unmount may keep the manager from mounting again.
  manager->Mount(mount_point);
  EXPECT_EQ(ReadFile(manager->GetItemPath(kTask, "/users/u1/drive", "/items/B2:1")), "small");
}

// Detaches a mount the test left behind.
void DetachAt(const std::string& dir) {
  // Works with the privilege to unmount. Otherwise the FUSE helper is run in a child, with "-z"
  // for the same lazy detach.
  if (::umount2(dir.c_str(), MNT_DETACH) == 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
}

TEST_F(FUSEViewTest, AFailedUnmountIsReportedAndStopsTheServer) {
  // A manager holds one mount at a time, so the fixture's own has to end first.
  manager->Unmount();
  // The mount point's folder is moved away: the unmount by its path fails
  // while the mount lives on under the new name.
  repo::testing::TempDir tmp;
  const std::string dir = tmp.path + "/a/mnt";
  const std::string moved = tmp.path + "/b/mnt";
  std::filesystem::create_directories(dir);
  manager->Mount(dir);
  ASSERT_EQ(List(dir + "/tasks"), (std::set<std::string>{kTask}));
  // The parent is renamed because the kernel refuses to rename a directory that is itself a mount
  // point. The mount moves along from a/mnt to b/mnt.
  ASSERT_EQ(::rename((tmp.path + "/a").c_str(), (tmp.path + "/b").c_str()), 0);
  try {
    manager->Unmount();
    ADD_FAILURE() << "the unmount of a moved mount point succeeded";
  } catch (const std::exception& e) {
    // The error must name the path the manager tried, which is the old one.
    EXPECT_NE(std::string(e.what()).find(dir), std::string::npos) << e.what();
  }
  // The manager forgot the mount, and nothing serves it any more: the task
  // source is not asked again, before or after the manager is gone.
  EXPECT_FALSE(manager->IsMounted());
  EXPECT_EQ(manager->GetMountPoint(), "");
  // ENOTCONN is the kernel's answer for a FUSE mount whose connection has ended; a live server
  // would list the task here.
  EXPECT_EQ(testing::ListErrnoInChild(moved + "/tasks", moved), ENOTCONN);
  // The dead mount at the moved path must not hinder a new one elsewhere.
  manager->Mount(mount_point);
  EXPECT_EQ(ReadFile(manager->GetItemPath(kTask, "/users/u1/drive", "/items/B2:1")), "small");
  manager.reset();
  EXPECT_EQ(testing::ListErrnoInChild(moved + "/tasks", moved), ENOTCONN);
  // No manager knows this mount any more, and a directory with a mount on it cannot be removed, so
  // the test detaches it.
  DetachAt(moved);
  EXPECT_EQ(MountLine(moved), "");
}

// A process that unshares its mounts while the view is mounted keeps a copy
// of the mount for as long as it runs: the unmount does not wait for it, and
// the copy answers nothing more.
TEST_F(FUSEViewTest, UnmountEndsTheServerWhileAnotherMountNamespaceHoldsTheMount) {
  // The child sends one byte on "ready" once it has its copy of the mounts. Nothing is ever
  // written to "go": the parent closes its end to wake the child.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string tasks = Path("/tasks");
  const pid_t child = ::fork();
  if (child == 0) {
    // Only the namespace holds the mount: the child keeps none of the
    // parent's descriptors (the FUSE device's among them) but its pipe ends.
    for (int fd = 3; fd < 1024; ++fd) {
      // This also closes the child's own go[1]. While that was open, poll would see no hangup when
      // the parent closes its end.
      if (fd != ready[1] && fd != go[0]) ::close(fd);
    }
    char answer = 'y';
    // unshare copies the mount tree, and MS_PRIVATE cuts the copy off from the parent's. With
    // shared propagation the parent's unmount would also remove the copy, and nothing would hold
    // the mount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) answer = 'n';
    (void)!::write(ready[1], &answer, 1);
    if (answer != 'y') ::_exit(1);
    // Until told, the end of the parent or two minutes (an unmount that
    // waits for the copy to go comes back then); then what its copy answers.
    struct pollfd until{.fd = go[0], .events = POLLIN, .revents = 0};
    (void)::poll(&until, 1, 120000);
    // The exit status carries the errno, which works because ENOTCONN (107 on Linux) fits into its
    // eight bits.
    struct stat st {};
    ::_exit(::stat(tasks.c_str(), &st) == 0 ? 0 : errno);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  ::close(go[0]);
  char answer = 0;
  // Blocks until the child holds its copy. Should the child die first, the read gives 0, since the
  // parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  if (answer != 'y') {
    ::close(go[1]);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "this process cannot make a mount namespace";
  }
  manager->Unmount();
  EXPECT_FALSE(manager->IsMounted());
  EXPECT_EQ(MountLine(mount_point), "");
  // The unmount came back while the copy lives on.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
  ::close(go[1]);
  // The closed pipe ends the child's poll; it now looks at its copy and exits with what it got.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ENOTCONN);
}

TEST_F(FUSEViewTest, MountUnderTempDirMakesAndRemovesItsOwnMountPoint) {
  manager->Unmount();
  repo::testing::TempDir tmp;
  // The empty value is the second round and takes the fallback to "/tmp".
  for (const std::string& value : {tmp.path, std::string()}) {
    testing::EnvScope env("TMPDIR", value);
    const std::string base = (value.empty() ? "/tmp" : value) + "/sundrel-m365-fuse";
    manager->MountUnderTempDir();
    ASSERT_TRUE(manager->IsMounted()) << value;
    const std::string dir = manager->GetMountPoint();
    EXPECT_EQ(dir.rfind(base + "/mount-", 0), 0u) << dir;
    // "mount-YYYYMMDD-HHMMSS-" and a unique suffix.
    const std::string name = dir.substr(base.size() + 1);
    // 28 characters: "mount-" is 6, the date 8, the time 6, the suffix 6, and two dashes. The
    // dashes are therefore at index 14 and 21.
    EXPECT_EQ(name.size(), std::string("mount-20260101-000000-XXXXXX").size()) << name;
    EXPECT_EQ(name[14], '-');
    EXPECT_EQ(name[21], '-');
    EXPECT_TRUE(log.Contains("FUSE mounted at " + dir));
    EXPECT_EQ(ReadFile(manager->GetItemPath(kTask, "/users/u1/drive", "/items/B2:1")), "small");
    manager->UnmountAndRemove();
    EXPECT_FALSE(manager->IsMounted());
    EXPECT_EQ(MountLine(dir), "");
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(log.Contains("unmounted FUSE and removed temp directory " + dir));
  }
  // A second stop does nothing.
  manager->UnmountAndRemove();

  // A base that others may change, or that cannot be made, is not used.
  std::filesystem::create_directory(tmp.path + "/open");
  // The umask cuts the mode of a newly created directory; the chmod below sets the full 0777.
  std::filesystem::create_directory(tmp.path + "/open/sundrel-m365-fuse");
  ::chmod((tmp.path + "/open/sundrel-m365-fuse").c_str(), 0777);
  std::ofstream(tmp.path + "/file") << "x";
  // The first base exists but is writable by everyone; the second cannot be created, because its
  // parent is a regular file.
  for (const std::string& value : {tmp.path + "/open", tmp.path + "/file"}) {
    testing::EnvScope env("TMPDIR", value);
    // Otherwise a message of the round before could satisfy the checks.
    log.Clear();
    manager->MountUnderTempDir();
    EXPECT_FALSE(manager->IsMounted()) << value;
    EXPECT_TRUE(log.Contains("failed to create base temp directory " + value + "/sundrel-m365-fuse: "))
        << value;
    EXPECT_TRUE(log.Contains(", continuing without FUSE mount"));
  }
  // The refusal comes before a mount directory is made inside the base.
  EXPECT_TRUE(List(tmp.path + "/open/sundrel-m365-fuse").empty());
}

TEST(FUSEViewEnd, AKilledProcessLeavesNoMountBehind) {
  char t[] = "/tmp/fuseview-kill-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The source has no callbacks, which is enough here: the test reads the mount table and never
    // enters the view.
    FUSEManager m(TaskSource{}, vask::logger::Logger());
    char ok = 1;
    try {
      m.Mount(dir);
    } catch (const std::exception&) {
      ok = 0;
    }
    (void)!::write(ready[1], &ok, 1);
    // Keeps the manager alive until the kill. SIGKILL cannot be handled, so no destructor runs and
    // the unmount cannot come from the child's own code.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  if (ok) {
    EXPECT_NE(MountLine(dir), "");
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (!ok) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "this system cannot mount a FUSE file system";
  }
  // The mount may go a little after the process does, so the table is polled every 20 ms for up to
  // 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!MountLine(dir).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(MountLine(dir), "");
  std::filesystem::remove_all(dir);
}

TEST(FUSEViewEnd, AMountThatFailsIsLoggedAndLeavesNoMountPoint) {
  repo::testing::TempDir tmp;
  const std::string base = tmp.path + "/sundrel-m365-fuse";
  // In a child whose descriptors are used up, so that the mount cannot
  // open the device.
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing::EnvScope env("TMPDIR", tmp.path);
    vask::logger::testing::LogCapture capture;
    FUSEManager m(TaskSource{}, capture.Logger());
    std::vector<int> fds;
    // Duplicates descriptor 0 until the limit is reached and dup gives -1.
    for (int fd; (fd = ::dup(0)) >= 0;) fds.push_back(fd);
    m.MountUnderTempDir();
    // Given back before the checks, because is_empty needs a descriptor to open the directory.
    for (int fd : fds) ::close(fd);
    // Each failed check sets its own bit, so the exit status tells them apart: 6 means that both
    // log lines are absent, 0 that all is well.
    int code = 0;
    if (m.IsMounted()) code |= 1;
    if (!capture.Contains("failed to mount FUSE at " + base + "/mount-")) code |= 2;
    if (!capture.Contains(", continuing without FUSE (thumbnail generation may use temp files)")) code |= 4;
    if (!std::filesystem::is_empty(base)) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 mounted, 2/4 no error line, 8 mount point left";
  EXPECT_TRUE(std::filesystem::is_empty(base));
}

TEST(FUSENames, SlashesAreShownAsTildes) {
  EXPECT_EQ(EncodeName("/users/42/drive"), "~users~42~drive");
  EXPECT_EQ(DecodeName("~users~42~drive"), "/users/42/drive");
  EXPECT_EQ(EncodeName("/items/A1:3"), "~items~A1:3");
  // Holds for names without a "~" of their own, as here.
  EXPECT_EQ(DecodeName(EncodeName("/a/b")), "/a/b");
}

}  // namespace
}  // namespace sundrel::protect::m365backup::fuseview
