// The move's fallbacks against a real second file system: a tmpfs mounted
// inside a drive or as another drive's data folder, so that the rename fails
// as the kernel fails it and the copy meets a real full disk.

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/filebrowser/client.h"
#include "internal/filebrowser/test_drive.h"
#include "platform/testing/scratch_mount.h"

namespace sundrel::filebrowser {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScratchMount;

using testing::NoTemporaries;
using testing::Read;

class MoveOntoTmpfsTest : public testing::DriveTest {
 protected:
  // Mounts a tmpfs of `size` at `at`; false (and the test skips) when no
  // file system may be mounted here.
  bool MountTmpfs(const fs::path& at, const std::string& size) {
    mounts_.push_back(ScratchMount::Tmpfs(at.string(), "size=" + size + ",mode=0755"));
    return mounts_.back().Mounted();
  }
  const std::string& Why() const { return mounts_.back().reason(); }

  UpdateResult Move(const std::string& src, const std::string& dst, bool override = false) {
    UpdateOpt opt{"rename"};
    opt.override = override;
    return fb_.CopyOrMoveResource(vask::ctx::Background(), "root", src, dst, opt);
  }
  void WriteTree(const fs::path& dir) {
    fs::create_directories(dir / "sub");
    Write(dir / "top.txt", "top");
    Write(dir / "sub" / "deep.txt", "deep");
    fs::create_symlink("top.txt", dir / "link");
  }
  void TearDown() override {
    mounts_.clear();
    DriveTest::TearDown();
  }

  Client fb_{paths_, vask::logger::Logger()};
  std::vector<ScratchMount> mounts_;
};

// Another drive on its own file system: the kernel refuses the rename and
// the copy fallback brings the whole tree across, links as links.
TEST_F(MoveOntoTmpfsTest, MoveToAnotherDevicesDriveCopiesTheTreeAndRemovesTheSource) {
  if (!MountTmpfs(other_, "4m")) GTEST_SKIP() << Why();
  WriteTree(data_ / "src");
  UpdateResult r = Move(D("src"), (other_ / "dst").string());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Read(other_ / "dst" / "top.txt"), "top");
  EXPECT_EQ(Read(other_ / "dst" / "sub" / "deep.txt"), "deep");
  EXPECT_EQ(fs::read_symlink(other_ / "dst" / "link"), "top.txt");
  EXPECT_FALSE(fs::exists(data_ / "src"));
  EXPECT_TRUE(NoTemporaries(base_));
}

// A folder of the same drive on another file system. With the drive's
// unencrypted view on one device the move is a rename between the views;
// without a view, or with a view that crosses devices too, the copy moves
// the data of the paths given.
TEST_F(MoveOntoTmpfsTest, CrossDeviceFolderInsideTheDriveRenamesTheViewsOrCopies) {
  const fs::path view = srv_ / "d" / ".unencrypted" / ".data";
  enum class View { kNone, kOneDevice, kTwoDevices };
  struct Case {
    std::string what;
    View view;
  } cases[] = {{"no unencrypted view", View::kNone},
               {"unencrypted view on one device", View::kOneDevice},
               {"unencrypted view on two devices", View::kTwoDevices}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!MountTmpfs(data_ / "mnt", "4m")) GTEST_SKIP() << Why();
    if (c.view == View::kTwoDevices && !MountTmpfs(view / "mnt", "4m")) GTEST_SKIP() << Why();
    if (c.view != View::kNone) {
      fs::create_directories(view / "mnt");
      Write(view / "a.txt", "view");
    }
    Write(data_ / "a.txt", "a");
    UpdateResult r = Move(D("a.txt"), D("mnt/a.txt"));
    ASSERT_EQ(r.status, 200);
    if (c.view == View::kOneDevice) {
      EXPECT_EQ(Read(view / "mnt" / "a.txt"), "view");
      EXPECT_FALSE(fs::exists(view / "a.txt"));
    } else {
      EXPECT_EQ(Read(data_ / "mnt" / "a.txt"), "a");
      EXPECT_FALSE(fs::exists(data_ / "a.txt"));
      if (c.view == View::kTwoDevices) EXPECT_EQ(Read(view / "a.txt"), "view");
    }
    EXPECT_TRUE(NoTemporaries(base_));
    mounts_.clear();
    std::error_code ec;
    fs::remove_all(srv_ / "d" / ".unencrypted", ec);
    fs::remove(data_ / "a.txt", ec);
  }
}

// A full target: every fallback fails, the move says so, and the source
// stays whole with nothing left on the target; an existing target that was
// to be replaced stays as it was.
TEST_F(MoveOntoTmpfsTest, AFullTargetFailsTheMoveAndKeepsTheSource) {
  if (!MountTmpfs(other_, "64k")) GTEST_SKIP() << Why();
  const std::string big(256 * 1024, 'x');
  Write(data_ / "big.bin", big);
  Write(other_ / "kept.bin", "old");
  struct Case {
    std::string what, dst;
    bool override;
  } cases[] = {{"new name", "big.bin", false}, {"replacing an entry", "kept.bin", true}};
  for (const auto& c : cases) {
    UpdateResult r = Move(D("big.bin"), (other_ / c.dst).string(), c.override);
    EXPECT_NE(r.status, 200) << c.what;
    EXPECT_TRUE(r.error) << c.what;
    EXPECT_EQ(Read(data_ / "big.bin"), big) << c.what;
  }
  EXPECT_FALSE(fs::exists(other_ / "big.bin"));
  EXPECT_EQ(Read(other_ / "kept.bin"), "old");
  EXPECT_TRUE(NoTemporaries(base_));
}

// A full quota on the first rename, within one drive whose target folder is
// another file system: the entry crosses it whole, and on a full target the
// move fails with neither a part of the file under the target's name nor
// the loss of the entry it was to replace.
TEST_F(MoveOntoTmpfsTest, QuotaFallbackCrossesToTheTmpfsOrLosesNothing) {
  if (!MountTmpfs(data_ / "mnt", "64k")) GTEST_SKIP() << Why();
  fb_.SetFirstRenameForTesting([](int, const char*, int, const char*) {
    errno = EDQUOT;
    return -1;
  });
  WriteTree(data_ / "small");
  ASSERT_EQ(Move(D("small"), D("mnt/small")).status, 200);
  EXPECT_EQ(Read(data_ / "mnt" / "small" / "sub" / "deep.txt"), "deep");
  EXPECT_EQ(fs::read_symlink(data_ / "mnt" / "small" / "link"), "top.txt");
  EXPECT_FALSE(fs::exists(data_ / "small"));

  const std::string big(256 * 1024, 'y');
  Write(data_ / "big.bin", big);
  Write(data_ / "mnt" / "kept.bin", "old");
  struct Case {
    std::string what, dst;
    bool override;
  } cases[] = {{"new name", "mnt/big.bin", false}, {"replacing an entry", "mnt/kept.bin", true}};
  for (const auto& c : cases) {
    UpdateResult r = Move(D("big.bin"), D(c.dst), c.override);
    EXPECT_NE(r.status, 200) << c.what;
    EXPECT_TRUE(r.error) << c.what;
    EXPECT_EQ(Read(data_ / "big.bin"), big) << c.what;
  }
  EXPECT_FALSE(fs::exists(data_ / "mnt" / "big.bin"));
  EXPECT_EQ(Read(data_ / "mnt" / "kept.bin"), "old");
  EXPECT_TRUE(NoTemporaries(base_));
}

}  // namespace
}  // namespace sundrel::filebrowser
