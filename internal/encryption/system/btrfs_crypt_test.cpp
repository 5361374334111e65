// Encrypting and decrypting a drive in place through the daemon stand-in,
// whose encrypted folders are real gocryptfs mounts, with the copies run
// by the sandbox's sudo.

#include "internal/encryption/system/btrfs_crypt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/test_daemon.h"
#include "internal/encryption/system/test_modes.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/system/test_runs.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;
using migration::mode::Uuid;
using testing::Mode;
using testing::Slurp;

constexpr const char* kPassword = "pool password";
// Written into the test files and later searched for below ".encrypted", where finding it would
// mean that plain text was stored.
constexpr const char* kMarker = "marker-6b1d-plaintext";
const Uuid kTeam = Uuid::MustParse("11111111-1111-4111-8111-111111111111");

using testing::Contents;
using testing::Drain;
using testing::ErrorText;

class BtrfsCryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The encrypted folders are real FUSE mounts, so without the device the tests are skipped
    // rather than failed.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is unavailable here";
    srv_ = vol_.Pool("p1");
    zd_ = std::make_unique<testing::TestDaemon>(vol_.Dir().string(), true, true);
    auto lookups = std::make_shared<testing::FakeLookups>(std::map<std::string, Uuid>{},
                                                          std::map<std::string, Uuid>{{"Team", kTeam}});
    modes_ = migration::mode::Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", lookups,
                                          log_.Logger());
    modes_->Init("p1", {}, {kTeam}, {}, {}, {});  // the drive starts in the hybrid mode
    modes_->Start("p1");
    locking_ = std::make_shared<BtrfsLocking>(vol_.Paths(), log_.Logger(), zd_->Client().get(), modes_,
                                              std::string(kDefaultEncryptionSnapshotDir),
                                              [](const std::string&) { return std::vector<std::string>{}; }, nullptr);
    // Filled by position in the order of BtrfsCryptDeps. The three null entries are the optional
    // hooks, and copy_command keeps its default unless a test replaces it.
    deps_ = {log_.Logger(), zd_->Client().get(), &vol_.Paths(), modes_, std::string(kDefaultEncryptionSnapshotDir),
             std::make_shared<TimeModel>(30.0, 10), locking_, nullptr, nullptr, nullptr};
    drive_ = testing::TestVolume::Drive(srv_ + "/Team");
    // Set explicitly because mkdir is subject to the umask and ExpectPlainAsBefore compares the
    // modes exactly.
    for (const auto& [sub, mode] : DriveSubFolders()) ::chmod((drive_ + "/" + sub).c_str(), mode);
    std::ofstream(drive_ + "/.data/marker-name.txt") << kMarker;
    fs::create_directories(drive_ + "/.data/Photos/2024");
    // 3 << 20 is 3,145,728 bytes of filler with the 21-byte marker at the very end, so a copy cut
    // short would lose the marker.
    std::ofstream(drive_ + "/.data/Photos/2024/big.bin") << std::string(3 << 20, 'b') + kMarker;
    std::ofstream(drive_ + "/.trashcan/deleted-entry.txt") << kMarker;
    // Never expected back after an encryption that succeeds, as ".uploads" is not copied.
    std::ofstream(drive_ + "/.uploads/unfinished.part") << "partial";
    before_ = Contents(drive_ + "/.data");
  }
  void TearDown() override {
    // The daemon is missing when SetUp skipped the test, since TearDown runs in that case too.
    if (zd_) zd_->Daemon().Reset();
  }

  // Waits until the run let go of the drive (its undo has finished).
  void WaitReleased() {
    // The last report can arrive before the undo has finished, so reading the channel to its end
    // is not enough. Polls for up to 500 times 10 ms, about five seconds; GetOp throws once nobody
    // holds the drive.
    for (int i = 0; i < 500; ++i) {
      try {
        modes_->GetOp(drive_);
      } catch (const vask::errors::Error&) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the drive stayed claimed";
  }

  // The full picture of an undone run or a finished decryption: plain phase, same ".data" content,
  // normal modes, and neither helper folders nor snapshots left. It does not compare the trash
  // can, which some tests check themselves.
  void ExpectPlainAsBefore() {
    EXPECT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kDecrypted);
    EXPECT_EQ(Contents(drive_ + "/.data"), before_);
    for (const auto& [sub, mode] : DriveSubFolders()) EXPECT_EQ(Mode(drive_ + "/" + sub), mode) << sub;
    EXPECT_FALSE(fs::exists(drive_ + "/.encrypted"));
    EXPECT_FALSE(fs::exists(drive_ + "/.unencrypted"));
    EncryptionPath ep(vol_.Paths(), drive_);
    EXPECT_TRUE(ep.ExistingSnapshots().empty());
  }

  // The order of these members matters: the locking and deps_ keep raw pointers to the daemon's
  // client and the volume's paths, so the volume and the daemon are declared before them and
  // destroyed after them.
  testing::TestVolume vol_;
  std::string srv_, drive_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<testing::TestDaemon> zd_;
  std::shared_ptr<migration::mode::Manager> modes_;
  std::shared_ptr<BtrfsLocking> locking_;
  BtrfsCryptDeps deps_;
  std::map<std::string, std::string> before_;
};

