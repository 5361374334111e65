#include "platform/zdcd/btrfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/zdcd/daemon.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMB = 1000 * 1000;

// Writes `bytes` zeros to a new file and syncs it; gives the errno of the
// first failed write or sync, 0 when all went through.
int WriteFile(const fs::path& path, std::int64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::string chunk(1 << 20, '\0');
  int err = 0;
  for (std::int64_t left = bytes; left > 0 && err == 0;) {
    ssize_t n = ::write(fd, chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size())));
    if (n < 0) err = errno;
    else left -= n;
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  return err;
}

// The daemon stand-in in btrfs mode over a pool on a loop-device btrfs.
class BtrfsModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zdcd-btrfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "root" / "volume");
    try {
      pool_ = std::make_unique<LoopBtrfs>((dir_ / "pool.img").string(), (dir_ / "root/volume/pool-b").string(),
                                          256 * 1024 * 1024);
    } catch (const vask::errors::Error& e) {
      if (e.kind() != vask::errors::Kind::kUnavailable) throw;
      GTEST_SKIP() << "btrfs on a loop device is unavailable here: " << e.what();
    }
    opts_.socket_path = (dir_ / "d.sock").string();
    opts_.root = (dir_ / "root").string();
    opts_.btrfs = true;
    daemon_ = std::make_unique<Daemon>(opts_);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts_.socket_path);
    drive_ = dir_ / "root/volume/pool-b/.srv/.sundrel/team";
  }
  void TearDown() override {
    zdc_.reset();
    daemon_.reset();
    pool_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::unique_ptr<LoopBtrfs> pool_;
  Options opts_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  fs::path drive_;
};

TEST_F(BtrfsModeTest, TheKernelRefusesWritesPastTheQuota) {
  zdc_->DriveCreate(drive_.string(), "root", "root");
  struct stat st {};
  ASSERT_EQ(::stat(drive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 256u) << "the drive is no subvolume";
  EXPECT_TRUE(fs::is_directory(drive_ / ".data"));

  zdc_->DriveQuotaSet(drive_.string(), std::to_string(10 * kMB));
  int err = WriteFile(drive_ / ".data/big", 20 * kMB);
  EXPECT_EQ(err, EDQUOT) << std::strerror(err);
  EXPECT_STREQ(std::strerror(EDQUOT), "Disk quota exceeded");

  auto q = zdc_->DriveQuotaGet(drive_.string(), true);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->limit, 10 * kMB);
  EXPECT_GT(q->usage, 8 * kMB);
  EXPECT_LE(q->usage, 11 * kMB);

  // "none" lifts the limit: the same write now fits.
  zdc_->DriveQuotaSet(drive_.string(), "none");
  EXPECT_EQ(WriteFile(drive_ / ".data/big", 20 * kMB), 0);
  q = zdc_->DriveQuotaGet(drive_.string(), true);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->limit, 0);
  EXPECT_GE(q->usage, 20 * kMB);
}

TEST_F(BtrfsModeTest, ADriveSubvolumeIsDeletedAndDeferredLikeAFolder) {
  zdc_->DriveCreate(drive_.string(), "root", "root");
  EXPECT_THROW(zdc_->DriveCreate(drive_.string(), "root", "root"), client::StatusError);
  ASSERT_EQ(WriteFile(drive_ / ".data/f", kMB), 0);
  zdc_->DriveDelete(drive_.string(), {client::WithDeferredDeletion()});
  EXPECT_FALSE(fs::exists(drive_));
  fs::directory_iterator deleted(dir_ / "root/volume/pool-b/.srv/.sundrel/.deleted");
  EXPECT_EQ(std::distance(fs::begin(deleted), fs::end(deleted)), 1);

  fs::path other = drive_.parent_path() / "other";
  zdc_->DriveCreate(other.string(), "root", "root");
  zdc_->DriveDelete(other.string());
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(BtrfsModeTest, AFolderThatIsNoSubvolumeKeepsTheRecordedQuota) {
  fs::path plain = dir_ / "root/volume/pool-b/.srv/.sundrel/homes";
  fs::create_directories(plain);
  zdc_->DriveQuotaSet(plain.string(), std::to_string(5 * kMB));
  auto q = zdc_->DriveQuotaGet(plain.string(), false);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->limit, 5 * kMB);
  // Not enforced there: only a subvolume has a qgroup of its own.
  EXPECT_EQ(WriteFile(plain / "f", 6 * kMB), 0);
}

}  // namespace
}  // namespace sundrel::platform::zdcd
