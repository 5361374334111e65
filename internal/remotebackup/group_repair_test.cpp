/*
 * Checks the repair on real directories under /tmp, comparing group ids before and after. Each
 * test has a tree to repair and a folder outside it that links point to; the outside folder must
 * keep group 0 whatever the walk meets. Changing groups this way needs root, so the tests are
 * skipped otherwise.
 */
#include "internal/remotebackup/group_repair.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;

// chown takes bare numbers, so no such group has to exist; it only has to differ from the 0
// expected on untouched entries.
constexpr gid_t kGroup = 4242;

gid_t GroupOf(const fs::path& p) {
  struct stat st {};
  // lstat reports a link's own group, not that of its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_gid;
}

class GroupRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
    char tmpl[] = "/tmp/group-repair.XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_ / "dir");
    std::ofstream(outside_ / "file") << "x";
    ASSERT_EQ(::chown(outside_.c_str(), 0, 0), 0);
  }
  void TearDown() override {
    // The path is still empty when SetUp skipped before making the folder.
    if (!base_.empty()) fs::remove_all(base_);
  }
  fs::path base_, root_, outside_;
  vask::ctx::Context ctx_;
};

TEST_F(GroupRepair, RegroupsDirectoriesOnly) {
  fs::create_directories(root_ / "a" / "deep");
  fs::create_directories(root_ / "b");
  std::ofstream(root_ / "a" / "file") << "f";
  ASSERT_EQ(::chown((root_ / "b").c_str(), static_cast<uid_t>(-1), kGroup), 0);
  // Four directories exist, but b was given the group beforehand and is not counted.
  EXPECT_EQ(RepairGidOrphanedDirs(ctx_, root_.string(), kGroup), 3u);  // root, a, a/deep
  EXPECT_EQ(GroupOf(root_), kGroup);
  EXPECT_EQ(GroupOf(root_ / "a" / "deep"), kGroup);
  EXPECT_EQ(GroupOf(root_ / "a" / "file"), 0u);
  // Nothing is left to change on a second pass, and a missing root gives 0 rather than an error.
  EXPECT_EQ(RepairGidOrphanedDirs(ctx_, root_.string(), kGroup), 0u);
  EXPECT_EQ(RepairGidOrphanedDirs(ctx_, (base_ / "missing").string(), kGroup), 0u);
  EXPECT_EQ(RepairGidOrphanedDirsBeneath(ctx_, base_.string(), "missing", kGroup), 0u);
}

TEST_F(GroupRepair, LinksOutsideAreNeverFollowed) {
  fs::create_symlink(outside_ / "file", root_ / "to-file");
  fs::create_symlink(outside_, root_ / "to-dir");
  // Only the root itself is counted; both links are passed over.
  EXPECT_EQ(RepairGidOrphanedDirs(ctx_, root_.string(), kGroup), 1u);
  EXPECT_EQ(GroupOf(outside_), 0u);
  EXPECT_EQ(GroupOf(outside_ / "file"), 0u);
  EXPECT_EQ(GroupOf(outside_ / "dir"), 0u);
  // A root that is itself a link, and a folder beneath a drive reached
  // through a link, are not walked.
  EXPECT_EQ(RepairGidOrphanedDirs(ctx_, (root_ / "to-dir").string(), kGroup), 0u);
  // The folder beneath a drive reports the link as an error, where the plain root above returns 0.
  EXPECT_THROW(RepairGidOrphanedDirsBeneath(ctx_, root_.string(), "to-dir/dir", kGroup), vask::errors::Error);
  EXPECT_EQ(GroupOf(outside_ / "dir"), 0u);
}

// A thread swaps a directory of the tree and a link to the outside folder
// while the walk runs: whatever the timing, nothing outside changes group.
TEST_F(GroupRepair, DirectorySwappedForLinkMidWalk) {
  fs::create_directories(root_ / "sub" / "x");
  fs::create_symlink(outside_, root_ / "swap");
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps both names in one step, so "sub" always exists but is a directory at one
  // moment and a link to the outside folder at the next.
  std::thread swapper([&] {
    const int dfd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!done) ::syscall(SYS_renameat2, dfd, "sub", dfd, "swap", RENAME_EXCHANGE);
    ::close(dfd);
  });
  // Whether a swap falls between the walk's look at an entry and its opening is chance, hence the
  // many rounds.
  for (int round = 0; round < 1000; ++round) {
    try {
      RepairGidOrphanedDirs(ctx_, root_.string(), kGroup);
    } catch (const vask::errors::Error&) {
      // A swapped entry refused mid-walk is reported; the walk goes on.
    }
    ASSERT_EQ(GroupOf(outside_), 0u) << "round " << round;
    ASSERT_EQ(GroupOf(outside_ / "dir"), 0u) << "round " << round;
    ASSERT_EQ(GroupOf(outside_ / "file"), 0u) << "round " << round;
    ::chown(root_.c_str(), static_cast<uid_t>(-1), 0);
    // Sets the groups back so the next round has something to change. Either name may be the link
    // just now, and chown would follow it to the outside folder; lchown acts on the link itself.
    for (const char* n : {"sub", "swap"}) ::lchown((root_ / n).c_str(), static_cast<uid_t>(-1), 0);
  }
  // Must be set before the join, or the swapper would loop forever.
  done = true;
  swapper.join();
}

TEST_F(GroupRepair, StoppedContextEndsTheWalk) {
  fs::create_directories(root_ / "a");
  std::stop_source stop;
  // Requested before the walk begins, so it ends without changing any directory and reports the
  // cancellation.
  stop.request_stop();
  try {
    RepairGidOrphanedDirs(ctx_.WithStopToken(stop.get_token()), root_.string(), kGroup);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("context canceled"), std::string::npos) << e.what();
  }
  EXPECT_EQ(GroupOf(root_ / "a"), 0u);
}

}  // namespace
}  // namespace sundrel::remotebackup
