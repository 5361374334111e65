#include "internal/encryption/system/checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/encryption/system/drives.h"
#include "internal/encryption/system/test_pool.h"
#include "pkg/osext/osext.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSnapID = "0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e5f";

// A stat that fails for chosen paths and counts its calls.
class FailingStat final : public StatFileSystem {
 public:
  struct stat Stat(const std::string& path) override {
    ++calls;
    if (path == fail) throw osext::PathError("stat", path, EIO);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw osext::PathError("stat", path, errno);
    return st;
  }
  std::string fail;
  int calls = 0;
};

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSnapshotReadyInterval(std::chrono::milliseconds(1)); }
  void TearDown() override {
    SetSnapshotReadyInterval(std::chrono::milliseconds(500));
  }
  testing::TestVolume vol_;
  std::string srv_ = vol_.Pool("p1");
};

enum class Answer { kUnlocked, kLocked, kError };

Answer Ask(const std::function<bool()>& f) {
  try {
    return f() ? Answer::kLocked : Answer::kUnlocked;
  } catch (const std::exception&) {
    return Answer::kError;
  }
}

TEST_F(CheckTest, BtrfsReadsTheDataFolderModes) {
  const std::string type = "Btrfs";
  std::string drive = srv_ + "/Projects";
  struct Case {
    const char* name;
    int mode;  // -1: no ".data"
    Answer want;
  };
  for (const Case& c : {Case{"0700", 0700, Answer::kUnlocked}, Case{"0000", 0, Answer::kLocked},
                        Case{"missing", -1, Answer::kError}}) {
    fs::remove_all(drive);
    fs::create_directories(drive);
    if (c.mode >= 0) {
      fs::create_directories(drive + "/.data/docs");
      ::chmod((drive + "/.data").c_str(), c.mode);
    }
    EXPECT_EQ(Ask([&] { return CheckDriveDataFolderLocked(type, drive + "/.data"); }), c.want) << c.name;
    EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, drive + "/.data/docs/a.txt"); }), c.want) << c.name;
    auto dp = zdpath::NewSharedDrivePath(vol_.Paths(), "p1", "Projects");
    EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLockedV2(type, *dp); }), c.want) << c.name;
  }
  // A snapshot is judged by its own data folder.
  std::string snap = srv_ + "/.snapshot/Projects/" + kSnapID;
  fs::create_directories(snap + "/.data");
  ::chmod((snap + "/.data").c_str(), 0);
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, snap + "/.data/x"); }), Answer::kLocked);
}

TEST_F(CheckTest, DataFolderNameRule) {
  fs::create_directories(srv_ + "/x/archive.data");
  for (const char* type : {"Btrfs", "ZFS"}) {
    try {
      CheckDriveDataFolderLocked(type, "/x/data");
      ADD_FAILURE() << type;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), "path /x/data is not a data directory") << type;
    }
    EXPECT_EQ(Ask([&] { return CheckDriveDataFolderLocked(type, srv_ + "/x/archive.data"); }), Answer::kUnlocked) << type;
  }
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), "", "/elsewhere/file"); }), Answer::kError);
}

TEST_F(CheckTest, ZFSReadsOwnerAndReachability) {
  // With no type the ZFS rules apply: a root-owned drive folder.
  std::string type;
  std::string drive = srv_ + "/Projects";
  fs::create_directories(drive);
  ASSERT_EQ(::chown(drive.c_str(), 0, 0), 0);
  struct Case {
    const char* name;
    bool data;
    Answer data_check, resource_check;
  };
  for (const Case& c : {Case{"0:0 with .data", true, Answer::kUnlocked, Answer::kLocked},
                        Case{"0:0 without .data", false, Answer::kLocked, Answer::kLocked}}) {
    fs::remove_all(drive + "/.data");
    if (c.data) fs::create_directories(drive + "/.data");
    EXPECT_EQ(Ask([&] { return CheckDriveDataFolderLocked(type, drive + "/.data"); }), c.data_check) << c.name;
    EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, drive + "/.data/f"); }), c.resource_check) << c.name;
  }
  ASSERT_EQ(::chown(drive.c_str(), 1000, 1000), 0);
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, drive + "/.data/f"); }), Answer::kUnlocked);

  // A snapshot of an unlocked drive: locked while its data cannot be reached.
  std::string snap = srv_ + "/.snapshot/Projects/" + kSnapID;
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, snap + "/.data/f"); }), Answer::kLocked);
  fs::create_directories(snap + "/.data");
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, snap + "/.data/f"); }), Answer::kUnlocked);
  auto dp = zdpath::NewSharedDrivePath(vol_.Paths(), "p1", "Projects");
  dp->SetSnapshotID(kSnapID);
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLockedV2(type, *dp); }), Answer::kUnlocked);

  // An injected stat failure of the drive folder is the check's error.
  auto failing = std::make_shared<FailingStat>();
  failing->fail = drive;
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, drive + "/.data/f", {WithFileSystem(failing)}); }),
            Answer::kError);
  EXPECT_EQ(failing->calls, 1);
  type = "Btrfs";
  failing->fail = drive + "/.data";
  EXPECT_EQ(Ask([&] { return CheckIfResourceDriveLocked(vol_.Paths(), type, drive + "/.data/f", {WithFileSystem(failing)}); }),
            Answer::kError);
}

