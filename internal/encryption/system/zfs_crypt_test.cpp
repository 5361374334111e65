// The ZFS engine through the daemon stand-in's dataset mode, whose encrypted
// datasets are real gocryptfs mounts and whose "readonly" is a read-only
// mount, in a mount namespace of the test's own.

#include "internal/encryption/system/zfs_crypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/encryption/system/test_daemon.h"
#include "internal/encryption/system/test_modes.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/system/test_runs.h"
#include "internal/encryption/system/zfs_layout.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;
namespace pb = ::sundrel::zdc;
using testing::Slurp;

// The first test searches both request log and engine log for this text, so it has to stay
// distinctive enough not to turn up there for another reason.
constexpr const char* kPassword = "pool password";
// Goes into the contents of each test file, while one file also carries "marker" in its name. The
// scan of the stored datasets looks for both, so a renamed file must keep that word or the name
// check proves nothing.
constexpr const char* kMarker = "marker-4c2e-plaintext";

using testing::Contents;
using testing::Drain;
using testing::ErrorText;

// The errno of creating a file, 0 when it could be made.
int CreateError(const std::string& path) {
  // There is no O_EXCL, so an existing file would be opened and then removed below; pass a name
  // that is not in use. Removing the probe keeps later comparisons with before_ valid.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  // Callers tell EROFS, the read-only mount of the pre-lock, from 0, a writable drive.
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

// Gives each test a pool "p1" with one plain drive, "Team", and an engine whose copies succeed.
// Tests that need a failing copy build a second engine over the same pool and daemon, and may
// still ask engine_ for the phase, since that is read from the datasets and not from the engine
// that ran.
class ZFSCryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here with zd_ and engine_ still null. GoogleTest runs TearDown even
    // then, which is why TearDown checks zd_.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is unavailable here";
    srv_ = vol_.Pool("p1");
    zd_ = std::make_unique<testing::TestDaemon>(vol_.Dir().string(), true, true, true);
    engine_ = NewEngine({"/bin/cp", "-ar"});
    engine_->OnStoragePoolReady()("p1", "");
    drive_ = srv_ + "/Team";
    zd_->Client()->DriveCreate(drive_, "sundrel", "sundrel");
    std::ofstream(drive_ + "/.data/marker-name.txt") << kMarker;
    fs::create_directories(drive_ + "/.data/Photos/2024");
    // 3 << 20 is 3,145,728 bytes of filler with the 21-byte marker behind it, so a copy that stops
    // early loses the marker and differs from before_.
    std::ofstream(drive_ + "/.data/Photos/2024/big.bin") << std::string(3 << 20, 'b') + kMarker;
    std::ofstream(drive_ + "/.trashcan/deleted-entry.txt") << kMarker;
    // Taken once the data files are all written. It covers .data alone, so the trashcan entry
    // needs its own check wherever contents are compared.
    before_ = Contents(drive_ + "/.data");
  }
  void TearDown() override {
    if (zd_) zd_->Daemon().Reset();
  }

  // The copy command decides whether a run can succeed: "/bin/cp" copies without sudo,
  // "/bin/false" fails at the first entry. The empty sleep removes the pauses between attempts.
  // The engine gets a raw client pointer, so zd_ has to outlive it.
  std::shared_ptr<Encryptor> NewEngine(std::vector<std::string> copy) {
    ZFSEncryptorOptions o;
    o.copy_command = std::move(copy);
    o.sleep = [](std::chrono::milliseconds) {};
    return NewZFSEncryptor(vol_.Paths(), log_.Logger(), zd_->Client().get(), std::make_shared<TimeModel>(30.0, 10), o);
  }

  // Asks the daemon on each call, so it shows the dataset now mounted at the drive's path. It
  // throws while no dataset is there, which the polling in the swap test has to catch.
  client::PropEncryption Encryption() {
    return zd_->Client()->DrivePropGet(drive_, {client::WithFieldMask({"encryption"})})->encryption;
  }

  // The undo of a failed run goes on after its final report.
  void WaitPhase(Phase want) {
    // Waits at most 250 times 20 ms, about 5 seconds, and returns quietly when the time is up.
    // Callers must check the phase themselves.
    for (int i = 0; i < 250 && engine_->GetEncryptionPhase(drive_) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The full check that a run left no trace. It waits first because the undo may still be moving
  // datasets, and comparing contents in the middle of it would fail at random.
  void ExpectPlainAsBefore() {
    WaitPhase(Phase::kDecrypted);
    EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kDecrypted);
    EXPECT_EQ(Encryption(), client::PropEncryption::kOff);
    EXPECT_EQ(Contents(drive_ + "/.data"), before_);
    EXPECT_EQ(Slurp(drive_ + "/.trashcan/deleted-entry.txt"), kMarker);
    // Success here shows that the pre-lock is gone too; a drive left read-only would give EROFS
    // although its contents match.
    EXPECT_EQ(CreateError(drive_ + "/.data/new.txt"), 0);
    ExpectNoLeftovers();
  }

  // Looks at the folder on disk. Both calls are needed because ExistingEncryptionDrives skips
  // names ending in "_temp"; an empty path from the other one means that no temp drive was found.
  void ExpectNoLeftovers() {
    ZFSEncryptionPath ep(vol_.Paths(), drive_);
    EXPECT_TRUE(ep.ExistingEncryptionDrives().empty());
    EXPECT_EQ(ep.ExistingTempDrive().path, "");
  }

  // Members are destroyed in reverse order: the engine first, waiting for its runs, then the
  // daemon it talks to, then the log and the volume. Moving engine_ above zd_ would leave a
  // running undo with a dead client.
  testing::TestVolume vol_;
  std::string srv_, drive_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<testing::TestDaemon> zd_;
  std::shared_ptr<Encryptor> engine_;
  std::map<std::string, std::string> before_;
};

