/*
 * Runs the daemon in process over a real btrfs on a loop device and checks through the client, and
 * directly on the mounted files, that drives behave as subvolumes. Each test gets its own
 * temporary folder, pool, daemon and client, built in that order and torn down in reverse. Where
 * btrfs or loop devices cannot be used, the tests are skipped rather than failed. One fixture
 * covers quotas and deletion; the other adds a drive with known content for taking, deleting and
 * restoring snapshots.
 */
#include "platform/zdcd/btrfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/zdcd/daemon.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;

// Decimal, so a quota of 10 * kMB is 10,000,000 bytes, not 10 MiB.
constexpr std::int64_t kMB = 1000 * 1000;

// Writes `bytes` zeros to a new file and syncs it; gives the errno of the
// first failed write or sync, 0 when all went through.
int WriteFile(const fs::path& path, std::int64_t bytes) {
  // O_TRUNC empties a file left by an earlier call, so a repeated write to the same path starts
  // again from nothing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::string chunk(1 << 20, '\0');
  int err = 0;
  for (std::int64_t left = bytes; left > 0 && err == 0;) {
    // Writes go in pieces of 1 MiB: 20 * kMB takes 19 full ones and a last one of 77,056 bytes. A
    // short write only lowers `left` by what was taken.
    ssize_t n = ::write(fd, chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size())));
    if (n < 0) err = errno;
    else left -= n;
  }
  // Written data may still sit in memory, so an error can first show at the sync. It also gets the
  // data onto the disk before usage is read.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  return err;
}

// The daemon stand-in in btrfs mode over a pool on a loop-device btrfs.
class BtrfsModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zdcd-btrfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves links in the temporary path, so the paths built from it are the real ones.
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "root" / "volume");
    try {
      pool_ = std::make_unique<LoopBtrfs>((dir_ / "pool.img").string(), (dir_ / "root/volume/pool-b").string(),
                                          256 * 1024 * 1024);
    } catch (const vask::errors::Error& e) {
      // Only "unavailable" means this machine cannot run the test; any other error is a real
      // failure and goes on up.
      if (e.kind() != vask::errors::Kind::kUnavailable) throw;
      GTEST_SKIP() << "btrfs on a loop device is unavailable here: " << e.what();
    }
    opts_.socket_path = (dir_ / "d.sock").string();
    opts_.root = (dir_ / "root").string();
    opts_.btrfs = true;
    daemon_ = std::make_unique<Daemon>(opts_);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts_.socket_path);
    drive_ = dir_ / "root/volume/pool-b/.srv/.sundrel/team";
  }
  // The client and the daemon go before the pool, so that neither holds files open on the mount
  // when it is unmounted; the folder goes last, once nothing is mounted in it. It also runs after
  // a skipped SetUp, where the pointers are still null and reset does nothing.
  void TearDown() override {
    zdc_.reset();
    daemon_.reset();
    pool_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::unique_ptr<LoopBtrfs> pool_;
  Options opts_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  fs::path drive_;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = Slurp(e.path());
  }
  return out;
}

// Uses lstat so that a link to a subvolume does not pass; 256 is the inode number of every btrfs
// subvolume's root.
bool IsSubvolumeRoot(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == 256;
}

// Counts direct children only, hidden names included, without "." and "..".
std::size_t Entries(const fs::path& dir) {
  fs::directory_iterator it(dir);
  return static_cast<std::size_t>(std::distance(fs::begin(it), fs::end(it)));
}

// Snapshots of drives that are subvolumes, on the same pool.
class BtrfsSnapshotTest : public BtrfsModeTest {
 protected:
  void SetUp() override {
    BtrfsModeTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it must be
    // checked here before the client is used.
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = dir_ / "root/volume/pool-b/.srv/.sundrel";
    home_ = service_ / "homes/alice";
    zdc_->DriveWorkspaceInit(service_.string(), "root", "root");
    zdc_->DriveCreate(home_.string(), "root", "root");
    Put(home_ / ".data/a.txt", "first version");
    fs::create_directories(home_ / ".data/sub");
    // The length is given because the text starts with a zero byte and would otherwise end up
    // empty: three control bytes and six letters make 9.
    Put(home_ / ".data/sub/b.bin", std::string("\0\1\2binary", 9));
  }
  // Serves again with other options over the same pool.
  void Restart(const std::function<void(Options&)>& change) {
    // The old daemon must be gone before the new one starts, as both use the same socket path. The
    // pool stays mounted, so drives and snapshots carry over.
    zdc_.reset();
    daemon_.reset();
    change(opts_);
    daemon_ = std::make_unique<Daemon>(opts_);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts_.socket_path);
  }
  fs::path service_;
  fs::path home_;
};

