/*
 * Checks expiry, eviction order and removal by task on the thumbnail cache without sleeping. The
 * fixture owns the time, each test hands its clock to a new cache, and moving the fixture's time
 * forward ages the entries already stored.
 */
#include "internal/protect/m365backup/media/thumbnail_cache.h"

#include <atomic>

#include <gtest/gtest.h>

namespace sundrel::protect::m365backup::media {
namespace {

using namespace std::chrono_literals;

class ThumbnailCacheTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 10h;
  // Captures the fixture, not a time value, so later changes to now reach a cache built earlier.
  ThumbnailCache::Clock Clock() {
    return [this] { return now; };
  }
};

TEST_F(ThumbnailCacheTest, EntriesExpireAnHourAfterTheyWereStoredWhateverTheReads) {
  ThumbnailCache cache(kThumbnailCacheSize, kThumbnailCacheTTL, Clock());
  EXPECT_FALSE(cache.Add("t", "u", "i", 1, "jpeg"));
  now += 30min;
  EXPECT_EQ(cache.Get("t", "u", "i", 1), "jpeg");
  EXPECT_FALSE(cache.Get("t", "u", "i", 2));
  // 30 + 31 = 61 minutes since the store; the read at 30 minutes must not have extended it.
  now += 31min;
  EXPECT_FALSE(cache.Get("t", "u", "i", 1));
  // Storing again restarts the hour.
  cache.Add("t", "u", "i", 1, "a");
  now += 50min;
  cache.Add("t", "u", "i", 1, "b");
  // 100 minutes after "a" but only 50 after "b", so the entry is still live.
  now += 50min;
  EXPECT_EQ(cache.Get("t", "u", "i", 1), "b");
}

TEST_F(ThumbnailCacheTest, TheEntryPastCapacityDropsTheLeastRecentlyUsed) {
  ThumbnailCache cache(kThumbnailCacheSize, kThumbnailCacheTTL, Clock());
  for (std::uint64_t v = 0; v < kThumbnailCacheSize; ++v) EXPECT_FALSE(cache.Add("t", "u", "i", v, "x"));
  ASSERT_TRUE(cache.Get("t", "u", "i", 0));  // now the most recently used
  // Versions 0 to 1023 fill the cache, so version 1024 forces one out: version 1, because 0 was
  // just read.
  EXPECT_TRUE(cache.Add("t", "u", "i", kThumbnailCacheSize, "x"));
  EXPECT_EQ(cache.Size(), kThumbnailCacheSize);
  EXPECT_TRUE(cache.Get("t", "u", "i", 0));
  EXPECT_FALSE(cache.Get("t", "u", "i", 1));
}

TEST_F(ThumbnailCacheTest, RemoveTasksDropsOnlyThoseTasks) {
  ThumbnailCache cache(kThumbnailCacheSize, kThumbnailCacheTTL, Clock());
  cache.Add("a", "u", "i", 1, "x");
  cache.Add("a", "u", "j", 1, "x");
  cache.Add("b", "u", "i", 1, "x");
  // Keys are not confused by parts that contain the separator.
  cache.Add("a:u", "i", "k", 1, "x");
  EXPECT_EQ(cache.RemoveTasks({"a"}), 2u);
  EXPECT_FALSE(cache.Get("a", "u", "i", 1));
  EXPECT_TRUE(cache.Get("b", "u", "i", 1));
  EXPECT_TRUE(cache.Get("a:u", "i", "k", 1));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::media
