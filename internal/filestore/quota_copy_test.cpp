// An upload finished into an encrypted drive whose folder on the lower file
// system is over its owner's quota: the rename between the unencrypted views
// is refused for the quota, and the copy, run with CAP_SYS_RESOURCE, passes
// it. Needs a sandbox (for the mounts), a kernel with quota support and the
// capability in this process's permitted set; skips with the reason where
// one is missing.

#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/filestore/filestore.h"
#include "internal/zdpath/service_path.h"
#include "pkg/capability/capability.h"
#include "platform/testing/scratch_mount.h"
#include "vask/files/fd.h"

#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443
#endif

namespace sundrel::filestore {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScratchMount;

constexpr uid_t kOwner = 4321;  // the drive folder's owner, whose quota is full

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

bool PermittedSysResource() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapPrm:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> capability::kCapSysResource) & 1;
    }
  }
  return false;
}

// Sets the block limit of `uid` on the file system of `dir` to what it uses
// now; the reason when the kernel cannot.
std::string FreezeBlockQuota(const fs::path& dir, uid_t uid) {
  vask::files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if_dqblk q{};
  if (::syscall(SYS_quotactl_fd, fd.Get(), QCMD(Q_GETQUOTA, USRQUOTA), uid, &q) != 0) {
    return std::string("read the quota: ") + std::strerror(errno);
  }
  q.dqb_bhardlimit = q.dqb_bsoftlimit = std::max<std::uint64_t>(1, (q.dqb_curspace + 1023) / 1024);
  q.dqb_valid = QIF_BLIMITS;
  if (::syscall(SYS_quotactl_fd, fd.Get(), QCMD(Q_SETQUOTA, USRQUOTA), uid, &q) != 0) {
    return std::string("set the quota: ") + std::strerror(errno);
  }
  return "";
}

// A long entry name: four of them fill a folder block of 1 KiB, so that one
// more entry needs a block, charged to the folder's owner.
std::string LongName(int i) { return std::string(200, 'a' + i); }

class QuotaCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PermittedSysResource()) {
      GTEST_SKIP() << "CAP_SYS_RESOURCE is not in this process's permitted set, so no copy can pass a quota here";
    }
    char tmpl[] = "/tmp/quota-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    drive_ = base_ / "srv" / "d";
    lower_.emplace(ScratchMount::Image((drive_ / ".unencrypted").string(), 8192,
                                       {"-t", "ext4", "-b", "1024", "-O", "quota"}, "usrquota"));
    if (!lower_->Mounted()) GTEST_SKIP() << "no file system with quotas: " << lower_->reason();
    // The encryption layer's view of the drive and of its uploads: other
    // devices than the lower file system, as the layer is.
    data_.emplace(ScratchMount::Tmpfs((drive_ / ".data").string(), "size=1m"));
    uploads_.emplace(ScratchMount::Tmpfs((drive_ / ".uploads").string(), "size=1m"));
    ASSERT_TRUE(data_->Mounted()) << data_->reason();
    ASSERT_TRUE(uploads_->Mounted()) << uploads_->reason();
    lower_data_ = drive_ / ".unencrypted" / ".data";
    lower_uploads_ = drive_ / ".unencrypted" / ".uploads";
    fs::create_directories(lower_data_ / "to");
    fs::create_directories(lower_uploads_);
    fs::create_directories(drive_ / ".data" / "to");
    for (int i = 0; i < 4; ++i) Write(lower_data_ / "to" / LongName(i), "");
    ASSERT_EQ(::chown((lower_data_ / "to").c_str(), kOwner, kOwner), 0);
    if (std::string why = FreezeBlockQuota(lower_data_, kOwner); !why.empty()) GTEST_SKIP() << why;
    // As the service runs: the capability permitted, not effective, so that
    // only the copy started for a quota error holds it.
    capability::SetCapability("CAP_SYS_RESOURCE", {capability::WithEffective(false)});
    lowered_ = true;
  }
  void TearDown() override {
    if (lowered_) capability::SetCapability("CAP_SYS_RESOURCE", {capability::WithEffective(true)});
    data_.reset();
    uploads_.reset();
    lower_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  fs::path base_, drive_, lower_data_, lower_uploads_;
  std::optional<ScratchMount> lower_, data_, uploads_;
  bool lowered_ = false;
};

TEST_F(QuotaCopyTest, CrossDeviceUploadCopyPassesTheQuotaWithTheCapability) {
  // The upload's bytes, seen through both layers.
  Write(drive_ / ".uploads" / "bin", "stored bytes");
  Write(lower_uploads_ / "bin", "stored bytes");
  // Without the capability the rename between the views meets the quota.
  const std::string name = LongName(9);
  ASSERT_NE(::rename((lower_uploads_ / "bin").c_str(), (lower_data_ / "to" / name).c_str()), 0);
  ASSERT_EQ(errno, EDQUOT);

  const zdpath::ServicePaths paths;  // the legacy layout: the drive lies in no service folder
  MoveBeneath(paths, (drive_ / ".data").string(), (drive_ / ".uploads" / "bin").string(),
              (drive_ / ".data" / "to" / name).string(), true, "u1");
  EXPECT_EQ(Read(lower_data_ / "to" / name), "stored bytes");
  EXPECT_FALSE(fs::exists(lower_uploads_ / "bin"));
  EXPECT_FALSE(fs::exists(lower_data_ / "to" / "Unconfirmed u1.upload"));
}

}  // namespace
}  // namespace sundrel::filestore