// Takes one drive through the whole cycle, each stage starting from the state the one before it
// left: pre-lock, encrypt, lock, unlock, snapshot, decrypt. The final comparison is with the
// contents recorded before the first stage.
TEST_F(ZFSCryptTest, EncryptsBySwappingDatasetsLocksUnlocksAndDecryptsBack) {
  EXPECT_TRUE(fs::is_directory(srv_ + "/.encryption_drive/.trashcan/homes"));
  EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kDecrypted);
  // EncryptDrive accepts a plain drive only in the preparing phase, which this call sets by making
  // the dataset read-only.
  engine_->AddEncryptionLock(drive_);
  EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kPreparing);
  EXPECT_EQ(CreateError(drive_ + "/.data/during.txt"), EROFS);

  Progress last = Drain(engine_->EncryptDrive(kPassword, drive_));
  ASSERT_EQ(ErrorText(last), "");
  EXPECT_EQ(last.progress, 100);
  EXPECT_EQ(last.encryption.status, model::EncryptionStatus::kEncrypted);
  EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kEncrypted);
  EXPECT_EQ(Encryption(), client::PropEncryption::kAes128Ccm);
  EXPECT_EQ(Contents(drive_ + "/.data"), before_);
  EXPECT_EQ(Slurp(drive_ + "/.trashcan/deleted-entry.txt"), kMarker);
  EXPECT_EQ(CreateError(drive_ + "/.data/after.txt"), 0);
  ExpectNoLeftovers();
  // At rest only ciphertext: neither the marker text nor a plain name.
  for (const auto& e : fs::recursive_directory_iterator(srv_ + "/.zdcd_datasets")) {
    // Names are checked for directories as well as files, since a plain name would leak even where
    // the contents are encrypted.
    EXPECT_EQ(e.path().filename().string().find("marker"), std::string::npos) << e.path();
    if (e.is_regular_file()) EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
  }

  // The drive is passed twice on purpose: a duplicate must not make the lock fail.
  engine_->Lock({WithLockDrives({drive_, drive_})});
  struct stat st {};
  ASSERT_EQ(::stat(drive_.c_str(), &st), 0);
  // With the dataset unmounted, stat sees the bare folder underneath. Owner 0:0 is what marks a
  // drive as locked, and the folder is empty because the data was in the mount.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(fs::is_empty(drive_));
  EXPECT_TRUE(engine_->CheckIfResourceDriveLocked(drive_ + "/.data/marker-name.txt", {}));
  try {
    engine_->Unlock("wrong password", {WithUnlockDrives({drive_})});
    ADD_FAILURE() << "a wrong password unlocked";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("unlock drives err"), std::string::npos) << e.what();
  }
  // The refused password must not have left the dataset mounted.
  EXPECT_TRUE(fs::is_empty(drive_));

  std::vector<UnlockProgress> progress;
  std::vector<std::string> still = engine_->Unlock(
      kPassword, {WithUnlockDrives({drive_}), WithUnlockProgress([&](const UnlockProgress& p) { progress.push_back(p); })});
  EXPECT_TRUE(still.empty());
  // A single drive yields two reports, and the last one counts it as unlocked.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.back().unlocked, 1);
  EXPECT_EQ(Contents(drive_ + "/.data"), before_);
  EXPECT_FALSE(engine_->CheckIfResourceDriveLocked(drive_ + "/.data/marker-name.txt", {}));

  // A snapshot unlocks with its drive and waits for its data folder.
  std::string snap = srv_ + "/.snapshot/Team/66666666-6666-4666-8666-666666666666";
  // The snapshot's ID is the last part of its path, so the name and the custom destination have to
  // agree; both are taken from snap.
  zd_->Client()->DriveSnapshotTake(drive_, fs::path(snap).filename().string(), {client::WithCustomDestination(snap)});
  engine_->Lock({WithLockDrives({drive_}), WithLockSnapshots({snap})});
  EXPECT_TRUE(engine_->CheckIfResourceDriveLocked(snap + "/.data", {}));
  still = engine_->Unlock(kPassword, {WithUnlockSnapshots({snap})});
  EXPECT_TRUE(still.empty());
  EXPECT_EQ(Contents(snap + "/.data"), before_);
  EXPECT_FALSE(engine_->CheckIfResourceDriveLocked(snap + "/.data", {}));
  zd_->Client()->DriveSnapshotDelete(snap, {client::WithDeferredDeletion()});

  engine_->AddDecryptionLock(drive_);
  EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kDecryptPreparing);
  last = Drain(engine_->DecryptDrive(kPassword, drive_));
  ASSERT_EQ(ErrorText(last), "");
  EXPECT_EQ(last.encryption.status, model::EncryptionStatus::kUnencrypted);
  ExpectPlainAsBefore();
  // The password went to the daemon only: neither its request log nor ours holds it.
  ASSERT_FALSE(zd_->Daemon().Requests().empty());
  // The assertion before this loop keeps it from passing merely because no request was recorded.
  for (const auto& r : zd_->Daemon().Requests()) EXPECT_EQ(r.ShortDebugString().find(kPassword), std::string::npos);
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
}