TEST_F(BtrfsCryptTest, EncryptsInPlaceUnlocksAndDecryptsBack) {
  BtrfsCrypt crypt(deps_);
  // Brings the drive into the preparing phase, the only one from which EncryptDrive starts a run.
  locking_->AddEncryptionLock(drive_);
  std::vector<Progress> reports;
  Progress last = Drain(crypt.EncryptDrive(kPassword, drive_), &reports);
  ASSERT_EQ(ErrorText(last), "");
  EXPECT_TRUE(last.is_complete);
  EXPECT_EQ(last.progress, 100);
  EXPECT_EQ(last.encryption.status, model::EncryptionStatus::kEncrypted);
  // The claim is dropped only after the last report, and the following steps need the drive free.
  WaitReleased();
  EXPECT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kEncrypted);
  // Ciphertext only: no plain name nor the marker text below ".encrypted".
  for (const auto& e : fs::recursive_directory_iterator(drive_ + "/.encrypted")) {
    EXPECT_EQ(e.path().filename().string().find("marker"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find("Photos"), std::string::npos) << e.path();
    if (e.is_regular_file()) EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
  }
  // Left locked.
  EXPECT_EQ(Mode(drive_ + "/.data"), 0u);
  // The folder seen here is the empty one made by EmptyDrive; the content now lives in
  // ".encrypted".
  EXPECT_TRUE(fs::is_empty(drive_ + "/.data"));

  locking_->Unlock(kPassword, {WithUnlockDrives({drive_})});
  EXPECT_EQ(Contents(drive_ + "/.data"), before_);
  // Checked on its own because before_ covers ".data" only.
  EXPECT_EQ(Slurp(drive_ + "/.trashcan/deleted-entry.txt"), kMarker);
  EXPECT_TRUE(fs::is_empty(drive_ + "/.uploads"));  // unfinished uploads are not carried over
  // Decryption starts from the encrypted phase, so the unlocked drive is locked again first.
  locking_->Lock({WithLockDrives({drive_})});

  locking_->AddDecryptionLock(drive_);
  last = Drain(crypt.DecryptDrive(kPassword, drive_));
  ASSERT_EQ(ErrorText(last), "");
  EXPECT_EQ(last.encryption.status, model::EncryptionStatus::kUnencrypted);
  WaitReleased();
  ExpectPlainAsBefore();
  EXPECT_EQ(Slurp(drive_ + "/.trashcan/deleted-entry.txt"), kMarker);
  // Off the hybrid list, and no mount left behind.
  EXPECT_EQ(modes_->GetDriveEncryptionMode(drive_).mode, migration::mode::Mode::kPassphrase);
  // Decrypt unmounts the thumbnail and streaming folders after it has released the drive, so a
  // mount may outlive WaitReleased for a moment. Waits for up to 100 times 20 ms, two seconds.
  for (int i = 0; i < 100 && !zd_->Client()->DriveEcryptfsMountFind().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
}

// The drive was never locked for encryption, so its phase is decrypted and fits neither run. The
// recovery that comes with a refusal finds no snapshot and leaves the drive alone.
TEST_F(BtrfsCryptTest, AWrongPhaseIsRefusedAndTouchesNothing) {
  BtrfsCrypt crypt(deps_);
  try {
    crypt.EncryptDrive(kPassword, drive_);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    // The text shows the nesting: the operation, then the check in StartRun, then the conflict
    // from CheckPhaseAndRecover.
    EXPECT_STREQ(e.what(), "encrypt drive: check phase and recover: invalid phase: decrypted, expected: preparing");
  }
  try {
    crypt.DecryptDrive(kPassword, drive_);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "decrypt drive: check phase and recover: invalid phase: decrypted, expected: encrypted");
  }
  ExpectPlainAsBefore();
  // A busy drive: the center's refusal, nothing touched.
  locking_->AddEncryptionLock(drive_);
  // Stands in for an unlock in progress. The phase itself would allow an encryption now, so the
  // refusal can only come from the claim.
  modes_->RegisterOp(drive_, migration::mode::kOpUnlock);
  EXPECT_THROW(crypt.EncryptDrive(kPassword, drive_), vask::errors::Error);
  // Still locked, so the refused call neither started a run nor opened the folders.
  EXPECT_EQ(Mode(drive_ + "/.data"), 0u);
  modes_->UnregisterOp(drive_);
}

