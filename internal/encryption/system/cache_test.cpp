#include "internal/encryption/system/cache.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/system/test_pool.h"
#include "pkg/osext/osext.h"
#include "internal/encryption/system/test_daemon.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  // The recorded mounts: mount point (below the daemon's root) to source.
  std::map<std::string, std::string> Mounts() {
    std::map<std::string, std::string> out;
    nlohmann::json state = zd_.Daemon().State();
    if (!state.contains("mounts")) return out;
    for (auto& [point, v] : state["mounts"].items()) out["/" + point] = "/" + v["source"].get<std::string>();
    return out;
  }
  std::string Rel(const std::string& abs) { return abs.substr(vol_.Dir().string().size()); }

  testing::TestVolume vol_;
  std::string srv_ = vol_.Pool("p1");
  testing::TestDaemon zd_{vol_.Dir().string()};
  std::shared_ptr<client::Client> zdc_ = zd_.Client();
};

TEST_F(CacheTest, BtrfsMountsAndTheirUndos) {
  std::string d = testing::TestVolume::Drive(srv_ + "/Projects");
  EncryptionPath ep(vol_.Paths(), d);
  CacheFolders cache(vol_.Paths(), zdc_.get());
  Undo undo = cache.MountDir(CacheKind::kThumbnail, d, ep);
  std::string point = srv_ + "/.thumbnails/Projects";
  EXPECT_TRUE(fs::is_directory(d + "/.unencrypted/.thumbnails/.main"));
  EXPECT_EQ((fs::status(point).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(Mounts(), (std::map<std::string, std::string>{{Rel(point), Rel(d + "/.unencrypted/.thumbnails/.main")}}));
  undo();
  EXPECT_TRUE(Mounts().empty());

  cache.MountDir(CacheKind::kStreaming, d, ep);
  Undo remount = cache.UnmountDir(CacheKind::kStreaming, d, ep);
  EXPECT_TRUE(Mounts().empty());
  remount();
  EXPECT_EQ(Mounts().count(Rel(srv_ + "/.streaming/Projects")), 1u);
  EXPECT_THROW(cache.UnmountDir(CacheKind::kThumbnail, d, ep), vask::errors::Error);  // nothing mounted there
}

TEST_F(CacheTest, QuotaRefusalIsWorkedAroundWithTheCapabilityRaisedMkdir) {
  std::string d = testing::TestVolume::Drive(srv_ + "/Projects");
  EncryptionPath ep(vol_.Paths(), d);
  std::string area = ep.UnencryptedThumbnailDir();
  auto quota_full = [&](const std::string& dir) {
    if (dir == area) throw osext::PathError("mkdir", dir, EDQUOT);
    MakeDirs(dir);
  };
  std::vector<std::string> past_quota;
  CacheFolders cache(vol_.Paths(), zdc_.get(), quota_full, [&](const std::string& dir) {
    past_quota.push_back(dir);
    MakeDirs(dir);
  });
  cache.MountDir(CacheKind::kThumbnail, d, ep);
  EXPECT_EQ(past_quota, std::vector<std::string>{area});
  EXPECT_TRUE(fs::is_directory(area));
  EXPECT_EQ(Mounts().count(Rel(srv_ + "/.thumbnails/Projects")), 1u);

  // When the capability-raised mkdir fails too, the first error is the answer.
  CacheFolders failing(vol_.Paths(), zdc_.get(), quota_full, [](const std::string&) { throw vask::errors::Internal("mkdir failed"); });
  try {
    failing.MountDir(CacheKind::kThumbnail, d, ep);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(osext::IsQuotaExceededError(&e)) << e.what();
    EXPECT_EQ(std::string(e.what()).find("create unencrypted"), std::string::npos) << "unwrapped";
  }
  // Any other creation failure is wrapped.
  CacheFolders other(vol_.Paths(), zdc_.get(), [](const std::string& dir) { throw osext::PathError("mkdir", dir, EACCES); });
  try {
    other.MountDir(CacheKind::kStreaming, d, ep);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("create unencrypted streaming dir: ")) << e.what();
  }
}

TEST(MakeDirsPastQuotaTest, RunsMkdirWithTheCapability) {
  if (::prctl(PR_CAPBSET_READ, kCapSysResource, 0, 0, 0) != 1) GTEST_SKIP() << "CAP_SYS_RESOURCE is not available here";
  char tmpl[] = "/tmp/encryption-mkdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/a/b/c";
  MakeDirsPastQuota(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  fs::remove_all(tmpl);
}

TEST_F(CacheTest, ZFSLinks) {
  std::string d = srv_ + "/homes/user1";
  fs::create_directories(d + "/.data");
  ZFSEncryptionPath p(vol_.Paths(), d);
  CacheFolders cache(vol_.Paths(), zdc_.get());
  std::string link = srv_ + "/.thumbnails/homes/user1";
  std::string root_link = srv_ + "/.thumbnails/.snapshot/homes/user1";

  // Made fresh, with the encrypted-area folder; the undo removes the link.
  Undo undo = cache.SymlinkMainDir(CacheKind::kThumbnail, p);
  EXPECT_EQ(fs::read_symlink(link), p.UnencryptedThumbnailDir());
  EXPECT_TRUE(fs::is_directory(p.UnencryptedThumbnailDir()));
  undo();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // A link that points elsewhere is replaced; one that points right is kept.
  fs::create_directories(fs::path(root_link).parent_path());
  fs::create_directory_symlink("/", root_link);
  cache.SymlinkSnapshotRootDir(CacheKind::kThumbnail, p);
  EXPECT_EQ(fs::read_symlink(root_link), p.UnencryptedThumbnailSnapshotRootDir());
  Undo kept = cache.SymlinkSnapshotRootDir(CacheKind::kThumbnail, p);
  EXPECT_EQ(fs::read_symlink(root_link), p.UnencryptedThumbnailSnapshotRootDir());
  kept();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_link)));

  // A folder standing there is refused and left as it is.
  std::string stream_link = srv_ + "/.streaming/homes/user1";
  fs::create_directories(stream_link + "/keep");
  try {
    cache.SymlinkMainDir(CacheKind::kStreaming, p);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "existing path " + stream_link + " is not a symlink");
  }
  EXPECT_TRUE(fs::is_directory(stream_link + "/keep"));
}

}  // namespace
}  // namespace sundrel::encryption::system