TEST_F(BtrfsSnapshotTest, ATakeIsAReadOnlySnapshotUnderTheSnapshotFolder) {
  zdc_->DriveSnapshotTake(home_.string(), "s1");
  // The snapshot's place repeats the drive's path below the service folder: homes/alice becomes
  // .snapshot/homes/alice/s1.
  fs::path snap = service_ / ".snapshot/homes/alice/s1";
  EXPECT_TRUE(IsSubvolumeRoot(snap)) << "no subvolume at " << snap;
  EXPECT_EQ(Slurp(snap / ".data/a.txt"), "first version");
  int fd = ::open((snap / ".data/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // errno is picked up at once, before another call can change it. EROFS shows that the kernel
  // refuses the write because the snapshot is read-only, not because of file permissions.
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(err, EROFS) << std::strerror(err);
  // The live drive goes on changing on its own.
  Put(home_ / ".data/a.txt", "second");
  EXPECT_EQ(Slurp(snap / ".data/a.txt"), "first version");

  fs::path custom = service_ / ".snapshot/elsewhere/w1";
  zdc_->DriveSnapshotTake(home_.string(), "w1",
                          {client::WithCustomDestination(custom.string()), client::WithWritePerm()});
  EXPECT_TRUE(IsSubvolumeRoot(custom));
  EXPECT_EQ(WriteFile(custom / ".data/new", 1000), 0);
  EXPECT_THROW(zdc_->DriveSnapshotTake(home_.string(), "s1"), client::StatusError) << "taken twice";
}

TEST_F(BtrfsSnapshotTest, ADeleteRemovesTheSnapshotOrDefersItUnderItsName) {
  zdc_->DriveSnapshotTake(home_.string(), "s1");
  zdc_->DriveSnapshotTake(home_.string(), "s2");
  fs::path s1 = service_ / ".snapshot/homes/alice/s1";
  fs::path s2 = service_ / ".snapshot/homes/alice/s2";
  // Without deferral the snapshot is gone when the call returns, and nothing is kept under
  // .deleted.
  zdc_->DriveSnapshotDelete(s1.string());
  EXPECT_FALSE(fs::exists(s1));

  // s2 is read-only, and a read-only subvolume cannot be moved to another folder as it stands, so
  // this covers that case of the move too.
  zdc_->DriveSnapshotDelete(s2.string(),
                            {client::WithDeferredDeletion(), client::WithCustomDeferredDeletionName("user_7_abc")});
  EXPECT_FALSE(fs::exists(s2));
  fs::path deferred = service_ / ".deleted/user_7_abc";
  EXPECT_TRUE(IsSubvolumeRoot(deferred));
  EXPECT_EQ(Slurp(deferred / ".data/a.txt"), "first version");
  // A deferred-deletion name that is no plain name is refused.
  zdc_->DriveSnapshotTake(home_.string(), "s3");
  fs::path s3 = service_ / ".snapshot/homes/alice/s3";
  EXPECT_THROW(zdc_->DriveSnapshotDelete(
                   s3.string(), {client::WithDeferredDeletion(), client::WithCustomDeferredDeletionName("../x")}),
               client::StatusError);
  EXPECT_TRUE(IsSubvolumeRoot(s3));

  zdc_->DriveCommitDeletion("user_7_abc", {client::WithRootPath(service_.string())});
  EXPECT_FALSE(fs::exists(deferred));
  // Empty because s1 was deleted outright, s2 has just been committed and the delete of s3 was
  // refused.
  EXPECT_EQ(Entries(service_ / ".deleted"), 0u);
}

TEST_F(BtrfsSnapshotTest, ACommittedDeletionTakesTheSubvolumesNestedInIt) {
  fs::path inner = home_ / ".data/inner";
  // A drive inside a drive gives a nested subvolume, which must be deleted before the outer one
  // can be.
  zdc_->DriveCreate(inner.string(), "root", "root");
  ASSERT_TRUE(IsSubvolumeRoot(inner));
  Put(inner / "f", "nested");
  zdc_->DriveDelete(home_.string(), {client::WithDeferredDeletion()});
  // Must hold before the next line, which dereferences the iterator without checking for an empty
  // folder. No name was given for the deletion, so the id is read from there.
  ASSERT_EQ(Entries(service_ / ".deleted"), 1u);
  std::string id = fs::directory_iterator(service_ / ".deleted")->path().filename().string();
  zdc_->DriveCommitDeletion(id, {client::WithRootPath(service_.string())});
  EXPECT_EQ(Entries(service_ / ".deleted"), 0u);
}

TEST_F(BtrfsSnapshotTest, ARestorePutsTheSnapshotBackAndDefersTheReplacedDrive) {
  auto before = Contents(home_);
  zdc_->DriveSnapshotTake(home_.string(), "s1");
  fs::path snap = service_ / ".snapshot/homes/alice/s1";
  Put(home_ / ".data/a.txt", "changed after the snapshot");
  Put(home_ / ".data/later.txt", "written after the snapshot");

  zdc_->DriveSnapshotRestore(snap.string(), home_.string(), {client::WithDeferredDeletion()});
  // Equal maps mean that a.txt has its old bytes again and that later.txt is gone.
  EXPECT_EQ(Contents(home_), before);
  EXPECT_TRUE(IsSubvolumeRoot(home_));
  // The snapshot is read-only, but the drive made from it must take writes. The file added here
  // also gives the second restore something to undo.
  EXPECT_EQ(WriteFile(home_ / ".data/writable", 1000), 0) << "the restored drive is read-only";
  EXPECT_EQ(Contents(snap), before) << "the snapshot changed";
  ASSERT_EQ(Entries(service_ / ".deleted"), 1u);
  fs::path replaced = fs::directory_iterator(service_ / ".deleted")->path();
  EXPECT_EQ(Slurp(replaced / ".data/later.txt"), "written after the snapshot");
  EXPECT_EQ(Entries(service_ / "homes"), 1u) << "a staging folder was left beside the drive";

  // Without deferral the replaced drive is deleted.
  zdc_->DriveSnapshotRestore(snap.string(), home_.string());
  // Still the one entry from the first restore; the second added none.
  EXPECT_EQ(Entries(service_ / ".deleted"), 1u);
  EXPECT_EQ(Entries(service_ / "homes"), 1u);
  EXPECT_EQ(Contents(home_), before);
}

TEST_F(BtrfsSnapshotTest, AsADatasetRollbackARestoreWaitsForNewerSnapshotsToGo) {
  Restart([](Options& o) { o.zfs_rollback = true; });
  fs::path s1 = service_ / ".snapshot/homes/alice/s1";
  fs::path s2 = service_ / ".snapshot/homes/alice/s2";
  zdc_->DriveSnapshotTake(home_.string(), "s1");
  zdc_->DriveSnapshotTake(home_.string(), "s2");
  Put(home_ / ".data/later.txt", "x");
  // A try block instead of EXPECT_THROW, because the status has to be checked as well as the
  // throw.
  try {
    zdc_->DriveSnapshotRestore(s1.string(), home_.string());
    ADD_FAILURE() << "restored past a newer snapshot";
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), client::Status::kConflict) << e.what();
  }
  EXPECT_TRUE(fs::exists(home_ / ".data/later.txt"));
  // The newest one restores at once; the older one once the newer is gone.
  zdc_->DriveSnapshotRestore(s2.string(), home_.string());
  zdc_->DriveSnapshotDelete(s2.string());
  // Written again because restoring s2 removed it; its absence at the end shows that s1 was really
  // restored.
  Put(home_ / ".data/later.txt", "x");
  zdc_->DriveSnapshotRestore(s1.string(), home_.string());
  EXPECT_FALSE(fs::exists(home_ / ".data/later.txt"));
}

