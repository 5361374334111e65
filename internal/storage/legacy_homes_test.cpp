// The storage ID of a legacy pool, read from its homes folder's birth time,
// on file systems with and without birth times.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/storage/lvm_service.h"
#include "platform/testing/scratch_mount.h"
#include "vask/errors/error.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScratchMount;

class LegacyHomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/legacy-homes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    mount_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // The pool's mount point with its homes folder made.
  std::string MakeHomes() {
    const fs::path mount_point = mount_->path();
    fs::create_directories(mount_point.string() + std::string(kLegacyHomesDir));
    return mount_point.string();
  }

  fs::path base_;
  std::optional<ScratchMount> mount_;
};

TEST_F(LegacyHomesTest, HomesFolderWithBirthTimeGivesItsNanoseconds) {
  mount_.emplace(ScratchMount::Tmpfs((base_ / "volume").string(), "size=1m"));
  if (!mount_->Mounted()) GTEST_SKIP() << mount_->reason();
  const std::string mount_point = MakeHomes();
  struct statx st {};
  ASSERT_EQ(::statx(AT_FDCWD, (mount_point + std::string(kLegacyHomesDir)).c_str(), 0, STATX_BTIME, &st), 0);
  if (!(st.stx_mask & STATX_BTIME)) GTEST_SKIP() << "this kernel's tmpfs keeps no birth times";
  const std::string id = std::to_string(static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec);
  EXPECT_EQ(GetCurrentStorageID(mount_point + std::string(kLegacyHomesDir)), id);
  EXPECT_TRUE(LegacyPool(nullptr, "L", id).StorageExists(mount_point));
  EXPECT_FALSE(LegacyPool(nullptr, "L", "1").StorageExists(mount_point));
}

// Without birth times (ext2 with small inodes) the ID cannot be read: that
// is an error, never a pool taken for another one, nor for no pool.
TEST_F(LegacyHomesTest, HomesFolderWithoutBirthTimeIsAnErrorNotAMismatch) {
  mount_.emplace(ScratchMount::Image((base_ / "volume").string(), 4096, {"-t", "ext2", "-I", "128"}));
  if (!mount_->Mounted()) GTEST_SKIP() << mount_->reason();
  const std::string mount_point = MakeHomes();
  try {
    GetCurrentStorageID(mount_point + std::string(kLegacyHomesDir));
    FAIL() << "an ID without a birth time";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnsupported) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("get file time: get btime ")) << e.what();
  }
  for (const std::string id : {"0", ""}) {
    try {
      LegacyPool(nullptr, "L", id).StorageExists(mount_point);
      FAIL() << "a match or mismatch without a birth time (id \"" << id << "\")";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("get current storage id: get file time")) << e.what();
    }
  }
}

}  // namespace
}  // namespace sundrel::storage
