/*
 * Drives the store with a hand-set clock in seconds, so the ten-minute limit can be tested to the
 * second without waiting.
 */
#include "internal/upload/status_store.h"

#include <atomic>

#include <gtest/gtest.h>

namespace sundrel::upload {
namespace {

using namespace std::chrono_literals;

TEST(StatusStoreTest, FinishedEntriesLastTenMinutesProcessingOnesStay) {
  std::atomic<std::int64_t> now{1'000'000};
  StatusStore s([&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); });

  s.Set("a", UploadStatus::kProcessing, "owner-a");
  s.Set("stuck", UploadStatus::kProcessing, "owner-s");
  ASSERT_TRUE(s.Get("a"));
  EXPECT_EQ(StatusText(s.Get("a")->status), "processing");
  EXPECT_EQ(s.Get("a")->owner_id, "owner-a");

  s.Set("a", UploadStatus::kCompleted);
  EXPECT_EQ(StatusText(s.Get("a")->status), "completed");
  EXPECT_EQ(s.Get("a")->owner_id, "owner-a");  // an empty owner keeps the stored one

  now += 5 * 60;
  s.Set("b", UploadStatus::kFailed, "owner-b");
  // 300 + 299 = 599 seconds since "a" ended, one short of the 600 at which it is dropped.
  now += 5 * 60 - 1;
  EXPECT_TRUE(s.Get("a"));  // 9:59 after its end
  now += 1;
  EXPECT_FALSE(s.Get("a"));  // 10:00
  ASSERT_TRUE(s.Get("b"));
  EXPECT_EQ(StatusText(s.Get("b")->status), "failed");
  // "b" ended 300 seconds after "a", so it is now exactly 600 seconds old.
  now += 5 * 60;
  EXPECT_FALSE(s.Get("b"));
  now += 24 * 3600;
  s.Cleanup();
  // Without an end time an entry has no age, so even a forced sweep a day later keeps it.
  ASSERT_TRUE(s.Get("stuck"));
  EXPECT_EQ(StatusText(s.Get("stuck")->status), "processing");
  EXPECT_FALSE(s.Get("never"));
}

}  // namespace
}  // namespace sundrel::upload
