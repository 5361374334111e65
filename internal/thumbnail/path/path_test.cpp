/*
 * Checks how full drive paths map into the media caches and how cache entries are deleted, using
 * the temporary service folder the fixture builds. Mapping is tested on strings alone, while the
 * removal tests create real folders and links below the cache and then look at the disk.
 */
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
  // Just the cache folder's name is put between srv_ and the rest, so "docs/.data/a/b.jpg" is kept
  // whole and no thumbnail suffix is added.
  EXPECT_EQ(FullPathToThumbDrivePath(paths_, Data("a/b.jpg")), srv_ + "/.thumbnails/docs/.data/a/b.jpg");
  EXPECT_EQ(FullPathToThumbDrivePath(paths_, srv_ + "/docs"), srv_ + "/.thumbnails/docs");
  EXPECT_EQ(FullPathToCachePath(paths_, Data("v.mp4"), kStreamingDir), srv_ + "/.streaming/docs/.data/v.mp4");
  // Four kinds of bad input: outside the service folder, climbing out, relative and empty. The
  // second climbs from docs/.data through docs and srv_ to the folder above it, so it ends at
  // root_/etc/passwd although its text begins with srv_.
  for (const std::string bad : {std::string("/elsewhere/docs/.data/a.jpg"), Data("../../../etc/passwd"),
                                std::string("docs/.data/a.jpg"), std::string()}) {
    SCOPED_TRACE(bad);
    try {
      FullPathToThumbDrivePath(paths_, bad);
      ADD_FAILURE() << "mapped";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(kErrInvalidPath)) << e.what();
    }
  }
  EXPECT_TRUE(InCache(paths_, srv_ + "/.thumbnails/docs/.data/a.jpg.thumb.jpg", kThumbnailsDir));
  // The cache folder itself does not count as a cache item.
  EXPECT_FALSE(InCache(paths_, srv_ + "/.thumbnails", kThumbnailsDir));
  // This begins with the cache folder's text but resolves to the drive's own file, so comparing
  // prefixes without resolving ".." would accept it.
  EXPECT_FALSE(InCache(paths_, srv_ + "/.thumbnails/../docs/.data/a.jpg", kThumbnailsDir));
  EXPECT_FALSE(InCache(paths_, Data("a.jpg"), kThumbnailsDir));
  EXPECT_FALSE(InCache(paths_, srv_ + "/.streaming/docs/x", kThumbnailsDir));
}

// The service folders are those of the slot handed in, not another's.
TEST_F(CachePathTest, CachePathsFollowTheServicePathsHandedIn) {
  EXPECT_EQ(FullPathToCachePath(paths_, Data("v.mp4"), kStreamingDir), srv_ + "/.streaming/docs/.data/v.mp4");
  EXPECT_TRUE(InCache(paths_, srv_ + "/.thumbnails/docs/.data/a.jpg.thumb.jpg", kThumbnailsDir));
  const zdpath::ServicePaths legacy;
  // These paths were never given the fixture's helper, so the same file that mapped above has no
  // known service folder here.
  EXPECT_THROW(FullPathToCachePath(legacy, Data("v.mp4"), kStreamingDir), Error) << "unknown to the legacy paths";
  const fs::path cache = srv_ + "/.streaming/docs/.data/gone";
  fs::create_directories(cache);
  // The name extends "docs", whose cache does exist; the last expectation shows that cache
  // survives both removals.
  EXPECT_FALSE(RemoveDriveCache(paths_, srv_ + "/docs-removed", kStreamingDir)) << "no cache folder";
  fs::create_directories(srv_ + "/.streaming/old/.data");
  EXPECT_TRUE(RemoveDriveCache(paths_, srv_ + "/old", kStreamingDir));
  EXPECT_FALSE(fs::exists(srv_ + "/.streaming/old"));
  EXPECT_TRUE(fs::exists(cache));
}

// Removing a cache item never reaches outside the cache, nor through a
// link placed in it.
TEST_F(CachePathTest, RemoveCacheItemStaysInTheCache) {
  Write("keep.txt", "mine");
  const fs::path cache = srv_ + "/.thumbnails/docs/.data";
  fs::create_directories(cache);
  // The link leads to the drive's real data folder, so a removal that followed it would delete
  // keep.txt.
  fs::create_symlink(Data(""), cache / "link");
  RemoveCacheItem(paths_, {(cache / "link").string(), 0}, kThumbnailsDir);
  // Looks at the link itself; a plain exists() would follow it and say no for a dangling link too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "link")));
  EXPECT_TRUE(fs::exists(Data("keep.txt")));
  EXPECT_THROW(RemoveCacheItem(paths_, {Data("keep.txt"), 0}, kThumbnailsDir), Error);
  EXPECT_THROW(RemoveCacheItem(paths_, {srv_ + "/.thumbnails/../docs/.data/keep.txt", 0}, kThumbnailsDir), Error);
  EXPECT_TRUE(fs::exists(Data("keep.txt")));
  RemoveCacheItem(paths_, {(cache / "missing").string(), 0}, kThumbnailsDir);  // no failure
}

}  // namespace
}  // namespace sundrel::thumbnail::path