// Both calls throw at once instead of returning a channel to drain. The messages are compared in
// full, so a change to the wrapping or to a phase name shows up here.
TEST_F(ZFSCryptTest, AWrongPhaseIsRefusedAndTouchesNothing) {
  try {
    engine_->EncryptDrive(kPassword, drive_);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "encrypt drive: check phase and recover: invalid phase: decrypted, expected: preparing");
  }
  try {
    engine_->DecryptDrive(kPassword, drive_);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(),
                 "decrypt drive: check phase and recover: invalid phase: decrypted, expected: decrypt-preparing");
  }
  ExpectPlainAsBefore();
}

TEST_F(ZFSCryptTest, AFailedCopyPutsEverythingBack) {
  // "/bin/false" ignores its arguments and exits with 1, so the run gets as far as the copy and
  // has to remove the new dataset and lift the pre-lock.
  auto engine = NewEngine({"/bin/false"});
  engine->AddEncryptionLock(drive_);
  Progress last = Drain(engine->EncryptDrive(kPassword, drive_));
  EXPECT_NE(ErrorText(last).find("copy data"), std::string::npos) << ErrorText(last);
  ExpectPlainAsBefore();
}

// The undo after a failed run's last report ends before its engine goes.
TEST_F(ZFSCryptTest, AnEngineThatGoesWaitsForTheUndoOfItsRun) {
  auto engine = NewEngine({"/bin/false"});
  engine->AddEncryptionLock(drive_);
  Progress last = Drain(engine->EncryptDrive(kPassword, drive_));
  EXPECT_NE(ErrorText(last).find("copy data"), std::string::npos) << ErrorText(last);
  // Drops the only reference, so the destructor blocks here until the undo is done. The checks
  // that follow use no WaitPhase on purpose: waiting there would hide a destructor that returns
  // too early.
  engine.reset();
  EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kDecrypted);
  ExpectNoLeftovers();
}

TEST_F(ZFSCryptTest, AFailedTempDeletionUndoesTheWholeRun) {
  // Just the first deletion fails, so the undo can still delete datasets. By then both renames of
  // the swap are done, and the undo has to reverse them as well.
  zd_->Daemon().SetFault(pb::OP_DRIVE_DELETE, {.status = pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});
  engine_->AddEncryptionLock(drive_);
  Progress last = Drain(engine_->EncryptDrive(kPassword, drive_));
  EXPECT_NE(ErrorText(last).find("delete temp drive"), std::string::npos) << ErrorText(last);
  ExpectPlainAsBefore();
}

