// The daemon stand-in's encrypted folders: real gocryptfs mounts inside the
// test's own mount namespace, reached through the real client.

#include "platform/zdcd/encrypted_folders.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "pkg/osext/osext.h"
#include "platform/zdcd/btrfs.h"
#include "platform/zdcd/daemon.h"
#include "platform/zdcd/gocryptfs.h"
#include "proto/zdc/zdc.pb.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;
using client::EcryptfsMountType;
using client::StatusError;
using client::WithMountType;

constexpr const char* kPassword = "correct horse";
// Distinctive text that is written through the mounts and then searched for in the lower folder,
// where a hit would mean plaintext had reached the disk.
constexpr const char* kMarker = "marker-text-7f3a";

// A file that cannot be opened yields an empty string rather than an error, so comparing the
// result with a non-empty text also proves that the file is there.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content but creates no parent folders. A failed write is not reported here; it
// shows when the file is read back.
void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The path is looked up as text, so it must be spelled as the mount table spells it. SetUp
// therefore resolves the test folder with fs::canonical.
bool Mounted(const fs::path& point) { return osext::MountPoints().count(point.string()) > 0; }

// Fails the test unless `fn` throws a StatusError with `status`.
template <typename Fn>
void ExpectStatus(Fn fn, client::Status status) {
  try {
    fn();
    // Reached when `fn` returns normally. The failure is non-fatal, so the rest of the test still
    // runs; an exception of another type passes through and fails the test in the framework.
    ADD_FAILURE() << "no error, expected status " << static_cast<int>(status);
  } catch (const StatusError& e) {
    EXPECT_EQ(static_cast<int>(e.status()), static_cast<int>(status)) << e.what();
  }
}

// Nothing below `lower` shows the marker text or a plain file name.
void ExpectCiphertextOnly(const fs::path& lower, const std::string& plain_name) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(lower)) {
    // Checked before the file type, so encrypted folder names are covered as well as file names.
    EXPECT_EQ(e.path().filename().string().find(plain_name), std::string::npos) << e.path();
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
    }
  }
  // A folder without files would pass the loop unchecked. Requiring more than one file also means
  // that gocryptfs.conf alone is not enough.
  EXPECT_GT(files, 1);
}

