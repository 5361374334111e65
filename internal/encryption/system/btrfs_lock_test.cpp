// Locking and unlocking encrypted drives through the daemon stand-in, whose
// encrypted folders are real gocryptfs mounts in the test's own mount
// namespace.

#include "internal/encryption/system/btrfs_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/test_daemon.h"
#include "internal/encryption/system/test_modes.h"
#include "internal/encryption/system/test_pool.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;
using migration::mode::Uuid;
using testing::Mode;
using testing::Slurp;
using std::chrono::milliseconds;

constexpr const char* kPassword = "pool password";
const Uuid kTeam = Uuid::MustParse("11111111-1111-4111-8111-111111111111");
const Uuid kOps = Uuid::MustParse("22222222-2222-4222-8222-222222222222");
const Uuid kAlice = Uuid::MustParse("33333333-3333-4333-8333-333333333333");

class BtrfsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounting gocryptfs needs read and write access to the FUSE device. The skip returns from
    // SetUp at once, so every pointer declared below is still null when TearDown runs.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is unavailable here";
    srv_ = vol_.Pool("p1");
    zd_ = std::make_unique<testing::TestDaemon>(vol_.Dir().string(), true, true);
    // Only these three names resolve to an id: alice in the first map, Team and Ops in the second.
    // A test drive with another name has no entry here.
    auto lookups = std::make_shared<testing::FakeLookups>(std::map<std::string, Uuid>{{"alice", kAlice}},
                                                          std::map<std::string, Uuid>{{"Team", kTeam}, {"Ops", kOps}});
    modes_ = migration::mode::Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", lookups,
                                          log_.Logger());
    modes_->Init("p1", {}, {}, {}, {}, {});
    modes_->Start("p1");
    // Time is simulated: now reads clock_ and sleep only records the pause and moves clock_
    // forward. A retry loop therefore reaches its time limit without any real waiting, and pauses_
    // shows how often and how long it would have slept.
    retry_.now = [this] { return clock_; };
    retry_.sleep = [this](milliseconds d) {
      pauses_.push_back(d);
      clock_ += d;
    };
    // The two callbacks read and write fixture members. A test sets encrypted_ to choose what the
    // first one returns, and finds in migrated_ each drive passed to the second.
    locking_ = std::make_unique<BtrfsLocking>(
        vol_.Paths(), log_.Logger(), zd_->Client().get(), modes_, std::string(kDefaultEncryptionSnapshotDir),
        [this](const std::string&) { return encrypted_; }, [this](const std::string& d) { migrated_.push_back(d); },
        retry_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too, and then zd_ was never created.
    // Otherwise the reset drops the mounts a test left behind, before the volume's folders go
    // away.
    if (zd_) zd_->Daemon().Reset();
  }

  // An encrypted, locked drive holding `file` with `text` in its data.
  std::string EncryptedDrive(const std::string& name, const std::string& text,
                             const std::string& password = kPassword) {
    // The order matters: the folders and the file are written while the encrypted folder is
    // mounted, so they end up encrypted in .encrypted. Only after the unmount are the permissions
    // taken, which leaves the drive as a locked one with no mounts of its own.
    std::string d = testing::TestVolume::Drive(srv_ + "/" + name);
    fs::create_directories(d + "/.encrypted");
    zd_->Client()->DriveEcryptfsMount(password, d + "/.encrypted", d + "/.unencrypted");
    for (const char* sub : {".data", ".trashcan", ".uploads"}) fs::create_directories(d + "/.unencrypted/" + sub);
    std::ofstream(d + "/.unencrypted/.data/file.txt") << text;
    zd_->Client()->DriveEcryptfsUnmount(d + "/.unencrypted");
    ForbidAccessToDrive(d);
    return d;
  }

  testing::TestVolume vol_;
  std::string srv_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<testing::TestDaemon> zd_;
  std::shared_ptr<migration::mode::Manager> modes_;
  UnlockRetryPolicy retry_;
  // Starts at the clock's epoch and moves only through the sleep callback, so time differences
  // seen by the retry code are exact sums of pauses.
  std::chrono::steady_clock::time_point clock_{};
  std::vector<milliseconds> pauses_;
  std::vector<std::string> encrypted_;
  std::vector<std::string> migrated_;
  std::unique_ptr<BtrfsLocking> locking_;
};