TEST_F(ZFSCryptTest, TheNewDatasetStaysReadOnlyUntilTheTempDriveIsDeleted) {
  // Holds the run for 1.5 seconds at the deletion of the temp drive, which keeps the swapped but
  // unfinished state open long enough to be examined.
  zd_->Daemon().SetFault(pb::OP_DRIVE_DELETE, {.delay = std::chrono::milliseconds(1500), .times = 1});
  engine_->AddEncryptionLock(drive_);
  auto ch = engine_->EncryptDrive(kPassword, drive_);
  // Reports are read on another thread so that this one can watch the drive during the run. The
  // jthread joins when it is destroyed, before ch goes.
  std::jthread reader([&] { Drain(ch); });
  // Once the new dataset is in the drive's place it takes no writes. Between
  // the two renames of the swap the drive's dataset is missing for a moment,
  // and reading its property then fails: that is "not swapped yet".
  bool swapped = false;
  // The pauses alone add up to 500 times 5 ms, or 2.5 seconds, which is longer than the delayed
  // deletion.
  for (int i = 0; i < 500 && !swapped; ++i) {
    try {
      // A temp drive alone only proves the first rename; the drive's own property must also read
      // as encrypted before the second one is known to be done. Checking the folder first avoids
      // asking the daemon before the swap has begun.
      swapped = !ZFSEncryptionPath(vol_.Paths(), drive_).ExistingTempDrive().path.empty() &&
                Encryption() == client::PropEncryption::kAes128Ccm;
    } catch (const vask::errors::Error&) {
      swapped = false;
    }
    if (!swapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(swapped);
  if (swapped) EXPECT_EQ(CreateError(drive_ + "/.data/early.txt"), EROFS);
  // The phase is final only after the last report, so the join has to come before the checks
  // below.
  reader.join();
  EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kEncrypted);
  EXPECT_EQ(CreateError(drive_ + "/.data/later.txt"), 0);
}

// The states a crash can leave; recovery brings the plain drive back.
TEST_F(ZFSCryptTest, RecoveryUndoesARunInterruptedAfterTheMoveIntoTheTempDrive) {
  // The first round stops after the drive was moved aside, the second after the new dataset took
  // its place. Both build the state by hand with the renames a run makes.
  for (bool new_in_place : {false, true}) {
    SCOPED_TRACE(new_in_place ? "new dataset in the drive's place" : "drive moved to the temp drive");
    engine_->AddEncryptionLock(drive_);
    ZFSEncryptionPath ep(vol_.Paths(), drive_);
    // Must come before the calls for the dataset paths, which are built from this name: the new
    // dataset is "encrypting-1700000000" and the temp drive "encrypting-1700000000_temp". Both
    // rounds use the same name, so the second also relies on the first having been cleaned up.
    ep.SetEncryptionDriveName("encrypting-1700000000");
    try {
      zd_->Client()->DriveCreate(ep.EncryptionDriveRootDir(), "sundrel", "sundrel");
    } catch (const vask::errors::Error&) {
      // there from the first round
    }
    client::Prop prop;
    prop.encryption = client::PropEncryption::kAes128Ccm;
    zd_->Client()->DriveCreate(ep.EncryptionDrivePath(), "sundrel", "sundrel",
                               {client::WithEncryptionPassword(kPassword), client::WithProperties(prop)});
    zd_->Client()->DriveRename(drive_, ep.DriveTempPath());
    if (new_in_place) zd_->Client()->DriveRename(ep.EncryptionDrivePath(), drive_);
    // No run is active in the engine, so this phase can only come from the datasets and their
    // names.
    EXPECT_EQ(engine_->GetEncryptionPhase(drive_), Phase::kEncrypting);

    DriveStatuses statuses = engine_->Recover("p1");
    EXPECT_EQ(statuses[drive_], model::EncryptionStatus::kUnencrypted);
    ExpectPlainAsBefore();
  }
}

TEST_F(ZFSCryptTest, TheReactionsClearTheDrivesCaches) {
  std::string thumbs = srv_ + "/.thumbnails/homes/alice";
  fs::create_directories(thumbs + "/x");
  auto update = engine_->PostPersonalDriveUpdateFn();
  update("alice", "p1", StorageProfile{"", "p1", 5, true});
  EXPECT_TRUE(fs::exists(thumbs));
  // Differs from the first update in one value, 0 instead of 5, and that alone makes the engine
  // remove the thumbnails.
  update("alice", "p1", StorageProfile{"", "p1", 0, true});
  EXPECT_FALSE(fs::exists(thumbs));
  try {
    // Without a storage profile the reaction cannot go on and throws instead of passing silently.
    engine_->PostUserDeleteFn()("alice", std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "applied storage profile not found");
  }
  EXPECT_THROW(engine_->EnsureEncryptedSystemDir(kPassword, "/a", "/b"), vask::errors::Error);
  engine_->SnapshotResourceDeleteFn()(drive_);  // nothing on ZFS
}

}  // namespace
}  // namespace sundrel::encryption::system
