#include "internal/thumbnail/path/path.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/thumbnail/path/errors.h"
#include "internal/thumbnail/testing_fixture.h"
#include "vask/errors/error.h"

namespace sundrel::thumbnail::path {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;

class CachePathTest : public testing::DriveFixture {};

TEST_F(CachePathTest, CachePathsMirrorTheFileBelowTheServiceFolder) {
  EXPECT_EQ(FullPathToThumbDrivePath(Data("a/b.jpg")), srv_ + "/.thumbnails/docs/.data/a/b.jpg");
  EXPECT_EQ(FullPathToThumbDrivePath(srv_ + "/docs"), srv_ + "/.thumbnails/docs");
  EXPECT_EQ(FullPathToCachePath(Data("v.mp4"), kStreamingDir), srv_ + "/.streaming/docs/.data/v.mp4");
  for (const std::string bad : {std::string("/elsewhere/docs/.data/a.jpg"), Data("../../../etc/passwd"),
                                std::string("docs/.data/a.jpg"), std::string()}) {
    SCOPED_TRACE(bad);
    try {
      FullPathToThumbDrivePath(bad);
      ADD_FAILURE() << "mapped";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(kErrInvalidPath)) << e.what();
    }
  }
  EXPECT_TRUE(InCache(srv_ + "/.thumbnails/docs/.data/a.jpg.thumb.jpg", kThumbnailsDir));
  EXPECT_FALSE(InCache(srv_ + "/.thumbnails", kThumbnailsDir));
  EXPECT_FALSE(InCache(srv_ + "/.thumbnails/../docs/.data/a.jpg", kThumbnailsDir));
  EXPECT_FALSE(InCache(Data("a.jpg"), kThumbnailsDir));
  EXPECT_FALSE(InCache(srv_ + "/.streaming/docs/x", kThumbnailsDir));
}

// Removing a cache item never reaches outside the cache, nor through a
// link placed in it.
TEST_F(CachePathTest, RemoveCacheItemStaysInTheCache) {
  Write("keep.txt", "mine");
  const fs::path cache = srv_ + "/.thumbnails/docs/.data";
  fs::create_directories(cache);
  fs::create_symlink(Data(""), cache / "link");
  RemoveCacheItem({(cache / "link").string(), 0}, kThumbnailsDir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "link")));
  EXPECT_TRUE(fs::exists(Data("keep.txt")));
  EXPECT_THROW(RemoveCacheItem({Data("keep.txt"), 0}, kThumbnailsDir), Error);
  EXPECT_THROW(RemoveCacheItem({srv_ + "/.thumbnails/../docs/.data/keep.txt", 0}, kThumbnailsDir), Error);
  EXPECT_TRUE(fs::exists(Data("keep.txt")));
  RemoveCacheItem({(cache / "missing").string(), 0}, kThumbnailsDir);  // no failure
}

}  // namespace
}  // namespace sundrel::thumbnail::path