// Gives each test its own temporary folder with a daemon, its socket, its state and the tree it
// serves, plus a client on that socket. The options live in the fixture so that Stop followed by
// Start brings up a second daemon on the same tree and state folder, as after a restart.
class EncryptedFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "encrypted folders need root for their mounts";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is unavailable here";
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X characters.
    char tmpl[] = "/tmp/zdcd-gocryptfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    // A private mount below the test folder: nothing mounted here reaches
    // another namespace.
    fs::create_directories(dir_ / "root");
    // Propagation belongs to a mount, not to a plain folder, so the folder is first bound onto
    // itself to become a mount point. Without this step the MS_PRIVATE call below would fail.
    ASSERT_EQ(::mount((dir_ / "root").c_str(), (dir_ / "root").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, (dir_ / "root").c_str(), nullptr, MS_PRIVATE | MS_REC, nullptr), 0);
    root_ = dir_ / "root";
    opts_.socket_path = (dir_ / "d.sock").string();
    opts_.root = root_.string();
    opts_.state_dir = (dir_ / "state").string();
    // Selects real gocryptfs file systems. With the bind or record-only modes there would be no
    // ciphertext and no password check to test.
    opts_.gocryptfs = true;
    Start();
  }
  // Also runs after a skipped or failed SetUp, hence the checks for a missing daemon and an empty
  // dir_. The order matters: the mounts must be gone before the folder is deleted, or remove_all
  // would descend into whatever is still mounted.
  void TearDown() override {
    if (daemon_) daemon_->Reset();
    zdc_.reset();
    daemon_.reset();
    if (!dir_.empty()) {
      ::umount2(root_.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void Start() {
    daemon_ = std::make_unique<Daemon>(opts_);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts_.socket_path);
  }
  // Ends the daemon without a reset; its mounts stay.
  void Stop() {
    zdc_.reset();
    daemon_.reset();
  }

  // A drive folder encrypted in place: ".encrypted" initialised with the
  // password and holding `files` below ".data", the bare ".data" and
  // ".uploads" without permission bits, and nothing mounted.
  fs::path EncryptedDrive(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path d = root_ / name;
    for (const char* sub : {".encrypted", ".unencrypted", ".data", ".trashcan", ".uploads"}) {
      fs::create_directories(d / sub);
    }
    // The first mount of an empty folder initialises it, so this call both creates gocryptfs.conf
    // with the password and opens the view that the files are written through.
    zdc_->DriveEcryptfsMount(kPassword, (d / ".encrypted").string(), (d / ".unencrypted").string(),
                             {WithMountType(EcryptfsMountType::kPassphrase)});
    // Made inside the view, so they exist encrypted in ".encrypted" and can serve as the sources
    // of the binds when the drive is unlocked.
    for (const char* sub : {".data", ".trashcan", ".uploads"}) fs::create_directories(d / ".unencrypted" / sub);
    for (const auto& [rel, bytes] : files) Put(d / ".unencrypted/.data" / rel, bytes);
    zdc_->DriveEcryptfsUnmount((d / ".unencrypted").string());
    // Done after the unmount, on the bare folders underneath. A later unlock covers them with
    // mounts, and a lock must uncover them with these same modes.
    fs::permissions(d / ".data", fs::perms::none);
    fs::permissions(d / ".uploads", fs::perms::none);
    return d;
  }

  fs::path dir_, root_;
  Options opts_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
};

TEST_F(EncryptedFoldersTest, StoresCiphertextAndRefusesAWrongPassword) {
  // The test creates just the lower folder. GocryptfsMount opens the mount point as an existing
  // folder, so the request has to create it before getting there.
  fs::path lower = root_ / "folder/.encrypted", point = root_ / "folder/.unencrypted";
  fs::create_directories(lower);
  zdc_->DriveEcryptfsMount(kPassword, lower.string(), point.string(), {WithMountType(EcryptfsMountType::kHybrid)});
  ASSERT_TRUE(Mounted(point));
  EXPECT_TRUE(fs::exists(lower / "gocryptfs.conf"));
  Put(point / "secret-name.txt", std::string("begin ") + kMarker + " end");
  fs::create_directories(point / "secret-folder");
  Put(point / "secret-folder/inner.txt", kMarker);

  auto found = zdc_->DriveEcryptfsMountFind();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source, lower.string());
  // Records are keyed by the mount point's path relative to the root, without a leading slash,
  // while the client's listing gives absolute paths.
  EXPECT_EQ(found[0].target, point.string());
  // The mount type is kept with the record the control API shows.
  auto record = daemon_->State()["mounts"]["folder/.unencrypted"];
  EXPECT_EQ(record["type"], 3);
  EXPECT_EQ(record["fs"], "gocryptfs");

  zdc_->DriveEcryptfsUnmount(point.string());
  EXPECT_FALSE(Mounted(point));
  EXPECT_FALSE(fs::exists(point / "secret-name.txt"));
  ExpectCiphertextOnly(lower, "secret");

  // gocryptfs.conf exists by now, so initialisation is skipped and the mount itself rejects the
  // password: gocryptfs exits with 12, which becomes kForbidden and not a general failure.
  ExpectStatus([&] { zdc_->DriveEcryptfsMount("wrong password", lower.string(), point.string()); },
               client::Status::kForbidden);
  EXPECT_FALSE(Mounted(point));
  EXPECT_TRUE(zdc_->DriveEcryptfsMountFind().empty());

  zdc_->DriveEcryptfsMount(kPassword, lower.string(), point.string());
  EXPECT_EQ(Slurp(point / "secret-folder/inner.txt"), kMarker);

  // The request log keeps no password.
  for (const auto& req : daemon_->Requests()) {
    if (req.has_drive_ecryptfs_mount()) {
      EXPECT_EQ(req.drive_ecryptfs_mount().password(), "<erased>");
    }
  }
}