TEST_F(BtrfsCryptTest, AFailedCopyPutsEverythingBack) {
  // cp rejects the unknown option, so the run fails at its copy step. By then the drive is emptied
  // and the view is mounted, which leaves the undo the most to put back.
  deps_.copy_command = {"/bin/cp", "--no-such-option"};
  BtrfsCrypt crypt(deps_);
  locking_->AddEncryptionLock(drive_);
  Progress last = Drain(crypt.EncryptDrive(kPassword, drive_));
  ASSERT_TRUE(last.err);
  try {
    std::rethrow_exception(last.err);
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has("copy error")) << e.what();
    // The prefix comes from Step and shows that the earlier steps went through.
    EXPECT_NE(std::string(e.what()).find("copy data: "), std::string::npos) << e.what();
    // The command's own complaint has to reach the caller, not just the fact that it failed.
    EXPECT_NE(std::string(e.what()).find("no-such-option"), std::string::npos) << e.what();
  }
  WaitReleased();
  ExpectPlainAsBefore();
  // The view mounted for the copy must be gone as well.
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
}

TEST_F(BtrfsCryptTest, AFailedRestoreKeepsTheSnapshotForTheNextRecovery) {
  deps_.copy_command = {"/bin/cp", "--no-such-option"};
  BtrfsCrypt crypt(deps_);
  locking_->AddEncryptionLock(drive_);
  platform::zdcd::Fault fault;
  fault.status = zdc::STATUS_INTERNAL_SERVER_ERROR;
  // One fault only: it hits the restore made by the failed run's undo, so the restore made by the
  // later recovery goes through.
  fault.times = 1;
  zd_->Daemon().SetFault(zdc::OP_DRIVE_SNAPSHOT_RESTORE, fault);
  Progress last = Drain(crypt.EncryptDrive(kPassword, drive_));
  ASSERT_TRUE(last.err);
  WaitReleased();
  // The undo kept the snapshot it could not restore, and its name still marks the drive as being
  // encrypted.
  EXPECT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kEncrypting);
  EXPECT_EQ(EncryptionPath(vol_.Paths(), drive_).ExistingSnapshots().size(), 1u);

  crypt.RecoverDrive(drive_, Phase::kEncrypting);
  ExpectPlainAsBefore();
}

