/*
 * Exercises the streaming cache on a temporary drive: a source clip is turned into a manifest and
 * a media file below the service folder, and the tests inspect what lies on disk there. The
 * fixture makes a two-second clip.mp4 before each test, and Data and Cache give the source path
 * and the cache path for the same relative name. The tests cover reuse and renewal, refused input,
 * the per-drive lock, and the listing and removal of cache folders.
 */
#include "internal/streaming/manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/streaming/errors.h"
#include "internal/thumbnail/testing_fixture.h"
#include "pkg/ffmpeg/media_testing.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::streaming {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;

// Only exceptions derived from std::exception are turned into text; others pass through to the
// test.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Returns 0 when stat fails. Comparing inodes shows whether a cached file was replaced by a new
// one.
ino_t Inode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class StreamingTest : public thumbnail::testing::DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    ffmpeg::testing::MakeClip(Data("clip.mp4"), 2);
  }
  std::string Cache(const std::string& rel) const { return srv_ + "/.streaming/docs/.data/" + rel; }
  // Built together with the fixture, so before SetUp runs; paths_ belongs to the base class and is
  // therefore constructed first.
  Manager m_{paths_, {}, {}};
};

TEST_F(StreamingTest, ManifestRemuxesOnceAndAgainForANewerFile) {
  const std::string manifest = m_.Manifest(Data("clip.mp4"));
  EXPECT_EQ(manifest, Cache("clip.mp4/vod.m3u8"));
  EXPECT_EQ(m_.Media(Data("clip.mp4")), Cache("clip.mp4/media.mp4"));
  // ffprobe prints one codec name per stream, so the expected text means exactly one video and one
  // audio stream, in that order.
  auto probe = osext::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           Cache("clip.mp4/media.mp4")});
  EXPECT_EQ(probe.out, "h264\naac\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(Cache("clip.mp4")), fs::directory_iterator()), 2);  // no partials

  const ino_t first = Inode(Cache("clip.mp4/media.mp4"));
  m_.Manifest(Data("clip.mp4"));
  EXPECT_EQ(Inode(Cache("clip.mp4/media.mp4")), first);  // current: not remade

  ffmpeg::testing::MakeClip(Data("clip.mp4"), 1);
  // The access time becomes now and the modification time five seconds ahead, so the source is
  // newer than the cached media even where timestamps are coarse.
  const struct timespec later[2] = {{0, UTIME_NOW}, {::time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Data("clip.mp4").c_str(), later, 0), 0);
  m_.Manifest(Data("clip.mp4"));
  EXPECT_NE(Inode(Cache("clip.mp4/media.mp4")), first);
}

TEST_F(StreamingTest, RefusalsAndMedia) {
  Write("notes.txt", "not a video\n");
  // The link points to a playable clip, so being a link is the one thing that can get it refused.
  fs::create_symlink(Data("clip.mp4"), Data("link.mp4"));
  // Audio only in a codec the cache does not carry.
  ffmpeg::testing::MustRun({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300", "-t", "1", "-c:a",
                            "pcm_s16le", Data("tone.mov")});
  try {
    m_.Manifest(Data("missing.mp4"));
    ADD_FAILURE();
  } catch (const Error& e) {
    // rfind with position 0 matches at the start only, which makes this a prefix check.
    EXPECT_EQ(std::string(e.what()).rfind("original file: ", 0), 0u) << e.what();
    EXPECT_TRUE(e.Has("ENOENT"));
  }
  for (const std::string rel : {"notes.txt", "link.mp4", "tone.mov"}) {
    SCOPED_TRACE(rel);
    try {
      m_.Manifest(Data(rel));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(kErrUnsupported)) << e.what();
    }
    EXPECT_FALSE(fs::exists(Cache(rel + "/vod.m3u8")));
  }
  EXPECT_EQ(ErrorText([&] { m_.Manifest(Data("tone.mov")); }), "unsupported audio codec");
  // Media only names the place.
  EXPECT_EQ(m_.Media(Data("other.mp4")), Cache("other.mp4/media.mp4"));
  // Asking for the media path of a file that does not exist must leave no folder behind.
  EXPECT_FALSE(fs::exists(Cache("other.mp4")));
  EXPECT_EQ(ErrorText([&] { FullPathToStreamingDrivePath(paths_, "/elsewhere/a.mp4"); }).rfind("parse service path failed: ", 0), 0u);
  EXPECT_EQ(FullPathToStreamingDrivePath(paths_, Data("a/b.mp4")), Cache("a/b.mp4"));
}

TEST_F(StreamingTest, ALockedDriveIsBlockedUntilUnlocked) {
  m_.CancelAndLockProcessingByDrive(*drive_, "removing shared drive");
  try {
    m_.Manifest(Data("clip.mp4"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrBlockedBySystemOperation));
    EXPECT_EQ(std::string(e.what()), "blocked by system operation: removing shared drive");
  }
  m_.UnlockProcessingByDrive(*drive_);
  EXPECT_TRUE(fs::exists(m_.Manifest(Data("clip.mp4"))));
}

TEST_F(StreamingTest, PoolReadyAndHouseKeeping) {
  m_.Manifest(Data("clip.mp4"));
  ffmpeg::testing::MakeClip(Data("gone.mp4"), 1);
  m_.Manifest(Data("gone.mp4"));
  fs::remove(Data("gone.mp4"));
  // An unfinished folder as an interrupted run would leave it, next to the finished files of
  // clip.mp4.
  fs::create_directories(Cache("clip.mp4/.partial-0000beef"));
  std::ofstream(Cache("clip.mp4/.partial-0000beef/media.mp4")) << "half";

  auto items = m_.List({"pool-1"})["pool-1"];
  // gone.mp4 lost its source, so its cache folder is up for removal, while clip.mp4 still has one
  // and is merely optional.
  ASSERT_EQ(items[thumbnail::path::kRemove].size(), 1u);
  EXPECT_EQ(items[thumbnail::path::kRemove][0].name, Cache("gone.mp4"));
  ASSERT_EQ(items[thumbnail::path::kKept].size(), 1u);  // a young partial folder
  ASSERT_EQ(items[thumbnail::path::kOptional].size(), 1u);
  EXPECT_EQ(items[thumbnail::path::kOptional][0].name, Cache("clip.mp4"));
  m_.DeleteItem(items[thumbnail::path::kRemove][0]);
  EXPECT_FALSE(fs::exists(Cache("gone.mp4")));
  // A path in the source data, outside the cache, must be refused.
  EXPECT_THROW(m_.DeleteItem({Data(""), 0}), Error);

  // Unlike List, which keeps a young partial folder, the ready hook removes it at once.
  m_.OnStoragePoolReady("pool-1");
  EXPECT_FALSE(fs::exists(Cache("clip.mp4/.partial-0000beef")));
  EXPECT_TRUE(fs::exists(Cache("clip.mp4/vod.m3u8")));
}

}  // namespace
}  // namespace sundrel::streaming
