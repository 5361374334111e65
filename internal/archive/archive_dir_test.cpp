// The encrypted archive directory through the daemon stand-in: the lower
// folder really is what the archive directory shows, so retention, which
// measures and removes below the lower folder, sees the archives.

#include <sys/mount.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/archive/errors.h"
#include "internal/archive/manager.h"
#include "internal/archive/test_util.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::archive {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

class ArchiveDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/archive-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The tests compare paths as plain text with the real paths the manager reports, so links in
    // the temporary path are resolved first.
    root_ = fs::canonical(tmpl).string();
    platform::zdcd::Options o;
    o.socket_path = root_ + "/zdcd.sock";
    o.root = root_;
    o.ecryptfs_binds = true;
    daemon_ = std::make_unique<platform::zdcd::Daemon>(o);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(o.socket_path);
    // The lambda reads fs_type_ at call time, so a test can still switch to ZFS after SetUp has
    // built the encryptor.
    encryptor_ = NewDaemonDirEncryptor(*zdc_, [this] { return fs_type_; });
    dir_ = root_ + "/srv/archives";
    enc_ = root_ + "/srv/.archives-encrypted";
    WriteFile(root_ + "/drive/docs/a.txt", "alpha");
  }
  void TearDown() override {
    // The manager was given a raw pointer to the client, so it goes before the client, and the
    // client goes before the daemon it talks to. The mount is detached before the root is removed.
    manager_.reset();
    ::umount2(dir_.c_str(), MNT_DETACH);
    zdc_.reset();
    daemon_.reset();
    std::error_code ec;
    // With the error_code overload a leftover that can't be removed doesn't throw out of TearDown.
    fs::remove_all(root_, ec);
  }

  // Kept apart from SetUp so that a test can first set fs_type_ or create folders the manager
  // should find.
  void Make() {
    ManagerOptions o;
    o.file_system_type = [this] { return fs_type_; };
    o.service_paths = &paths_;
    o.pool_of_path = [](const std::string&) { return std::string("pool-1"); };
    o.legacy_service_path = root_ + "/srv";
    manager_ = Manager::New(log_.Logger(), vask::config::Section("archive", {{"dir", dir_}, {"encryptedDir", enc_}}),
                            encryptor_, zdc_.get(), o);
  }

  // Archives /docs of the drive as docs.zip and blocks until the completion callback has run, so
  // callers may look at the finished file straight away.
  ArchivePath Create(const std::string& creator) {
    std::promise<std::string> done;
    CreateArchiveParam p;
    p.write = {NewZipWriter(), NewBeneathFileSystem(root_ + "/drive"), "docs.zip", "/", {"/docs"}, {}};
    p.creator = creator;
    // The callback turns a null error into an empty text, which is what the wait below expects. It
    // captures the promise by reference, which holds because Create does not return before the
    // future is ready.
    p.on_complete = [&](auto&, auto&, const std::exception* err) { done.set_value(err ? err->what() : ""); };
    auto path = manager_->CreateArchive(p);
    EXPECT_EQ(done.get_future().get(), "");
    return path;
  }

  std::string root_, dir_, enc_;
  std::string fs_type_ = "Btrfs";
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<SystemDirEncryptor> encryptor_;
  const zdpath::ServicePaths paths_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(ArchiveDirTest, ArchivesLandInTheEncryptedFolderAndRetentionSeesThem) {
  Make();
  manager_->CreateArchiveDir();
  // The captured log is printed on failure, since the manager's log lines are the best hint why
  // the directory did not come up.
  ASSERT_EQ(manager_->EncryptedDirRealPath(), enc_) << ::testing::PrintToString(log_.Lines());
  auto mounts = zdc_->DriveEcryptfsMountFind();
  // Asserted, not just expected: the lines below index the first mount.
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].source, enc_);
  EXPECT_EQ(mounts[0].target, dir_);

  auto path = Create("user-1");
  // Looking in the lower folder shows that the mount really covers dir_. Had the mount been
  // missing, the archive would lie in dir_ alone and this check would fail.
  EXPECT_TRUE(fs::exists(enc_ + "/" + path.id + "/docs.zip"));
  // This read goes through the mount point, so it gets the decrypted bytes and can unpack them as
  // a zip.
  auto files = testing::FilesOf(testing::ReadArchive(ReadFile(path.ArchiveFullPath())));
  EXPECT_EQ(files["docs/a.txt"], "alpha");

  auto list = manager_->CollectRetentionList({"pool-1"});
  ASSERT_EQ(list["pool-1"][kItemKept].size(), 1u);
  EXPECT_EQ(list["pool-1"][kItemKept][0].name, path.id);
  // The content "alpha" is 5 bytes long, so a stored zip holding it must measure more than that.
  EXPECT_GT(list["pool-1"][kItemKept][0].size, 5);

  // A hook while the directory stands changes nothing.
  manager_->OnStoragePoolReady()();
  // The hook call returns a function and the second pair of parentheses runs it. The archive made
  // before must still be ready afterwards, which it would not be had the directory been made anew.
  EXPECT_TRUE(manager_->CheckArchiveReadiness(path, "user-1").ready);
}