TEST_F(BtrfsCryptTest, RecoveryRestoresTheNewestSnapshotAndDropsTheOlder) {
  BtrfsCrypt crypt(deps_);
  EncryptionPath ep(vol_.Paths(), drive_);
  std::string dir = ep.SnapshotDirPath();
  fs::create_directories(dir);
  // An older interrupted run, then the newest, taken before the drive was
  // emptied as a crash would leave it.
  std::ofstream(drive_ + "/.data/old-only.txt") << "old";
  // This snapshot contains old-only.txt and the next one does not, so the file's absence at the
  // end proves which of the two was restored.
  zd_->Client()->DriveSnapshotTake(drive_, "encrypting-100", {client::WithCustomDestination(dir + "/encrypting-100")});
  fs::remove(drive_ + "/.data/old-only.txt");
  zd_->Client()->DriveSnapshotTake(drive_, "encrypting-200", {client::WithCustomDestination(dir + "/encrypting-200")});
  // Copies the state after EmptyDrive: the normal folders exist, but they are empty and locked.
  for (const char* sub : {".data", ".trashcan", ".uploads"}) {
    fs::remove_all(drive_ + "/" + sub);
    fs::create_directory(drive_ + "/" + sub);
    fs::permissions(drive_ + "/" + sub, fs::perms::none);
  }
  fs::create_directories(drive_ + "/.encrypted");
  fs::create_directories(drive_ + "/.unencrypted/.data");
  ASSERT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kEncrypting);

  // A drive claimed by a run is not recovered under it.
  modes_->RegisterOp(drive_, migration::mode::kOpEncryption);
  // The claim alone causes the refusal, because the same phase is recovered further down once the
  // claim is gone.
  EXPECT_THROW(crypt.RecoverIdleDrive(drive_, Phase::kEncrypting), vask::errors::Error);
  EXPECT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kEncrypting);
  modes_->UnregisterOp(drive_);

  // The first attempt to start again recovers the drive and still fails.
  locking_->AddEncryptionLock(drive_);
  // The recovery happens inside this call, yet the call throws, since the phase was wrong when it
  // was read.
  EXPECT_THROW(crypt.EncryptDrive(kPassword, drive_), vask::errors::Error);
  // Older snapshots are deleted by a background task, so the wait allows up to two seconds before
  // ExpectPlainAsBefore demands that none are left.
  for (int i = 0; i < 200 && fs::exists(dir + "/encrypting-100"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ExpectPlainAsBefore();
  EXPECT_FALSE(fs::exists(drive_ + "/.data/old-only.txt"));
}


TEST_F(BtrfsCryptTest, AMountThatCannotGoIsNeverRemovedThrough) {
  BtrfsCrypt crypt(deps_);
  EncryptionPath ep(vol_.Paths(), drive_);
  fs::create_directories(ep.SnapshotDirPath());
  zd_->Client()->DriveSnapshotTake(drive_, "encrypting-300",
                                   {client::WithCustomDestination(ep.SnapshotDirPath() + "/encrypting-300")});
  // The copy was under way: the view is mounted and a file in it is open.
  fs::create_directories(drive_ + "/.encrypted");
  // Mounted by hand to stand for a run that died during its copy.
  zd_->Client()->DriveEcryptfsMount(kPassword, drive_ + "/.encrypted", drive_ + "/.unencrypted");
  std::ofstream(drive_ + "/.unencrypted/copied.txt") << kMarker;
  // The number itself does not matter; it is compared with a second count after the recovery.
  std::size_t lower_files = 0;
  for (const auto& e : fs::recursive_directory_iterator(drive_ + "/.encrypted")) lower_files += e.is_regular_file();
  // The open file keeps the mount busy, so the daemon cannot unmount it.
  int fd = ::open((drive_ + "/.unencrypted/copied.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // The view cannot be removed, which is logged, and the snapshot is restored all the same.
  crypt.RecoverDrive(drive_, Phase::kEncrypting);
  EXPECT_TRUE(log_.Contains("recover: remove unencrypted dir of drive"));
  // Nothing below the busy view was removed: its file still reads back.
  std::string moved;
  // The restore moved the replaced drive folder below ".deleted" with the busy mount still inside,
  // so the view has to be looked for there.
  for (const auto& e : fs::directory_iterator(srv_ + "/.deleted")) {
    if (fs::exists(e.path() / ".unencrypted")) moved = e.path().string();
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(Slurp(moved + "/.unencrypted/copied.txt"), kMarker);
  std::size_t still = 0;
  for (const auto& e : fs::recursive_directory_iterator(moved + "/.encrypted")) still += e.is_regular_file();
  // A removal that went through the view would have deleted encrypted files, and this count would
  // be lower.
  EXPECT_EQ(still, lower_files);
  ::close(fd);
  // The drive itself has its plain content back.
  EXPECT_EQ(Contents(drive_ + "/.data"), before_);
}


// A process running an encryption is killed in the middle of its copy; the
// next recovery brings the plain drive back as it was.
TEST_F(BtrfsCryptTest, AKilledRunIsUndoneByTheNextRecovery) {
  // Locked before the fork, so the child finds the drive ready and can start its run straight
  // away.
  locking_->AddEncryptionLock(drive_);
  std::string socket = zd_->Daemon().options().socket_path;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens a connection of its own instead of sharing the parent's, whose traffic would
    // otherwise mix with it.
    auto child_zdc = std::make_shared<client::Client>(socket);
    BtrfsCryptDeps deps = deps_;
    deps.zdc = child_zdc.get();
    // An encryption run does not use the locking, so the child can do without it.
    deps.locking = nullptr;
    // The copy of the first entry never ends by itself in time.
    deps.copy_command = {"/bin/sh", "-c", "sleep 10", "sh"};
    BtrfsCrypt crypt(deps);
    try {
      auto ch = crypt.EncryptDrive(kPassword, drive_);
      // Reading the channel keeps the child in place while its background run works.
      while (ch->Receive()) {
      }
    } catch (...) {
    }
    ::_exit(0);
  }
  bool copying = false;
  for (int i = 0; i < 500 && !copying; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A listed mount shows that the child has passed the steps that empty the drive and mount the
    // view.
    copying = !zd_->Client()->DriveEcryptfsMountFind().empty();
  }
  ASSERT_TRUE(copying);
  // The mount appears shortly before the copy starts, so a little more time lets the copy begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGKILL);
  // SIGKILL gives the child no chance to run its undo, and waiting for it makes sure that it is
  // gone before the drive is examined.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kEncrypting);

  BtrfsCrypt crypt(deps_);
  // The child claimed the drive in its own memory, so the manager in this process sees it as idle.
  crypt.RecoverIdleDrive(drive_, Phase::kEncrypting);
  ExpectPlainAsBefore();
  EXPECT_EQ(Slurp(drive_ + "/.trashcan/deleted-entry.txt"), kMarker);
  EXPECT_TRUE(zd_->Client()->DriveEcryptfsMountFind().empty());
}


// A lock of the drive while its encryption copies is refused as busy, and
// the run ends with ciphertext only.
TEST_F(BtrfsCryptTest, ALockDuringTheCopyIsRefusedAndTheRunCompletes) {
  // Delays each copied entry by one second to keep the run busy while the lock is tried. The final
  // "sh" is $0, so the appended source and destination arrive as $1 and $2.
  deps_.copy_command = {"/bin/sh", "-c", "sleep 1; exec /bin/cp -ar \"$1\" \"$2\"", "sh"};
  BtrfsCrypt crypt(deps_);
  locking_->AddEncryptionLock(drive_);
  auto ch = crypt.EncryptDrive(kPassword, drive_);
  std::optional<Progress> first = ch->Receive();  // the run is under way
  ASSERT_TRUE(first);
  bool copying = false;
  for (int i = 0; i < 500 && !copying; ++i) {
    // Polls for up to five seconds until the view is mounted; a lock tried earlier would not meet
    // the copy.
    copying = !zd_->Client()->DriveEcryptfsMountFind().empty();
    if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(copying);
  try {
    locking_->Lock({WithLockDrives({drive_})});
    ADD_FAILURE() << "a drive under encryption was locked";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("lock drive " + drive_), std::string::npos) << e.what();
  }
  // The refused lock must not have disturbed the run, which is read to its end and has to finish
  // without an error.
  Progress last = Drain(ch);
  ASSERT_EQ(ErrorText(last), "");
  WaitReleased();
  EXPECT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kEncrypted);
  for (const auto& e : fs::recursive_directory_iterator(drive_ + "/.encrypted")) {
    if (e.is_regular_file()) EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
  }
  EXPECT_TRUE(fs::is_empty(drive_ + "/.data"));
  // Unlocking shows that the copy is complete and readable, not merely encrypted.
  locking_->Unlock(kPassword, {WithUnlockDrives({drive_})});
  EXPECT_EQ(Contents(drive_ + "/.data"), before_);
}

// The engine goes only after its run: the drive is encrypted and let go by
// then.
TEST_F(BtrfsCryptTest, AnEngineThatGoesWaitsForItsRun) {
  auto crypt = std::make_unique<BtrfsCrypt>(deps_);
  locking_->AddEncryptionLock(drive_);
  auto ch = crypt->EncryptDrive(kPassword, drive_);
  ASSERT_TRUE(ch->Receive());  // the run is under way
  Progress last;
  // The channel is read on a second thread because reset() blocks until the run is over, and the
  // run's reports need a reader meanwhile.
  std::jthread reader([&] { last = Drain(ch); });
  crypt.reset();
  // Checked without WaitReleased on purpose: once the destructor has returned, the claim must
  // already be gone.
  EXPECT_THROW(modes_->GetOp(drive_), vask::errors::Error) << "the drive is still claimed";
  EXPECT_EQ(ReadBtrfsPhase(vol_.Paths(), drive_, std::string(kDefaultEncryptionSnapshotDir)), Phase::kEncrypted);
  // The join comes before last is read, as the other thread writes it.
  reader.join();
  EXPECT_EQ(ErrorText(last), "");
}

}  // namespace
}  // namespace sundrel::encryption::system
