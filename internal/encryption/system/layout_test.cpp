/*
 * Checks the path layouts of both engines, the time parsing in snapshot names and the readings
 * taken from disk. The fixture supplies a volume with one pool, and expected paths are spelled out
 * from that pool's service folder. The path tests compare strings, while the disk tests create
 * folders step by step and query the same object again, so the order of their statements matters.
 * A table of names runs through both engines' time parsers to hold them to the same answers.
 */
#include "internal/encryption/system/layout.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/system/zfs_layout.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;
// Stands as the last segment of the drive snapshot paths and is expected again as the last segment
// of their cache folders.
constexpr const char* kSnapID = "0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e5f";

// srv_ is initialized from vol_, so vol_ must stay declared first.
class LayoutTest : public ::testing::Test {
 protected:
  testing::TestVolume vol_;
  std::string srv_ = vol_.Pool("p1");
};

// Follows one live drive before and after it gets a snapshot name, then a drive snapshot, whose
// cache folders must land in the original drive.
TEST_F(LayoutTest, DriveAndSnapshotFolders) {
  EncryptionPath drive(vol_.Paths(), srv_ + "/homes/user1");
  EXPECT_EQ(drive.FilePath(), "/homes/user1");
  EXPECT_FALSE(drive.IsSnapshot());
  EXPECT_EQ(drive.SnapshotDirPath(), srv_ + "/.encryption_snapshot/homes/user1");
  EXPECT_EQ(drive.SnapshotPath(), drive.SnapshotDirPath());  // no name yet
  drive.SetSnapshotName("encrypting-500");
  EXPECT_EQ(drive.SnapshotPath(), srv_ + "/.encryption_snapshot/homes/user1/encrypting-500");
  EXPECT_EQ(drive.SnapshotEncryptedPath(), drive.SnapshotPath() + "/.encrypted");
  // The size is asserted, not just expected, because the next lines index into the list.
  ASSERT_EQ(drive.EncryptedDirs().size(), 3u);
  EXPECT_EQ(drive.EncryptedDirs()[2].FullPath(), srv_ + "/homes/user1/.encrypted/.uploads");
  EXPECT_EQ(drive.EncryptedDirs()[2].file_mode, 0700u);
  EXPECT_EQ(drive.UnencryptedDirs()[1].full_path, srv_ + "/homes/user1/.unencrypted/.trashcan");
  EXPECT_EQ(drive.EncryptionSnapshotDirs()[0].full_path, drive.SnapshotPath() + "/.data");
  EXPECT_EQ(drive.UnencryptedThumbnailDir(), srv_ + "/homes/user1/.unencrypted/.thumbnails/.main");
  EXPECT_EQ(drive.UnencryptedStreamingDir(), srv_ + "/homes/user1/.unencrypted/.streaming/.main");

  // The same constructor takes a snapshot path; only the leading .snapshot segment changes the
  // outcome.
  EncryptionPath snap(vol_.Paths(), srv_ + "/.snapshot/Projects/" + kSnapID);
  EXPECT_TRUE(snap.IsSnapshot());
  // A live drive yields three encrypted folders, a drive snapshot just .data.
  ASSERT_EQ(snap.EncryptedDirs().size(), 1u);
  EXPECT_EQ(snap.EncryptedDirs()[0].sub_dir, ".data");
  EXPECT_EQ(snap.UnencryptedThumbnailDir(), srv_ + "/Projects/.unencrypted/.thumbnails/.snapshot/" + kSnapID);
  EXPECT_EQ(snap.UnencryptedStreamingDir(), srv_ + "/Projects/.unencrypted/.streaming/.snapshot/" + kSnapID);

  // A path outside the volume's service folders must fail in the constructor, before a path can be
  // built from it.
  EXPECT_THROW(EncryptionPath(vol_.Paths(), "relative/path"), vask::errors::Error);
}

// The folders come from the service paths the layout is handed (the
// fixture's volume refuses that path).
TEST_F(LayoutTest, FoldersComeFromTheServicePathsHandedIn) {
  // A second set of service paths with its own fixed root, so a layout that took its folders from
  // elsewhere would give a different prefix.
  zdpath::ServicePaths other(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths("/elsewhere/.srv"),
      [] { return std::string("p9"); }));
  EncryptionPath ep(other, "/elsewhere/.srv/Projects");
  EXPECT_EQ(ep.SrvPath(), "/elsewhere/.srv");
  EXPECT_EQ(ep.SnapshotDirPath(), "/elsewhere/.srv/.encryption_snapshot/Projects");
  EXPECT_THROW(EncryptionPath(vol_.Paths(), "/elsewhere/.srv/Projects"), vask::errors::Error);
}

