// The Btrfs cache mounts through the daemon stand-in making real bind
// mounts, in a mount namespace of the test's own.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/encryption/system/cache.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/system/test_daemon.h"

namespace sundrel::encryption::system {
namespace {

namespace fs = std::filesystem;

// Follows a file through a mount, its undo and a reset. The file has to vanish from the cache path
// and remain in the plaintext area, which shows that undoing detaches the mount and deletes
// nothing.
TEST(CacheMountsTest, ThumbnailsLandInsideTheEncryptedAreaUntilUnmounted) {
  testing::TestVolume vol;
  std::string srv = vol.Pool("p1");
  testing::TestDaemon zd(vol.Dir().string(), true);
  auto zdc = zd.Client();

  std::string d = testing::TestVolume::Drive(srv + "/Projects");
  EncryptionPath ep(vol.Paths(), d);
  CacheFolders cache(vol.Paths(), zdc.get());
  Undo undo = cache.MountDir(CacheKind::kThumbnail, d, ep);
  std::string point = srv + "/.thumbnails/Projects";
  std::ofstream(point + "/a.thumb.jpg") << "jpg";
  EXPECT_TRUE(fs::exists(ep.UnencryptedThumbnailDir() + "/a.thumb.jpg"));
  // The daemon reads its mounts back from the mount table.
  auto found = zdc->DriveEcryptfsMountFind();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].target, point);
  EXPECT_EQ(found[0].source, ep.UnencryptedThumbnailDir());
  undo();
  EXPECT_FALSE(fs::exists(point + "/a.thumb.jpg"));
  EXPECT_TRUE(zdc->DriveEcryptfsMountFind().empty());
  EXPECT_TRUE(fs::exists(ep.UnencryptedThumbnailDir() + "/a.thumb.jpg"));

  // A reset takes the real mounts with the recorded ones.
  cache.MountDir(CacheKind::kStreaming, d, ep);
  std::ofstream(srv + "/.streaming/Projects/vod.m3u8") << "m3u8";
  zd.Daemon().Reset();
  EXPECT_FALSE(fs::exists(srv + "/.streaming/Projects/vod.m3u8"));
  EXPECT_TRUE(fs::exists(ep.UnencryptedStreamingDir() + "/vod.m3u8"));
}


// An open file descriptor keeps a mount busy. The ordinary unmount must then fail as a conflict
// and change nothing, while a reset goes through regardless.
TEST(CacheMountsTest, AMountInUseStaysWithAConflictUntilItsLastUserLetsGo) {
  testing::TestVolume vol;
  std::string srv = vol.Pool("p1");
  testing::TestDaemon zd(vol.Dir().string(), true);
  auto zdc = zd.Client();
  std::string d = testing::TestVolume::Drive(srv + "/Busy");
  EncryptionPath ep(vol.Paths(), d);
  CacheFolders cache(vol.Paths(), zdc.get());
  cache.MountDir(CacheKind::kThumbnail, d, ep);
  std::string point = srv + "/.thumbnails/Busy";
  std::ofstream(point + "/open.jpg") << "jpg";

  int fd = ::open((point + "/open.jpg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  try {
    zdc->DriveEcryptfsUnmount(point);
    // Reached only when the unmount did not throw; without it the test would pass silently in that
    // case.
    ADD_FAILURE() << "a busy mount was unmounted";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kConflict) << e.what();
  }
  EXPECT_TRUE(fs::exists(point + "/open.jpg"));  // still mounted
  // The refused unmount must not drop the mount from the list either, or the later attempt would
  // have nothing to find.
  EXPECT_EQ(zdc->DriveEcryptfsMountFind().size(), 1u);
  ::close(fd);

  // The same call as before succeeds once the descriptor is closed, so the earlier refusal left
  // nothing behind that blocks it.
  zdc->DriveEcryptfsUnmount(point);
  EXPECT_FALSE(fs::exists(point + "/open.jpg"));
  EXPECT_TRUE(zdc->DriveEcryptfsMountFind().empty());

  // A reset takes a mount in use all the same.
  cache.MountDir(CacheKind::kThumbnail, d, ep);
  // The file need not be written again: it stayed in the plaintext area and shows up at the cache
  // path with the new mount.
  fd = ::open((point + "/open.jpg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Runs while the descriptor is still open, which is the state that made the ordinary unmount
  // fail above.
  zd.Daemon().Reset();
  ::close(fd);
  EXPECT_FALSE(fs::exists(point + "/open.jpg"));
}

}  // namespace
}  // namespace sundrel::encryption::system