TEST_F(ArchiveDirTest, DirectoryGoneIsMadeAnewWithANewPasswordAndTheOldArchivesGo) {
  Make();
  manager_->CreateArchiveDir();
  auto old = Create("user-1");
  // The pool went away with the encrypted folder.
  fs::remove_all(enc_);
  manager_->OnStoragePoolNotReady()();
  // The hook itself rebuilds the directory; the test does not call CreateArchiveDir again.
  EXPECT_EQ(manager_->EncryptedDirRealPath(), enc_) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Contains("is unavailable, re-create"));
  // One mount, not two: the stale one must be gone and not lie under the new one.
  EXPECT_EQ(zdc_->DriveEcryptfsMountFind().size(), 1u);
  try {
    // Must throw: the archive's files went with the encrypted folder, and its id must not appear
    // ready in the new one.
    manager_->CheckArchiveReadiness(old, "user-1");
    ADD_FAILURE() << "old archive still there";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrArchiveUnavailable);
  }
  // A new archive proves that the rebuilt directory can be written to, not merely that it is
  // mounted.
  auto fresh = Create("user-1");
  EXPECT_TRUE(fs::exists(enc_ + "/" + fresh.id + "/docs.zip"));
}

TEST_F(ArchiveDirTest, AWrongPasswordForTheSameFolderFailsAndUnmountErrorsAreWrapped) {
  fs::create_directories(enc_);
  fs::create_directories(dir_);
  encryptor_->EnsureEncryptedSystemDir("first-password", enc_, dir_);
  // Unmounted first, so that the next call is a real second mount attempt with another password.
  encryptor_->LockEncryptedSystemDir(dir_);
  EXPECT_THROW(encryptor_->EnsureEncryptedSystemDir("other-password", enc_, dir_), std::exception);
  try {
    // Nothing is mounted here any more, so the daemon's refusal comes back through the encryptor,
    // which puts its own prefix before it.
    encryptor_->LockEncryptedSystemDir(dir_);
    ADD_FAILURE() << "unmounted twice";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("ecryptfs umount: "));
  }
}

TEST_F(ArchiveDirTest, DatasetVariantMakesAnEncryptedDriveBelowTheServicePath) {
  // Set before Make and CreateArchiveDir, so the manager already sees ZFS when it chooses how to
  // encrypt.
  fs_type_ = "ZFS";
  fs::create_directories(root_ + "/srv");
  Make();
  manager_->CreateArchiveDir();
  // On ZFS the real path is a folder below the service path, not the configured enc_ that the
  // eCryptfs variant uses.
  EXPECT_EQ(manager_->EncryptedDirRealPath(), root_ + "/srv/.archives") << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(fs::is_directory(root_ + "/srv/.archives"));
  EXPECT_TRUE(log_.Contains("with encryption successfully"));
  try {
    // The eCryptfs route must refuse ZFS by itself, whatever the manager chooses.
    encryptor_->EnsureEncryptedSystemDir("pw", enc_, dir_);
    ADD_FAILURE() << "mounted on ZFS";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnsupported);
  }
}

}  // namespace
}  // namespace sundrel::archive