TEST_F(BtrfsLockTest, UnlockShowsTheDataWithItsCachesAndLockTakesThemAway) {
  std::string d = EncryptedDrive("Team", "plain team text");
  ASSERT_EQ(Mode(d + "/.data"), 0u);

  // Progress is reported once before the first drive is done and once after it: for one drive that
  // is 0 of 1, then 1 of 1.
  std::vector<UnlockProgress> seen;
  auto still_locked = locking_->Unlock(kPassword, {WithUnlockDrives({d}), WithUnlockProgress([&](const UnlockProgress& p) {
                                                     seen.push_back(p);
                                                   })});
  EXPECT_TRUE(still_locked.empty());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].total, 1);
  EXPECT_EQ(seen[0].unlocked, 0);
  EXPECT_EQ(seen[1].unlocked, 1);
  EXPECT_EQ(Slurp(d + "/.data/file.txt"), "plain team text");
  EXPECT_EQ(migrated_, std::vector<std::string>{d});
  // Thumbnails written into the cache land in the decrypted view.
  std::ofstream(srv_ + "/.thumbnails/Team/a.jpg") << "thumb";
  EncryptionPath ep(vol_.Paths(), d);
  // Reading the file back through the unencrypted folder proves that the cache path is a mount of
  // it. A plain folder at the cache path would hold the file too, but outside the encrypted area.
  EXPECT_EQ(Slurp(ep.UnencryptedThumbnailDir() + "/a.jpg"), "thumb");
  EXPECT_THROW(modes_->GetOp(d), vask::errors::Error);  // the unlock let the drive go

  // The same path twice is locked once; a locked drive locks again.
  locking_->Lock({WithLockDrives({d, d})});
  locking_->Lock({WithLockDrives({d})});
  EXPECT_EQ(Mode(d + "/.data"), 0u);
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
  // The thumbnail was written through the mount, so it disappears from the cache path with it and
  // no plaintext copy stays there.
  EXPECT_FALSE(fs::exists(srv_ + "/.thumbnails/Team/a.jpg"));
}