TEST_F(BtrfsSnapshotTest, ACopyRestoreFailingMidwayLeavesTheLiveFolderAsItWas) {
  // A folder that is no subvolume is snapshot and restored by copying.
  fs::path team = service_ / "team";
  // Two folders with a file each, so that a copy can stop with part of the tree done.
  fs::create_directories(team / "a");
  fs::create_directories(team / "b");
  Put(team / "a/one", "1");
  Put(team / "b/two", "2");
  zdc_->DriveSnapshotTake(team.string(), "s1");
  fs::path snap = service_ / ".snapshot/team/s1";
  ASSERT_FALSE(IsSubvolumeRoot(snap));
  Put(team / "a/one", "changed");
  // Taken after the edit: the failed restore must leave a/one as "changed", not as the snapshot's
  // "1".
  auto live = Contents(team);

  daemon_->SetRestoreFailsMidCopy(true);
  EXPECT_THROW(zdc_->DriveSnapshotRestore(snap.string(), team.string(), {client::WithDeferredDeletion()}),
               client::StatusError);
  EXPECT_EQ(Contents(team), live);
  EXPECT_EQ(Entries(service_), 5u) << "a staging folder was left behind";  // homes .snapshot .deleted .trashcan team
  // Deferral was asked for, but the live folder was never replaced, so nothing may have been moved
  // here.
  EXPECT_EQ(Entries(service_ / ".deleted"), 0u);

  daemon_->SetRestoreFailsMidCopy(false);
  // The same restore works once the failure is switched off, so the failed try left nothing in its
  // way.
  zdc_->DriveSnapshotRestore(snap.string(), team.string());
  EXPECT_EQ(Slurp(team / "a/one"), "1");
}

