#include "internal/filestore/filestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::filestore {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class FileStoreTest : public ::testing::Test {
 protected:
  FileStoreTest() {
    const std::string name = "filestore-" + std::to_string(::getpid());
    disk_ = fs::temp_directory_path() / name;
    fs::create_directories(disk_);
    if (fs::is_directory("/dev/shm")) {
      other_ = fs::path("/dev/shm") / name;
      fs::create_directories(other_);
    }
  }
  ~FileStoreTest() override {
    fs::remove_all(disk_);
    if (!other_.empty()) fs::remove_all(other_);
  }
  // Whether the two folders lie on different devices.
  bool TwoDevices() {
    struct stat a {}, b {};
    return !other_.empty() && ::stat(disk_.c_str(), &a) == 0 && ::stat(other_.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path disk_, other_;
};

TEST_F(FileStoreTest, AnExistingTargetIsReplacedOnlyWhenAsked) {
  for (auto move : {&Move, &MoveThumbnail}) {
    Write(disk_ / "bin", "new");
    Write(disk_ / "target", "old");
    try {
      move((disk_ / "bin").string(), (disk_ / "target").string(), false);
      ADD_FAILURE() << "the target was replaced";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has("EEXIST")) << e.what();
    }
    EXPECT_EQ(Read(disk_ / "target"), "old");
    EXPECT_EQ(Read(disk_ / "bin"), "new");
    move((disk_ / "bin").string(), (disk_ / "target").string(), true);
    EXPECT_EQ(Read(disk_ / "target"), "new");
    EXPECT_FALSE(fs::exists(disk_ / "bin"));
  }
  EXPECT_THROW(Move((disk_ / "missing").string(), (disk_ / "x").string()), vask::errors::Error);
}

TEST_F(FileStoreTest, AcrossDevicesTheCopyArrivesUnderTheTargetNameOnly) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  for (auto move : {&Move, &MoveThumbnail}) {
    Write(other_ / "bin", std::string(1 << 20, 'x'));
    Write(disk_ / "taken", "keep");
    try {
      move((other_ / "bin").string(), (disk_ / "taken").string(), false);
      ADD_FAILURE() << "the target was replaced";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has("EEXIST")) << e.what();
    }
    // Nothing lost, nothing left beside the target.
    EXPECT_EQ(Read(disk_ / "taken"), "keep");
    EXPECT_EQ(Read(other_ / "bin").size(), 1u << 20);
    EXPECT_EQ(Names(disk_), std::vector<std::string>{"taken"});

    move((other_ / "bin").string(), (disk_ / "moved").string(), false);
    EXPECT_EQ(Read(disk_ / "moved"), std::string(1 << 20, 'x'));
    EXPECT_FALSE(fs::exists(other_ / "bin"));
    EXPECT_EQ(Names(disk_), (std::vector<std::string>{"moved", "taken"}));
    fs::remove(disk_ / "moved");
  }
}

// An encrypted drive's ".data" lies on a layer of its own; its unencrypted
// view is where a cross-device rename is tried again.
TEST_F(FileStoreTest, CrossDeviceMoveTriesTheUnencryptedViewBeforeCopying) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  fs::create_directories(disk_ / "a/.unencrypted/.data");
  fs::create_symlink(disk_ / "a/.unencrypted/.data", disk_ / "a/.data");
  Write(disk_ / "a/.unencrypted/.data/f", "bytes");
  fs::create_directories(other_ / "b/.data");
  fs::create_directories(disk_ / "bview/.data");
  fs::create_symlink(disk_ / "bview", other_ / "b/.unencrypted");
  Move((disk_ / "a/.data/f").string(), (other_ / "b/.data/g").string(), false);
  EXPECT_EQ(Read(disk_ / "bview/.data/g"), "bytes");
  EXPECT_FALSE(fs::exists(other_ / "b/.data/g"));
}

// A drive that is not encrypted has no unencrypted view: the bin file in
// its ".uploads" is copied across devices as it is.
TEST_F(FileStoreTest, CrossDeviceMoveOutOfADriveWithoutUnencryptedViewCopies) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  fs::create_directories(disk_ / "a/.uploads");
  Write(disk_ / "a/.uploads/bin", "bytes");
  fs::create_directories(other_ / "a/.data");
  Move((disk_ / "a/.uploads/bin").string(), (other_ / "a/.data/f").string(), false);
  EXPECT_EQ(Read(other_ / "a/.data/f"), "bytes");
  EXPECT_FALSE(fs::exists(disk_ / "a/.uploads/bin"));
  EXPECT_EQ(Names(other_ / "a/.data"), std::vector<std::string>{"f"});
}

TEST_F(FileStoreTest, ThumbnailMoveMakesItsPrivateFolders) {
  Write(disk_ / "bin", "jpg");
  MoveThumbnailWithCreateDirFn()((disk_ / "bin").string(), (disk_ / "t/u/v.thumb.jpg").string(), false);
  EXPECT_EQ(Read(disk_ / "t/u/v.thumb.jpg"), "jpg");
  for (const char* level : {"t", "t/u"}) {
    EXPECT_EQ(fs::status(disk_ / level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
}

struct RecordingDirs : ResourceDirMaker {
  std::vector<std::pair<std::string, std::string>> calls;
  bool MkdirAll(const std::string& path, const std::string& owner) override {
    calls.emplace_back(path, owner);
    fs::create_directories(path);
    return true;
  }
};

TEST_F(FileStoreTest, ResourceMoveMakesAMissingFolderAsTheBinFilesOwner) {
  auto dirs = std::make_shared<RecordingDirs>();
  auto move = MoveWithCreateResourceDirFn(dirs, nullptr);
  Write(disk_ / "bin", "a");
  move((disk_ / "bin").string(), (disk_ / "new/sub/file").string(), false);
  ASSERT_EQ(dirs->calls.size(), 1u);
  EXPECT_EQ(dirs->calls[0].first, (disk_ / "new/sub").string());
  EXPECT_EQ(dirs->calls[0].second, "root");
  Write(disk_ / "bin", "b");
  move((disk_ / "bin").string(), (disk_ / "new/sub/file2").string(), false);
  EXPECT_EQ(dirs->calls.size(), 1u);  // the folder exists now
  EXPECT_EQ(Read(disk_ / "new/sub/file2"), "b");
}

}  // namespace
}  // namespace sundrel::filestore
