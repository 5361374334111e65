#include "internal/encryption/system/encryptor.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/system/test_daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;
using S = model::EncryptionStatus;
using vask::logger::testing::LogCapture;

class EncryptorTest : public ::testing::Test {
 protected:
  std::shared_ptr<Encryptor> Engine(const std::string& type) { return New(vol_.Paths(), log_.Logger(), zdc_.get(), nullptr, ".encryption_snapshot", type); }

  testing::TestVolume vol_;
  std::string srv_ = vol_.Pool("p1");
  LogCapture log_;
  testing::TestDaemon zd_{vol_.Dir().string()};
  platform::zdcd::Daemon* daemon_ = &zd_.Daemon();
  std::shared_ptr<client::Client> zdc_ = zd_.Client();
};

TEST_F(EncryptorTest, NewPicksTheEngineByType) {
  EXPECT_NE(Engine("Btrfs"), nullptr);
  EXPECT_NE(Engine("ZFS"), nullptr);
  EXPECT_EQ(Engine("ext4"), nullptr);
  EXPECT_EQ(Engine(""), nullptr);
}

// The share folder the engine is given is listed like a service folder:
// its dot entries are no drives.
TEST_F(EncryptorTest, TheGivenShareFolderIsListedLikeAServiceFolder) {
  fs::create_directories(srv_ + "/homes/user1");
  fs::create_directories(srv_ + "/homes/.hidden");
  auto paths = [&](const std::string& share_dir) {
    std::vector<std::string> out;
    auto e = New(vol_.Paths(), log_.Logger(), zdc_.get(), nullptr, ".encryption_snapshot", "Btrfs", share_dir);
    for (const auto& x : e->GetStoragePoolEncryptions("p1")) out.push_back(x.drive_path);
    return out;
  };
  EXPECT_EQ(paths(srv_ + "/homes"), std::vector<std::string>{srv_ + "/homes/user1"});
  EXPECT_EQ(paths(""), (std::vector<std::string>{srv_ + "/homes/.hidden", srv_ + "/homes/user1"}));
}

TEST_F(EncryptorTest, BtrfsPhasesFromHandMadeDrives) {
  auto e = Engine("Btrfs");
  struct Case {
    const char* drive;
    const char* layout;  // "encrypted", a snapshot name, "locked", "plain", "unreadable"
    S want;
  };
  const std::vector<Case> cases = {
      {"Plain", "plain", S::kUnencrypted},          {"Sealed", "encrypted", S::kEncrypted},
      {"Going", "encrypting-500", S::kEncrypting},  {"Back", "decrypting-600", S::kDecrypting},
      {"Queued", "locked", S::kEncrypting},         {"Odd", "unreadable", S::kUnknown},
  };
  for (const Case& c : cases) {
    std::string d = testing::TestVolume::Drive(srv_ + "/" + c.drive);
    std::string layout = c.layout;
    if (layout == "encrypted") fs::create_directories(d + "/.encrypted");
    if (layout.find('-') != std::string::npos) {
      fs::create_directories(d + "/.encrypted");
      fs::create_directories(srv_ + "/.encryption_snapshot/" + c.drive + "/" + layout);
    }
    if (layout == "locked") ::chmod((d + "/.trashcan").c_str(), 0);
    if (layout == "unreadable") {
      // The snapshot folder is a file: the listing fails.
      testing::TestVolume::Write(srv_ + "/.encryption_snapshot/" + c.drive, 1);
    }
  }
  std::vector<Encryption> got = e->GetStoragePoolEncryptions("p1");
  ASSERT_EQ(got.size(), cases.size());
  for (const Case& c : cases) {
    auto it = std::find_if(got.begin(), got.end(), [&](const Encryption& x) { return x.drive_path == srv_ + "/" + c.drive; });
    ASSERT_NE(it, got.end()) << c.drive;
    EXPECT_EQ(it->status, c.want) << c.drive;
  }
  EXPECT_EQ(e->GetEncryptions().size(), cases.size());
  EXPECT_EQ(e->GetStoragePoolEncryptedDrivePaths({"p1"}), std::vector<std::string>{srv_ + "/Sealed"});
  EXPECT_TRUE(e->GetStoragePoolEncryptedDrivePaths({}).empty());
  EXPECT_EQ(e->GetEncryptedStoragePoolIDs(), std::vector<std::string>{"p1"});
  EXPECT_EQ(e->GetEncryptionPhase(srv_ + "/Queued"), Phase::kPreparing);

  // The drives in the middle of a run are put back from their snapshots;
  // the others are untouched.
  DriveStatuses rec = e->Recover("p1");
  EXPECT_EQ(rec[srv_ + "/Going"], S::kUnencrypted);
  EXPECT_EQ(rec[srv_ + "/Back"], S::kEncrypted);
  EXPECT_EQ(rec[srv_ + "/Sealed"], S::kEncrypted);
  EXPECT_EQ(rec[srv_ + "/Odd"], S::kUnknown);
  EXPECT_TRUE(log_.Contains("drive " + srv_ + "/Going recovered to status unencrypted"));
  EXPECT_FALSE(fs::exists(srv_ + "/.encryption_snapshot/Going/encrypting-500"));
  EXPECT_TRUE(log_.Contains("unknow encryption phase: " + srv_ + "/Odd"));
  EXPECT_FALSE(log_.Contains("drive " + srv_ + "/Sealed need to be recovered"));
  EXPECT_THROW(e->Recover("p9"), vask::errors::Error);
}