// The .tmp suffix must follow the sub-folder name whether or not a file path comes after it.
TEST_F(LayoutTest, CopyDestinations) {
  EncryptionPath d(vol_.Paths(), srv_ + "/Projects");
  d.SetSnapshotName("decrypting-9");
  std::string D = srv_ + "/Projects";
  EXPECT_EQ(d.CopyToDriveDstFn(D + "/.unencrypted/.uploads/u1"), D + "/.uploads.tmp/u1");
  EXPECT_EQ(d.CopyToDriveDstFn(D + "/.unencrypted/.data/a/b"), D + "/.data.tmp/a/b");
  EXPECT_EQ(d.CopyToDriveDstFn(D + "/.unencrypted/.data"), D + "/.data.tmp");
  // Works only because the source is built from the same object, and so from the same snapshot
  // name.
  EXPECT_EQ(d.CopyToUnencryptedDstFn(d.SnapshotPath() + "/.data/x"), D + "/.unencrypted/.data/x");
  EXPECT_TRUE(EncryptionPath::SkipCopyDir(".uploads"));
  EXPECT_TRUE(EncryptionPath::SkipCopyDir(".encrypted"));
  // A nested folder of the same name belongs to the user's data and has to be copied.
  EXPECT_FALSE(EncryptionPath::SkipCopyDir(".data/.uploads"));
}

// Starts with the drive absent, then adds one thing at a time, so each changed answer has a single
// cause.
TEST_F(LayoutTest, DiskReadings) {
  std::string D = srv_ + "/Projects";
  EncryptionPath d(vol_.Paths(), D);
  EXPECT_FALSE(d.IsPreLocked());  // sub-folders missing
  EXPECT_FALSE(d.ExistEncryptedDir());
  EXPECT_TRUE(d.ExistingSnapshots().empty());
  testing::TestVolume::Drive(D);
  EXPECT_FALSE(d.IsPreLocked());
  ::chmod((D + "/.uploads").c_str(), 0);
  // One sub-folder without permission bits is enough, though the other two keep theirs.
  EXPECT_TRUE(d.IsPreLocked());
  fs::create_directories(D + "/.encrypted");
  EXPECT_TRUE(d.ExistEncryptedDir());

  // Two valid names and two to be skipped: notes has no dash, and decrypt-preparing-5 has one too
  // many.
  for (const char* n : {"decrypting-600", "encrypting-500", "notes", "decrypt-preparing-5"}) {
    fs::create_directories(d.SnapshotDirPath() + "/" + n);
  }
  std::vector<SnapshotDir> snaps = d.ExistingSnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  // The later time, 600, comes first whatever order the directory is read in.
  EXPECT_EQ(snaps[0], (SnapshotDir{d.SnapshotDirPath() + "/decrypting-600", 600}));
  EXPECT_EQ(snaps[1].create_time, 500);
}