TEST_F(CheckTest, ScanNeverFollowsLinksAndSkipsTopFolders) {
  std::string root = srv_ + "/snap";
  testing::TestVolume::Write(root + "/.data/Photos/2024/a.jpg", 100);
  testing::TestVolume::Write(root + "/.data/Photos/b.jpg", 10);
  testing::TestVolume::Write(root + "/.data/top.txt", 5);
  testing::TestVolume::Write(root + "/.uploads/u1", 1000);
  testing::TestVolume::Write(root + "/loose", 3);
  fs::create_directory_symlink("/", root + "/.data/escape");
  auto skip = [](std::string_view rel) { return rel == ".uploads" || rel == ".encrypted"; };
  ScanResult r = ScanDir(root, skip, ParseEntry);
  ASSERT_FALSE(r.error);
  // The link counts its own size (its target text "/"), nothing of "/".
  EXPECT_EQ(r.total, 119);
  EXPECT_EQ(r.sizes[".data/Photos"], 110);
  EXPECT_EQ(r.sizes[".data/top.txt"], 5);
  EXPECT_EQ(r.sizes[""], 3);
  EXPECT_EQ(r.sizes.count(".uploads/u1"), 0u);
  EXPECT_EQ(r.sizes[".data/escape"], 1);

  ScanResult missing = ScanDir(srv_ + "/nothing", skip, ParseEntry);
  EXPECT_TRUE(missing.error);

  EXPECT_EQ(ParseEntry("a"), "");
  EXPECT_EQ(ParseEntry("a/b"), "a/b");
  EXPECT_EQ(ParseEntry("a/b/c"), "a/b");
}

TEST_F(CheckTest, CopyOwnerTakesTheUserOnly) {
  std::string src = srv_ + "/src", dst = srv_ + "/dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  ASSERT_EQ(::chown(src.c_str(), 1234, 55), 0);
  ASSERT_EQ(::chown(dst.c_str(), 0, 66), 0);
  CopyOwner(src, dst);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 66u);
  EXPECT_THROW(CopyOwner(srv_ + "/none", dst), vask::errors::Error);
}

TEST_F(CheckTest, DriveListings) {
  for (const char* d : {"homes/user1", "homes/.hidden", "Projects", ".snapshot", ".trashcan/homes/removed-v2/.data",
                        ".trashcan/homes/removed-v1/file"}) {
    fs::create_directories(srv_ + "/" + d);
  }
  EXPECT_EQ(GetDrivePaths(vol_.Paths(), srv_, ""), std::vector<std::string>{srv_ + "/Projects"});
  EXPECT_EQ(GetDrivePaths(vol_.Paths(), srv_ + "/homes", ""), (std::vector<std::string>{srv_ + "/homes/.hidden", srv_ + "/homes/user1"}));
  // The share folder given is listed like a service folder.
  EXPECT_EQ(GetDrivePaths(vol_.Paths(), srv_ + "/homes", srv_ + "/homes/"), std::vector<std::string>{srv_ + "/homes/user1"});
  EXPECT_EQ(GetRemovedPersonalDrives(vol_.Paths(), "p1", ""), std::vector<std::string>{srv_ + "/.trashcan/homes/removed-v2"});
  EXPECT_EQ(GetStoragePoolDrivePaths(vol_.Paths(), "p1", ""),
            (std::vector<std::string>{srv_ + "/homes/.hidden", srv_ + "/homes/user1", srv_ + "/Projects",
                                      srv_ + "/.trashcan/homes/removed-v2"}));
  std::string p2 = vol_.Pool("p2");
  fs::create_directories(p2 + "/Team");
  std::vector<std::string> all = GetAllStoragePoolDrivePaths(vol_.Paths(), "");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(std::find(all.begin(), all.end(), p2 + "/Team"), all.end());
  // A pool where no personal drive was ever removed has no user trash folder.
  fs::remove_all(vol_.Paths().GetServicePathUserTrashcanDir("p2"));
  EXPECT_TRUE(GetRemovedPersonalDrives(vol_.Paths(), "p2", "").empty());
  EXPECT_EQ(GetStoragePoolDrivePaths(vol_.Paths(), "p2", "").size(), 1u);
  fs::create_directories(vol_.Dir() / "p1/outside/a");
  EXPECT_THROW(GetDrivePaths(vol_.Paths(), (vol_.Dir() / "p1/outside").string(), ""), vask::errors::Error);
  EXPECT_THROW(GetDrivePaths(vol_.Paths(), srv_ + "/missing", ""), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::encryption::system