TEST_F(BtrfsModeTest, TheKernelRefusesWritesPastTheQuota) {
  zdc_->DriveCreate(drive_.string(), "root", "root");
  struct stat st {};
  ASSERT_EQ(::stat(drive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 256u) << "the drive is no subvolume";
  EXPECT_TRUE(fs::is_directory(drive_ / ".data"));

  zdc_->DriveQuotaSet(drive_.string(), std::to_string(10 * kMB));
  // Nine full 1 MiB pieces make 9,437,184 bytes; a tenth would reach 10,485,760 and cross the
  // limit of 10,000,000.
  int err = WriteFile(drive_ / ".data/big", 20 * kMB);
  EXPECT_EQ(err, EDQUOT) << std::strerror(err);
  EXPECT_STREQ(std::strerror(EDQUOT), "Disk quota exceeded");

  auto q = zdc_->DriveQuotaGet(drive_.string(), true);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->limit, 10 * kMB);
  // A range, not an exact figure: the refused write stops somewhere short of the limit, and the
  // qgroup counts the subvolume's metadata too.
  EXPECT_GT(q->usage, 8 * kMB);
  EXPECT_LE(q->usage, 11 * kMB);

  // "none" lifts the limit: the same write now fits.
  zdc_->DriveQuotaSet(drive_.string(), "none");
  EXPECT_EQ(WriteFile(drive_ / ".data/big", 20 * kMB), 0);
  q = zdc_->DriveQuotaGet(drive_.string(), true);
  ASSERT_TRUE(q.has_value());
  // A limit of 0 is how the client reports that there is none.
  EXPECT_EQ(q->limit, 0);
  EXPECT_GE(q->usage, 20 * kMB);
}

TEST_F(BtrfsModeTest, ADriveSubvolumeIsDeletedAndDeferredLikeAFolder) {
  zdc_->DriveCreate(drive_.string(), "root", "root");
  // A second create on the same path must fail rather than take over the existing drive.
  EXPECT_THROW(zdc_->DriveCreate(drive_.string(), "root", "root"), client::StatusError);
  ASSERT_EQ(WriteFile(drive_ / ".data/f", kMB), 0);
  zdc_->DriveDelete(drive_.string(), {client::WithDeferredDeletion()});
  EXPECT_FALSE(fs::exists(drive_));
  fs::directory_iterator deleted(dir_ / "root/volume/pool-b/.srv/.sundrel/.deleted");
  EXPECT_EQ(std::distance(fs::begin(deleted), fs::end(deleted)), 1);

  fs::path other = drive_.parent_path() / "other";
  zdc_->DriveCreate(other.string(), "root", "root");
  zdc_->DriveDelete(other.string());
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(BtrfsModeTest, AFolderThatIsNoSubvolumeKeepsTheRecordedQuota) {
  fs::path plain = dir_ / "root/volume/pool-b/.srv/.sundrel/homes";
  // Made directly on the mount and not through DriveCreate, so it is a plain folder inside the
  // pool's top-level subvolume.
  fs::create_directories(plain);
  zdc_->DriveQuotaSet(plain.string(), std::to_string(5 * kMB));
  auto q = zdc_->DriveQuotaGet(plain.string(), false);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->limit, 5 * kMB);
  // Not enforced there: only a subvolume has a qgroup of its own.
  EXPECT_EQ(WriteFile(plain / "f", 6 * kMB), 0);
}

}  // namespace
}  // namespace sundrel::platform::zdcd