TEST_F(EncryptedFoldersTest, RefusesToInitialiseAFolderThatHoldsFiles) {
  fs::path lower = root_ / "plain", point = root_ / "view";
  fs::create_directories(lower);
  Put(lower / "kept.txt", "kept");
  // The folder has no gocryptfs.conf and is not empty, so GocryptfsMount throws before it runs the
  // program with -init. That is why the file is untouched and no configuration appears.
  ExpectStatus([&] { zdc_->DriveEcryptfsMount(kPassword, lower.string(), point.string()); },
               client::Status::kBadRequest);
  EXPECT_EQ(Slurp(lower / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(lower / "gocryptfs.conf"));
}

TEST_F(EncryptedFoldersTest, BusyUnmountIsAConflictAndKeepsTheMount) {
  fs::path lower = root_ / "busy/.encrypted", point = root_ / "busy/.unencrypted";
  fs::create_directories(lower);
  zdc_->DriveEcryptfsMount(kPassword, lower.string(), point.string());
  Put(point / "open.txt", "in use");
  {
    // An open file inside the view keeps the file system busy, so a plain unmount is refused. The
    // handle must be closed before the second unmount below can succeed.
    int fd = ::open((point / "open.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ExpectStatus([&] { zdc_->DriveEcryptfsUnmount(point.string()); }, client::Status::kConflict);
    ::close(fd);
  }
  EXPECT_TRUE(Mounted(point));
  EXPECT_EQ(Slurp(point / "open.txt"), "in use");
  zdc_->DriveEcryptfsUnmount(point.string());
  EXPECT_FALSE(Mounted(point));
}

TEST_F(EncryptedFoldersTest, UnlockShowsTheDriveAndLockLeavesTheBareFolders) {
  fs::path d = EncryptedDrive("drive", {{"report.txt", kMarker}});
  // Confirms the starting mode, so that the same check after the lock shows that the bare folder
  // came back unchanged.
  ASSERT_EQ(fs::status(d / ".data").permissions(), fs::perms::none);

  ExpectStatus([&] { zdc_->DriveEncryptionUnlock("wrong password", d.string()); }, client::Status::kForbidden);
  EXPECT_FALSE(Mounted(d / ".unencrypted"));
  EXPECT_FALSE(Mounted(d / ".data"));

  zdc_->DriveEncryptionUnlock(kPassword, d.string(), {WithMountType(EcryptfsMountType::kPassphrase)});
  EXPECT_EQ(Slurp(d / ".data/report.txt"), kMarker);
  // The same file seen by its other path: ".data" is a bind of the ".data" folder inside the view.
  EXPECT_EQ(Slurp(d / ".unencrypted/.data/report.txt"), kMarker);
  for (const char* sub : {".unencrypted", ".data", ".trashcan", ".uploads"}) EXPECT_TRUE(Mounted(d / sub)) << sub;
  // One gocryptfs mount and three binds, each with its own record. The count staying at 4 after
  // the second unlock shows that nothing was mounted twice.
  EXPECT_EQ(zdc_->DriveEcryptfsMountFind().size(), 4u);
  // A second unlock of an unlocked drive changes nothing.
  zdc_->DriveEncryptionUnlock(kPassword, d.string());
  EXPECT_EQ(zdc_->DriveEcryptfsMountFind().size(), 4u);

  // A file held open keeps the drive unlocked.
  {
    int fd = ::open((d / ".data/report.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ExpectStatus([&] { zdc_->DriveEncryptionLock(d.string()); }, client::Status::kConflict);
    ::close(fd);
  }
  // Just the busy mount is checked, because a refused lock promises no more than that what was not
  // unmounted stays mounted.
  EXPECT_TRUE(Mounted(d / ".data"));

  zdc_->DriveEncryptionLock(d.string());
  for (const char* sub : {".unencrypted", ".data", ".trashcan", ".uploads"}) EXPECT_FALSE(Mounted(d / sub)) << sub;
  EXPECT_TRUE(zdc_->DriveEcryptfsMountFind().empty());
  EXPECT_EQ(fs::status(d / ".data").permissions(), fs::perms::none);
  EXPECT_TRUE(fs::is_empty(d / ".unencrypted"));
  ExpectCiphertextOnly(d / ".encrypted", "report");
  // Locking a locked drive is no error.
  zdc_->DriveEncryptionLock(d.string());
}

TEST_F(EncryptedFoldersTest, UnlockRefusesAFolderNeverEncrypted) {
  fs::path d = root_ / "fresh";
  fs::create_directories(d / ".encrypted");
  fs::create_directories(d / ".data");
  // A direct mount request would initialise this empty ".encrypted" with whatever password came
  // along. Unlocking must refuse instead, or a mistaken call would silently turn a plain drive
  // into an encrypted one.
  ExpectStatus([&] { zdc_->DriveEncryptionUnlock(kPassword, d.string()); }, client::Status::kBadRequest);
  EXPECT_FALSE(fs::exists(d / ".encrypted/gocryptfs.conf"));
}

TEST_F(EncryptedFoldersTest, MountsOutliveARestartAndAResetRemovesThem) {
  fs::path d = EncryptedDrive("kept", {{"a.txt", "alpha"}});
  fs::path other = EncryptedDrive("gone", {{"b.txt", "beta"}});
  zdc_->DriveEncryptionUnlock(kPassword, d.string());
  zdc_->DriveEncryptionUnlock(kPassword, other.string());
  Stop();
  // The file systems run on without the daemon.
  EXPECT_EQ(Slurp(d / ".data/a.txt"), "alpha");
  // One drive's mounts go while the daemon is away.
  for (const char* sub : {".data", ".trashcan", ".uploads", ".unencrypted"}) {
    // Unmounted behind the daemon's back, which leaves four stale records for the next start to
    // find. Flags of 0 make a busy mount fail here rather than detach lazily.
    ASSERT_EQ(::umount2((other / sub).c_str(), 0), 0) << sub;
  }

  Start();
  auto found = zdc_->DriveEcryptfsMountFind();
  // Of the eight mounts recorded before the stop, the four of "kept" survive. The loop below
  // checks that each target starts with that drive's path.
  EXPECT_EQ(found.size(), 4u);
  for (const auto& m : found) EXPECT_EQ(m.target.rfind(d.string(), 0), 0u) << m.target;
  EXPECT_FALSE(daemon_->State()["mounts"].contains("gone/.unencrypted"));
  // The vanished drive unlocks again; the kept one locks as usual.
  zdc_->DriveEncryptionUnlock(kPassword, other.string());
  EXPECT_EQ(Slurp(other / ".data/b.txt"), "beta");

  // Must remove mounts of both origins: those of "kept", made by the previous daemon, and those of
  // "gone", made by this one.
  daemon_->Reset();
  for (const auto& drive : {d, other}) {
    for (const char* sub : {".unencrypted", ".data"}) EXPECT_FALSE(Mounted(drive / sub)) << drive / sub;
  }
}

// A lower folder in a read-only btrfs snapshot gives a read-only mount.
TEST_F(EncryptedFoldersTest, LowerFolderInAReadOnlySnapshotMountsReadOnly) {
  std::unique_ptr<LoopBtrfs> pool;
  try {
    pool = std::make_unique<LoopBtrfs>((dir_ / "pool.img").string(), (root_ / "pool").string(), 256 * 1024 * 1024);
  } catch (const vask::errors::Error& e) {
    // Only an unavailable loop device or btrfs skips the test; other errors are rethrown and fail
    // it.
    if (e.kind() != vask::errors::Kind::kUnavailable) throw;
    GTEST_SKIP() << "btrfs on a loop device is unavailable here: " << e.what();
  }
  Tree tree(root_.string());
  CreateSubvolume(tree, "pool/drive");
  fs::path lower = root_ / "pool/drive/.encrypted", point = root_ / "pool/drive/.unencrypted";
  fs::create_directories(lower);
  zdc_->DriveEcryptfsMount(kPassword, lower.string(), point.string());
  Put(point / "file.txt", kMarker);
  zdc_->DriveEcryptfsUnmount(point.string());
  // Taken while the view is unmounted, so the snapshot holds the finished ciphertext together with
  // its gocryptfs.conf.
  SnapshotSubvolume(tree, "pool/drive", "pool/snaps/one", /*writable=*/false);

  // Lies outside the snapshot, where a new mount point can still be created.
  fs::path snap_point = root_ / "pool/view";
  // The request does not ask for a read-only mount; the daemon has to find that out from the lower
  // folder itself.
  zdc_->DriveEcryptfsMount(kPassword, (root_ / "pool/snaps/one/.encrypted").string(), snap_point.string(),
                           {WithMountType(EcryptfsMountType::kHybrid)});
  EXPECT_EQ(Slurp(snap_point / "file.txt"), kMarker);
  int fd = ::open((snap_point / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(daemon_->State()["mounts"]["pool/view"]["readonly"], true);
  // Needed here and not just in TearDown: `pool` is destroyed when the test body ends, before
  // TearDown runs, and a gocryptfs mount still using the snapshot would keep the pool busy.
  daemon_->Reset();
}

// The control calls: a drive laid out as before mode lists, unlocked HYBRID,
// and one file's ciphertext damaged so that reads through the mount fail.
TEST_F(EncryptedFoldersTest, AHybridDriveAndADamagedFile) {
  fs::path d = root_ / "pool/Team";
  // Neither the drive folder nor "sub" exists yet; the call creates both, unlike EncryptedDrive,
  // whose files need existing parents.
  daemon_->LayOutHybridDrive(d.string(), kPassword, {{"a.txt", kMarker}, {"sub/b.txt", "beta"}});
  EXPECT_EQ(Slurp(d / ".data/a.txt"), kMarker);
  EXPECT_EQ(Slurp(d / ".data/sub/b.txt"), "beta");
  EXPECT_EQ(daemon_->State()["mounts"]["pool/Team/.unencrypted"]["type"], 3);
  EXPECT_EQ(daemon_->State()["mounts"]["pool/Team/.data"]["type"], 3);
  ExpectCiphertextOnly(d / ".encrypted", "a.txt");
  EXPECT_THROW(daemon_->LayOutHybridDrive(d.string(), kPassword, {}), vask::errors::Error);  // encrypted already
  // A file path that would climb out of ".data" is refused.
  EXPECT_THROW(daemon_->LayOutHybridDrive((root_ / "pool/Up").string(), kPassword, {{"../x", "x"}}), vask::errors::Error);

  // Named through the ".data" bind and not the view, so the lookup must follow the bind back to
  // the gocryptfs mount to find the ciphertext.
  daemon_->DamageEncryptedFile((d / ".data/a.txt").string());
  int fd = ::open((d / ".data/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);  // it still opens and lists
  char buf[16];
  // gocryptfs authenticates each block against the file's header, so the damage surfaces on the
  // first read, as EIO, and not on open.
  EXPECT_LT(::read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  EXPECT_EQ(Slurp(d / ".data/sub/b.txt"), "beta");  // the others read as before
  // This path lies under no recorded gocryptfs mount, so there is no ciphertext to damage.
  EXPECT_THROW(daemon_->DamageEncryptedFile((root_ / "pool/plain.txt").string()), vask::errors::Error);

  // Locked and unlocked again with the password, the damage stays.
  zdc_->DriveEncryptionLock(d.string());
  zdc_->DriveEncryptionUnlock(kPassword, d.string(), {WithMountType(EcryptfsMountType::kPassphrase)});
  EXPECT_EQ(Slurp(d / ".data/sub/b.txt"), "beta");
  daemon_->Reset();
}

}  // namespace
}  // namespace sundrel::platform::zdcd