// Covers the number bases, the underscore rule and the refusals. For example, 010 is octal and
// gives 8, 0o1_0 also gives 8, and 1_0 is refused because it has no base prefix.
TEST(SnapshotNameTest, TimesAndRefusals) {
  struct Case {
    const char* name;
    std::int64_t time;  // -1: refused
  };
  for (const Case& c : {Case{"encrypting-500", 500}, Case{"encrypting-0x10", 16}, Case{"decrypting-010", 8},
                        Case{"encrypting-0b11", 3}, Case{"encrypting-0o1_0", 8}, Case{"encrypting-1_0", -1},
                        Case{"encrypting-abc", -1}, Case{"decrypt-preparing-5", -1}, Case{"notes", -1},
                        Case{"encrypting-", -1}, Case{"encrypting-99999999999999999999", -1}}) {
    // Both parsers must refuse the name. The twenty-digit case fails because it doesn't fit in 64
    // bits.
    if (c.time < 0) {
      EXPECT_THROW(GetSnapshotTime(c.name), vask::errors::Error) << c.name;
      EXPECT_THROW(GetEncryptionDriveTime(c.name), vask::errors::Error) << c.name;
    } else {
      EXPECT_EQ(GetSnapshotTime(c.name), c.time) << c.name;
      EXPECT_EQ(GetEncryptionDriveTime(c.name), c.time) << c.name;
    }
  }
  // A temporary drive's name must not parse as that of a finished encryption drive.
  EXPECT_THROW(GetEncryptionDriveTime("encrypting-5_temp"), vask::errors::Error);
  std::string gen = GenSnapshotName("encrypting");
  EXPECT_TRUE(gen.starts_with("encrypting-"));
  // Reads back a generated name; the exact time depends on the clock, so only a lower bound is
  // checked.
  EXPECT_GT(GetSnapshotTime(gen), 1'700'000'000);
}

// Checks the paths first, then the leftovers: no root folder at all must give empty results, and a
// mixed folder must be sorted into drives and temporary drives.
TEST_F(LayoutTest, ZFSPathsAndLeftovers) {
  ZFSEncryptionPath p(vol_.Paths(), srv_ + "/homes/user1");
  EXPECT_EQ(p.PoolID(), "p1");
  EXPECT_EQ(p.DrivePath(), srv_ + "/homes/user1");
  EXPECT_EQ(p.EncryptionDriveRootDir(), srv_ + "/.encryption_drive/homes/user1");
  EXPECT_EQ(p.EncryptionDrivePath(), p.EncryptionDriveRootDir());
  p.SetEncryptionDriveName("encrypting-7");
  EXPECT_EQ(p.DriveTempPath(), p.EncryptionDriveRootDir() + "/encrypting-7_temp");
  EXPECT_TRUE(p.IsPersonal());
  EXPECT_FALSE(p.IsSystemTrash());
  EXPECT_EQ(p.UnencryptedThumbnailDir(), srv_ + "/homes/user1/.unencrypted/.thumbnails/.main");
  EXPECT_EQ(p.UnencryptedStreamingSnapshotRootDir(), srv_ + "/homes/user1/.unencrypted/.streaming/.snapshot");
  EXPECT_TRUE(ZFSEncryptionPath::SkipCopyDir(".zfs"));
  EXPECT_TRUE(ZFSEncryptionPath::SkipCopyDir(".unencrypted"));

  ZFSEncryptionPath snap(vol_.Paths(), srv_ + "/.snapshot/homes/user1/" + kSnapID);
  EXPECT_EQ(snap.UnencryptedThumbnailDir(), srv_ + "/homes/user1/.unencrypted/.thumbnails/.snapshot/" + kSnapID);

  // Never encrypted: nothing left behind, no error.
  EXPECT_TRUE(p.ExistingEncryptionDrives().empty());
  EXPECT_TRUE(p.ExistingTempDrive().path.empty());

  std::string root = p.EncryptionDriveRootDir();
  for (const char* n : {"encrypting-abc", "decrypt-preparing-5", "encrypting-0x10", "decrypting-20", "encrypting-30_temp",
                        "encrypting-10_temp"}) {
    fs::create_directories(root + "/" + n);
  }
  std::vector<EncryptionDriveDir> drives = p.ExistingEncryptionDrives();
  // Only 0x10 and 20 qualify: the others have no number, a second dash or the _temp ending. Newest
  // first puts 20 ahead of 16.
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].path, root + "/decrypting-20");
  EXPECT_EQ(drives[1].create_time, 16);
  TempDrive temp = p.ExistingTempDrive();
  EXPECT_EQ(temp.path, root + "/encrypting-10_temp");  // first by name
  // New folders normally take the creating process's user and group, so the expected value depends
  // on who runs the test.
  EXPECT_EQ(temp.unmounted, ::geteuid() == 0 && ::getegid() == 0);
  // Changing the owner needs root, so this part is left out for other users. Moving the folder to
  // user 1000 and back shows that ownership decides the flag.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(temp.path.c_str(), 1000, 0), 0);
    EXPECT_FALSE(p.ExistingTempDrive().unmounted);
    ASSERT_EQ(::chown(temp.path.c_str(), 0, 0), 0);
    EXPECT_TRUE(p.ExistingTempDrive().unmounted);
  }
}

}  // namespace
}  // namespace sundrel::encryption::system