TEST_F(BtrfsLockTest, ADriveThatFailsStaysLockedAndIsReportedAfterItsRetries) {
  std::string good = EncryptedDrive("Team", "team");
  // The wrong password for one of the two: its folder was made with another.
  std::string bad = EncryptedDrive("Ops", "ops", "another password");

  // One drive opens and one does not, so the call returns the failed drive rather than throwing.
  // The good drive has to stay open through all the retries of the bad one.
  auto still_locked = locking_->Unlock(kPassword, {WithUnlockDrives({good, bad})});
  EXPECT_EQ(still_locked, std::vector<std::string>{bad});
  EXPECT_EQ(Slurp(good + "/.data/file.txt"), "team");
  EXPECT_EQ(Mode(bad + "/.data"), 0u);
  EXPECT_TRUE(log_.Contains("unlock drives and snapshots err"));
  // The pauses grow from about a second and stop before two minutes.
  ASSERT_GE(pauses_.size(), 3u);
  // The first pause is checked as a range, one second give or take half, so the policy may vary
  // it. Later pauses may not exceed 60 seconds each, nor 120 seconds together.
  EXPECT_GE(pauses_[0], milliseconds(500));
  EXPECT_LE(pauses_[0], milliseconds(1500));
  milliseconds sum{0};
  for (auto p : pauses_) {
    EXPECT_LE(p, milliseconds(60'000));
    sum += p;
  }
  EXPECT_LE(sum, milliseconds(120'000));

  // When every drive fails the call fails.
  locking_->Lock({WithLockDrives({good})});
  // A try block instead of EXPECT_THROW, because the message matters as well: it tells a call in
  // which every drive failed from one that merely lists some drives.
  try {
    locking_->Unlock("wrong", {WithUnlockDrives({good, bad})});
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("unlock drives err"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Mode(good + "/.data"), 0u);
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
}

TEST_F(BtrfsLockTest, UnlockingAnUnlockedPoolChangesNothing) {
  std::string d = EncryptedDrive("Team", "team");
  // The pool is unlocked by name here, so the drive has to come from the list callback set up in
  // SetUp rather than from a path in the call.
  encrypted_ = {d};
  ASSERT_TRUE(locking_->Unlock(kPassword, {WithUnlockStoragePoolDrives("p1")}).empty());
  // A marker written through the cache mount. If the second unlock dropped that mount or covered
  // it with something else, the file would no longer be found at this path.
  std::ofstream(srv_ + "/.thumbnails/Team/a.jpg") << "thumb";
  auto mounts = zd_->Client()->DriveEcryptfsMountFind();

  EXPECT_TRUE(locking_->Unlock(kPassword, {WithUnlockStoragePoolDrives("p1")}).empty());
  EXPECT_TRUE(pauses_.empty()) << "the second unlock was retried";
  EXPECT_EQ(Slurp(d + "/.data/file.txt"), "team");
  EXPECT_EQ(Slurp(srv_ + "/.thumbnails/Team/a.jpg"), "thumb");
  // Comparing the number of mounts catches a second mount stacked over the first, which reading
  // the files alone would not show.
  EXPECT_EQ(zd_->Client()->DriveEcryptfsMountFind().size(), mounts.size());
  EXPECT_THROW(modes_->GetOp(d), vask::errors::Error);

  // It still locks as a drive unlocked once does.
  locking_->Lock({WithLockDrives({d})});
  EXPECT_EQ(Mode(d + "/.data"), 0u);
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
}

// A failing unlock undoes only the steps it took itself: a drive that was
// unlocked before stays readable through every retry, a locked one stays
// locked.
TEST_F(BtrfsLockTest, AFailingUnlockLeavesTheDriveAsItWas) {
  // Each round builds a drive of its own under a different name, so the second does not inherit
  // folders or mounts from the first.
  for (bool unlocked_before : {true, false}) {
    SCOPED_TRACE(unlocked_before ? "unlocked before" : "locked before");
    std::string name = unlocked_before ? "Team" : "Ops";
    std::string d = EncryptedDrive(name, "text of " + name);
    if (unlocked_before) {
      ASSERT_TRUE(locking_->Unlock(kPassword, {WithUnlockDrives({d})}).empty());
      // Takes only the cache mounts away while the drive stays open. The next unlock then has
      // cache steps of its own to take, and to undo, on a drive whose data was already readable.
      locking_->UnmountThumbnailAndStreamingDir(d);
    }
    // Something in the way of the streaming cache folder fails its mount.
    std::string streaming = srv_ + "/.streaming/" + name;
    fs::remove_all(streaming);
    fs::create_directories(srv_ + "/.streaming");
    // A regular file at the folder's path cannot be turned into a folder: mkdir reports EEXIST and
    // the path is no directory. The failure lasts through every retry, so the unlock cannot
    // succeed late.
    std::ofstream(streaming) << "in the way";
    // The vector is shared by both rounds; without clearing it, pauses from the first would
    // satisfy the retry check of the second.
    pauses_.clear();

    // With a single drive in the call, its failure means that every drive failed, so an exception
    // is expected and not a list.
    EXPECT_THROW(locking_->Unlock(kPassword, {WithUnlockDrives({d})}), vask::errors::Error);
    EXPECT_FALSE(pauses_.empty());  // retried
    EXPECT_THROW(modes_->GetOp(d), vask::errors::Error);
    int thumbnail_mounts = 0;
    for (const auto& m : zd_->Client()->DriveEcryptfsMountFind()) {
      // The comparison adds 1 for a target that begins with the drive's thumbnail path. A count of
      // 0 shows that no thumbnail mount is left after the streaming step failed.
      thumbnail_mounts += m.target.rfind(srv_ + "/.thumbnails/" + name, 0) == 0;
    }
    EXPECT_EQ(thumbnail_mounts, 0);
    if (unlocked_before) {
      EXPECT_EQ(Slurp(d + "/.data/file.txt"), "text of " + name);
      // Locking the open drive here lets the check for an empty mount list below hold in both
      // rounds.
      locking_->Lock({WithLockDrives({d})});
    } else {
      EXPECT_EQ(Mode(d + "/.data"), 0u);
    }
    EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
    fs::remove(streaming);
  }
}

TEST_F(BtrfsLockTest, ADriveBusyWithAnotherOperationIsNotLocked) {
  std::string d = EncryptedDrive("Team", "team");
  locking_->Unlock(kPassword, {WithUnlockDrives({d})});
  // Registers the drive as taken by an encryption. The refused lock must leave both the open
  // mounts and this registration alone, since removing it would let others work on the drive in
  // the middle of the encryption.
  modes_->RegisterOp(d, migration::mode::kOpEncryption);
  EXPECT_THROW(locking_->Lock({WithLockDrives({d})}), vask::errors::Error);
  EXPECT_EQ(Slurp(d + "/.data/file.txt"), "team");
  EXPECT_EQ(modes_->GetOp(d).op, migration::mode::kOpEncryption);  // still the encryption's
  modes_->UnregisterOp(d);
  locking_->Lock({WithLockDrives({d})});
  EXPECT_EQ(Mode(d + "/.data"), 0u);
}

TEST_F(BtrfsLockTest, CleanupUnmountsEverythingBelowADeletedFolder) {
  std::string d = EncryptedDrive("Team", "team");
  locking_->Unlock(kPassword, {WithUnlockDrives({d})});
  locking_->CleanupDeletedResource(d);
  // The trailing slash limits the match to targets inside the drive, so a neighbour whose name
  // merely starts the same would not count. The cache mounts have their targets outside the drive,
  // under .thumbnails and .streaming, and are therefore taken separately below.
  for (const auto& m : zd_->Client()->DriveEcryptfsMountFind()) EXPECT_NE(m.target.rfind(d + "/", 0), 0u) << m.target;
  EXPECT_EQ(Mode(d + "/.data"), 0u);
  locking_->UnmountThumbnailAndStreamingDir(d);
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
  // Nothing below a folder is no error.
  locking_->CleanupDeletedResource(srv_ + "/Nothing");
}

TEST_F(BtrfsLockTest, EncryptionLockTakesThePermissionsWithoutFollowingALink) {
  std::string d = testing::TestVolume::Drive(srv_ + "/Team");
  fs::remove(d + "/.uploads");
  std::string outside = vol_.Dir().string() + "/outside";
  fs::create_directories(outside);
  // A known starting mode of 0700 makes a change visible: had the lock followed the link, this
  // folder would have lost its permissions.
  fs::permissions(outside, fs::perms::owner_all);
  fs::create_directory_symlink(outside, d + "/.uploads");
  EXPECT_THROW(locking_->AddEncryptionLock(d), vask::errors::Error);
  EXPECT_EQ(Mode(outside), 0700u);
  // The link makes the call fail, yet the real data folder is locked all the same.
  EXPECT_EQ(Mode(d + "/.data"), 0u);

  // Removes the link, not the folder it leads to. The drive then has no .uploads at all, and the
  // next call shows that a missing folder does not stop the lock.
  fs::remove(d + "/.uploads");
  locking_->AddEncryptionLock(d);
  EXPECT_EQ(Mode(d + "/.trashcan"), 0u);
}

TEST_F(BtrfsLockTest, SystemFolderMountsAndLocks) {
  std::string enc = srv_ + "/.archives-encrypted", dir = srv_ + "/archives";
  fs::create_directories(enc);
  locking_->EnsureEncryptedSystemDir(kPassword, enc, dir);
  std::ofstream(dir + "/a.zip") << "zip";
  locking_->LockEncryptedSystemDir(dir);
  EXPECT_FALSE(fs::exists(dir + "/a.zip"));
  // The folder already holds data made with the first password, so another one is refused. The
  // call after it shows that the failed attempt does not get in the way of the right password.
  EXPECT_THROW(locking_->EnsureEncryptedSystemDir("wrong", enc, dir), vask::errors::Error);
  locking_->EnsureEncryptedSystemDir(kPassword, enc, dir);
  EXPECT_EQ(Slurp(dir + "/a.zip"), "zip");
  locking_->LockEncryptedSystemDir(dir);
}


TEST_F(BtrfsLockTest, ReactionsTakeTheMountsOfARemovedDriveAndPrepareAPool) {
  std::string d = EncryptedDrive("Team", "team");
  locking_->Unlock(kPassword, {WithUnlockDrives({d})});
  std::string alice = EncryptedDrive("alice", "alice");
  // EncryptedDrive builds drives at the top of the pool, so this one is moved below homes
  // afterwards, while it is locked and no mount refers to the old path.
  fs::rename(alice, srv_ + "/homes/alice");
  alice = srv_ + "/homes/alice";
  locking_->Unlock(kPassword, {WithUnlockDrives({alice})});
  // Twelve mounts for two unlocked drives. Checking the total first keeps the later checks for
  // absent mounts from passing on a list that was empty all along.
  ASSERT_EQ(zd_->Client()->DriveEcryptfsMountFind().size(), 12u);

  // A personal drive of that name goes; the shared drive "Team" stays.
  EXPECT_THROW(locking_->HandlePersonalDriveDelete(""), vask::errors::Error);
  locking_->HandlePersonalDriveDelete("alice");
  for (const auto& m : zd_->Client()->DriveEcryptfsMountFind()) {
    EXPECT_EQ(m.source.find("/homes/alice"), std::string::npos) << m.source;
  }
  EXPECT_EQ(Slurp(d + "/.data/file.txt"), "team");
  locking_->UnmountDriveAndThumbnailAndStreamingDir("Team", false);
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());

  locking_->PrepareStoragePool("p1");
  EXPECT_TRUE(fs::is_directory(srv_ + "/.encryption_snapshot"));
  locking_->PrepareStoragePool("p1");  // already there
}

TEST_F(BtrfsLockTest, SharedDriveChangesLockADeactivatedDrivesSnapshotsAndTakeADeletedDrivesMounts) {
  std::string d = EncryptedDrive("Team", "team");
  std::string snap = srv_ + "/.snapshot/Team/44444444-4444-4444-8444-444444444444";
  // Copying a folder creates only its last level, so the parent has to exist. The copy is taken
  // while the drive is locked, which gives the snapshot the encrypted files and not a plaintext
  // view.
  fs::create_directories(fs::path(snap).parent_path());
  fs::copy(d, snap, fs::copy_options::recursive);
  locking_->Unlock(kPassword, {WithUnlockDrives({d}), WithUnlockSnapshots({snap})});
  // Counts mounts by their source, since that is what tells a snapshot's mounts from those of the
  // drive it was copied from.
  auto from_snapshot = [&] {
    int n = 0;
    for (const auto& m : zd_->Client()->DriveEcryptfsMountFind()) n += m.source.rfind(snap + "/", 0) == 0;
    return n;
  };
  ASSERT_GT(from_snapshot(), 0);

  // Neither an update to active nor a create that says deactivated may touch the snapshot; the
  // mounts go only when an update and the deactivated state come together.
  locking_->OnSharedDriveChanged({"update", "Team", "p1", "active"});
  locking_->OnSharedDriveChanged({"create", "Team", "p1", "deactivated"});
  EXPECT_GT(from_snapshot(), 0);
  locking_->OnSharedDriveChanged({"update", "Team", "p1", "deactivated"});
  EXPECT_EQ(from_snapshot(), 0);
  EXPECT_EQ(Slurp(d + "/.data/file.txt"), "team");  // the drive itself stays unlocked

  // Up to here the drive's own mounts were still in place, so the empty list shows that the delete
  // took them.
  locking_->OnSharedDriveChanged({"delete", "Team", "p1", "deactivated"});
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
  EXPECT_EQ(Mode(d + "/.data"), 0u);
}

}  // namespace
}  // namespace sundrel::encryption::system