TEST_F(EncryptorTest, PoolWithOnlyAnEncryptingDriveIsNotEncrypted) {
  auto e = Engine("Btrfs");
  std::string d = testing::TestVolume::Drive(srv_ + "/Going");
  fs::create_directories(d + "/.encrypted");
  fs::create_directories(srv_ + "/.encryption_snapshot/Going/encrypting-500");
  EXPECT_TRUE(e->GetEncryptedStoragePoolIDs().empty());
}

TEST_F(EncryptorTest, ZFSPhasesFromDatasetsAndProperties) {
  auto e = Engine("ZFS");
  std::string d = srv_ + "/homes/user1";
  zdc_->DriveCreate(d, "root", "root");
  EXPECT_EQ(e->GetEncryptionPhase(d), Phase::kDecrypted);
  client::Prop p;
  p.readonly = true;
  zdc_->DrivePropSet(d, p);
  EXPECT_EQ(e->GetEncryptionPhase(d), Phase::kPreparing);
  p.encryption = client::PropEncryption::kOn;
  zdc_->DrivePropSet(d, p);
  EXPECT_EQ(e->GetEncryptionPhase(d), Phase::kDecryptPreparing);
  p.readonly = false;
  zdc_->DrivePropSet(d, p);
  EXPECT_EQ(e->GetEncryptionPhase(d), Phase::kEncrypted);

  std::string root = srv_ + "/.encryption_drive/homes/user1";
  fs::create_directories(root + "/decrypting-20");
  EXPECT_EQ(e->GetEncryptionPhase(d), Phase::kDecrypting);
  fs::remove_all(root);
  // A temp drive owned by 0:0 must be a dataset the daemon knows.
  fs::create_directories(root + "/encrypting-30_temp");
  platform::zdcd::Fault not_a_dataset;
  not_a_dataset.status = platform::zdcd::pb::STATUS_NOT_FOUND;
  not_a_dataset.times = 1;  // the first property read is that of the temp drive
  daemon_->SetFault(platform::zdcd::pb::OP_DRIVE_PROP_GET, not_a_dataset);
  EXPECT_EQ(e->GetEncryptionPhase(d), Phase::kUnknown);
  EXPECT_TRUE(log_.Contains("failed to check temp dataset " + root + "/encrypting-30_temp"));
  EXPECT_EQ(e->GetEncryptionPhase(d), Phase::kEncrypting);
  EXPECT_EQ(e->GetEncryptionPhase("/not/a/drive"), Phase::kUnknown);
}

TEST_F(EncryptorTest, ClearCachesAndRecycleMigration) {
  auto e = std::dynamic_pointer_cast<BaseEncryptor>(Engine("Btrfs"));
  ASSERT_NE(e, nullptr);
  std::string d = testing::TestVolume::Drive(srv_ + "/Projects");
  testing::TestVolume::Write(srv_ + "/.thumbnails/Projects/.data/a.thumb.jpg", 3);
  testing::TestVolume::Write(srv_ + "/.thumbnails/.snapshot/Projects/id/.data/b.thumb.jpg", 3);
  testing::TestVolume::Write(srv_ + "/.thumbnails/Other/keep", 3);
  fs::create_directory_symlink(d, srv_ + "/.thumbnails/Projects/.data/link");
  e->ClearThumbnails(d);
  EXPECT_FALSE(fs::exists(srv_ + "/.thumbnails/Projects"));
  EXPECT_FALSE(fs::exists(srv_ + "/.thumbnails/.snapshot/Projects"));
  EXPECT_TRUE(fs::exists(srv_ + "/.thumbnails/Other/keep"));
  EXPECT_TRUE(fs::exists(d + "/.data"));  // the link was removed, not followed
  e->ClearStreaming(d);                     // nothing there

  e->MigrateRecyclePerms(d);  // no manager: nothing
  struct Recorder final : RecycleMigrator {
    void MigrateByPath(const std::string& p, const std::string& trigger) override {
      calls.push_back(p + " " + trigger);
      throw vask::errors::Internal("busy");
    }
    std::vector<std::string> calls;
  };
  auto rec = std::make_shared<Recorder>();
  e->SetRecycleMgr(rec);
  e->MigrateRecyclePerms(d);
  EXPECT_EQ(rec->calls, std::vector<std::string>{d + " UnlockDrive"});
  EXPECT_TRUE(log_.Contains("samba recycle migrate after unlock (" + d + "): busy"));
}

TEST(CopyErrorTest, CarriesOutputAndCause) {
  CopyError err("/a", "/b", "No space left on device", vask::errors::Internal("exit status 1"));
  EXPECT_STREQ(err.what(), "copy /a to /b: No space left on device, err: exit status 1");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_STREQ(err.cause()->what(), "exit status 1");
  const std::exception& as_exception = err;
  ASSERT_NE(FindCopyError(as_exception), nullptr);
  EXPECT_EQ(FindCopyError(as_exception)->output(), "No space left on device");
}

}  // namespace
}  // namespace sundrel::encryption::system
