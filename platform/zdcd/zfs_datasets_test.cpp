// The daemon stand-in's datasets of a ZFS console: real gocryptfs mounts for
// encrypted datasets and read-only mounts for "readonly", inside the test's
// own mount namespace, reached through the real client.

#include "platform/zdcd/zfs_datasets.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/zdcd/daemon.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse";
constexpr const char* kMarker = "marker-text-2b9d";

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The errno of writing a new file, 0 when it could be written.
int WriteError(const fs::path& path) {
  // The probe file is removed again after a success, so the same path can be probed before and
  // after a flag change.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

// Only StatusError is turned into a status; another exception passes through and fails the test.
client::Status StatusOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const client::StatusError& e) {
    return e.status();
  }
  return client::Status::kOk;
}

class ZFSDatasetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, yet gtest still runs TearDown, which therefore checks daemon_
    // and dir_ before using them.
    if (::geteuid() != 0) GTEST_SKIP() << "datasets need root for their mounts";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is unavailable here";
    char tmpl[] = "/tmp/zdcd-datasets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "root");
    // Binding the folder on itself makes it a mount of its own, which the next call needs in order
    // to change its propagation.
    ASSERT_EQ(::mount((dir_ / "root").c_str(), (dir_ / "root").c_str(), nullptr, MS_BIND, nullptr), 0);
    // The kernel refuses to move a mount whose parent mount is shared, and a rename moves one.
    // Private propagation also keeps the test's mounts from spreading to other namespaces.
    ASSERT_EQ(::mount(nullptr, (dir_ / "root").c_str(), nullptr, MS_PRIVATE | MS_REC, nullptr), 0);
    root_ = dir_ / "root";
    srv_ = root_ / "v/p1/.srv/.sundrel";
    fs::create_directories(srv_ / "homes");
    Options o;
    o.socket_path = (dir_ / "d.sock").string();
    o.root = root_.string();
    o.gocryptfs = true;
    o.zfs_datasets = true;
    daemon_ = std::make_unique<Daemon>(o);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(o.socket_path);
  }
  void TearDown() override {
    if (daemon_) daemon_->Reset();
    zdc_.reset();
    daemon_.reset();
    if (!dir_.empty()) {
      ::umount2(root_.c_str(), MNT_DETACH);
      // The lazy unmount above has taken the root and what is mounted beneath it out of the way,
      // so the removal does not walk into a live dataset. The error code form keeps a failed
      // cleanup from throwing.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  client::Prop Prop(const fs::path& p) { return *zdc_->DrivePropGet(p.string()); }
  // Only the readonly field is filled in; the other properties stay unset in the request.
  void SetReadonly(const fs::path& p, bool on) {
    client::Prop prop;
    prop.readonly = on;
    zdc_->DrivePropSet(p.string(), prop);
  }

  fs::path dir_, root_, srv_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
};

TEST_F(ZFSDatasetsTest, APlainDatasetIsReadOnlyByItsMountAndKeepsThatThroughARename) {
  fs::path d = srv_ / "Team";
  // The owner names are meant to be unknown on this machine, which leaves the dataset's root with
  // a fallback owner other than 0, as the last check shows.
  zdc_->DriveCreate(d.string(), "nobody-here", "nobody-here");
  EXPECT_EQ(Prop(d).encryption, client::PropEncryption::kOff);
  // The temporary stream closes at the end of the statement. That matters because the kernel
  // refuses to make a mount read-only while a file on it is open for writing.
  std::ofstream(d / ".data/a.txt") << kMarker;
  SetReadonly(d, true);
  // The test runs as root, whom permission bits do not stop, so EROFS shows that the mount itself
  // refuses the write.
  EXPECT_EQ(WriteError(d / ".data/b.txt"), EROFS);
  zdc_->DriveRename(d.string(), (srv_ / "Moved").string());
  EXPECT_EQ(Slurp(srv_ / "Moved/.data/a.txt"), kMarker);
  EXPECT_EQ(WriteError(srv_ / "Moved/.data/b.txt"), EROFS);
  EXPECT_FALSE(fs::exists(d));
  SetReadonly(srv_ / "Moved", false);
  EXPECT_EQ(WriteError(srv_ / "Moved/.data/b.txt"), 0);
  struct stat st {};
  ASSERT_EQ(::stat((srv_ / "Moved").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);  // only a locked dataset shows 0:0
}

// A restore onto a plain dataset held read-only by its mount: the live
// dataset goes (deferred or at once) and the snapshot's content takes its
// place, read-only again when the restore asks for it.
TEST_F(ZFSDatasetsTest, ASnapshotIsRestoredOntoADatasetHeldReadOnly) {
  struct Case {
    bool deferred;
    bool read_only_after;
  };
  // Two passes cover both values of both options. They use the same dataset path, so each pass has
  // to clear away what it made.
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "deferred " << c.deferred << ", read-only after " << c.read_only_after);
    fs::path d = srv_ / "Team";
    zdc_->DriveCreate(d.string(), "nobody-here", "nobody-here");
    std::ofstream(d / ".data/a.txt") << kMarker;
    fs::path snap = srv_ / ".snapshot/Team/66666666-6666-4666-8666-666666666666";
    zdc_->DriveSnapshotTake(d.string(), snap.filename().string(), {client::WithCustomDestination(snap.string())});
    // Written after the snapshot, this file tells the two states apart: it must be missing from
    // the restored dataset and present in the replaced one.
    std::ofstream(d / ".data/later.txt") << "later";
    SetReadonly(d, true);
    ASSERT_EQ(WriteError(d / ".data/b.txt"), EROFS);

    client::OptionList opts;
    if (c.deferred) opts.push_back(client::WithDeferredDeletion());
    if (c.read_only_after) opts.push_back(client::WithReadOnlyPerm());
    // Caught only to print the server's detail text; FAIL then leaves the test.
    try {
      zdc_->DriveSnapshotRestore(snap.string(), d.string(), opts);
    } catch (const client::StatusError& e) {
      FAIL() << e.detail();
    }
    EXPECT_EQ(Slurp(d / ".data/a.txt"), kMarker);
    EXPECT_FALSE(fs::exists(d / ".data/later.txt"));
    EXPECT_EQ(WriteError(d / ".data/b.txt"), c.read_only_after ? EROFS : 0);
    // A property that is not set counts as off.
    EXPECT_EQ(Prop(d).readonly.value_or(false), c.read_only_after);
    EXPECT_TRUE(fs::exists(snap / ".data/a.txt")) << "the snapshot stays";
    if (c.deferred) {
      // The replaced dataset waits, unbound, for its deletion.
      ASSERT_TRUE(fs::is_directory(srv_ / ".deleted"));
      for (const auto& e : fs::directory_iterator(srv_ / ".deleted")) {
        EXPECT_FALSE(IsMountPoint(Tree(root_.string()), Tree(root_.string()).Rel(e.path().string()))) << e.path();
        // Finding the later file here proves that the waiting folder is the replaced dataset and
        // not a copy of the snapshot.
        EXPECT_EQ(Slurp(e.path() / ".data/later.txt"), "later");
      }
    }
    EXPECT_EQ(StatusOf([&] { zdc_->DriveSnapshotDelete(snap.string()); }), client::Status::kOk);
    // After the second pass the dataset is still read-only, so the flag is cleared before the
    // deletion.
    SetReadonly(d, false);
    EXPECT_EQ(StatusOf([&] { zdc_->DriveDelete(d.string()); }), client::Status::kOk);
    fs::remove_all(srv_ / ".deleted");
  }
}

TEST_F(ZFSDatasetsTest, AnEncryptedDatasetLocksByUnmountingAndMovesWithItsMount) {
  fs::path d = srv_ / "Team";
  client::Prop prop;
  prop.encryption = client::PropEncryption::kAes128Ccm;
  zdc_->DriveCreate(d.string(), "sundrel", "sundrel",
                    {client::WithEncryptionPassword(kPassword), client::WithProperties(prop)});
  EXPECT_EQ(Prop(d).encryption, client::PropEncryption::kAes128Ccm);
  std::ofstream(d / ".data/marker-file.txt") << kMarker;
  // The lower folder holds what is really stored, so neither the plain file name nor the plain
  // content may turn up in it.
  for (const auto& e : fs::recursive_directory_iterator(srv_ / kDatasetAreaDir)) {
    EXPECT_EQ(e.path().filename().string().find("marker"), std::string::npos) << e.path();
    if (e.is_regular_file()) EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
  }

  // The rename happens while the dataset is unlocked, so the mount has to move along for the
  // marker to be readable at the new path.
  zdc_->DriveRename(d.string(), (srv_ / "Moved").string());
  d = srv_ / "Moved";
  EXPECT_EQ(Slurp(d / ".data/marker-file.txt"), kMarker);

  zdc_->DriveEncryptionLock(d.string());
  struct stat st {};
  // With the mount gone, stat sees the bare mount point, whose 0:0 owner marks a locked dataset.
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_EQ(StatusOf([&] { zdc_->DriveEncryptionUnlock("wrong", d.string()); }), client::Status::kForbidden);
  // A refused password must leave nothing mounted, so the folder is as empty as before.
  EXPECT_TRUE(fs::is_empty(d));
  // The flag set while locked holds once it is mounted again.
  SetReadonly(d, true);
  zdc_->DriveEncryptionUnlock(kPassword, d.string());
  EXPECT_EQ(Slurp(d / ".data/marker-file.txt"), kMarker);
  EXPECT_EQ(WriteError(d / ".data/new.txt"), EROFS);
  SetReadonly(d, false);
  EXPECT_EQ(WriteError(d / ".data/new.txt"), 0);

  // A snapshot is a read-only copy of the ciphertext, mounted with its
  // dataset.
  std::ofstream(d / ".data/kept.txt") << kMarker;
  fs::path snap = srv_ / ".snapshot/Moved/55555555-5555-4555-8555-555555555555";
  zdc_->DriveSnapshotTake(d.string(), snap.filename().string(), {client::WithCustomDestination(snap.string())});
  EXPECT_EQ(Slurp(snap / ".data/kept.txt"), kMarker);
  EXPECT_EQ(WriteError(snap / ".data/new.txt"), EROFS);
  zdc_->DriveEncryptionLock(d.string());
  // Locking the dataset takes its snapshot's mount away too, and the single unlock below brings
  // both back.
  EXPECT_TRUE(fs::is_empty(snap));
  zdc_->DriveEncryptionUnlock(kPassword, d.string());
  EXPECT_EQ(Slurp(snap / ".data/kept.txt"), kMarker);
  // The same search again, now that the area also holds the snapshot's ciphertext.
  for (const auto& e : fs::recursive_directory_iterator(srv_ / kDatasetAreaDir)) {
    if (e.is_regular_file()) EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
  }
  zdc_->DriveSnapshotDelete(snap.string(), {client::WithDeferredDeletion()});
  EXPECT_FALSE(fs::exists(snap));

  // A deletion takes the mount and the ciphertext.
  zdc_->DriveDelete(d.string(), {client::WithDeferredDeletion()});
  EXPECT_FALSE(fs::exists(d));
  // An empty area shows that the ciphertext of the dataset and of its snapshot is gone, although
  // both deletions were asked for as deferred.
  EXPECT_TRUE(fs::is_empty(srv_ / kDatasetAreaDir));
}

}  // namespace
}  // namespace sundrel::platform::zdcd
