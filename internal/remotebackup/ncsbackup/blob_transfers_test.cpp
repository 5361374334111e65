// Blob transfers: never more than the limit at work, completions on the
// submitting thread, and a completion's exception leaving Submit and Wait
// while the other transfers end before the transfers are gone.

#include "internal/remotebackup/ncsbackup/blob_transfers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sundrel::remotebackup::ncsbackup {
namespace {

TEST(BlobTransfersTest, KeepsTheLimitAndCompletesOnTheSubmittingThread) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{4}, std::size_t{16}}) {
    SCOPED_TRACE(limit);
    std::atomic<int> running{0}, most{0};
    std::vector<int> completed;
    const auto owner = std::this_thread::get_id();
    {
      BlobTransfers t({}, limit);
      for (int i = 0; i < 64; ++i) {
        t.Submit(
            [&] {
              const int now = ++running;
              for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              --running;
            },
            [&, i](std::exception_ptr err) {
              EXPECT_FALSE(err);
              EXPECT_EQ(std::this_thread::get_id(), owner);
              completed.push_back(i);
            });
      }
      t.Wait();
      EXPECT_EQ(completed.size(), 64u);
    }
    EXPECT_LE(most.load(), static_cast<int>(limit));
    // With room for several, several ran at once.
    if (limit > 1) EXPECT_GT(most.load(), 1);
  }
}

TEST(BlobTransfersTest, AFailureReachesItsCompletionWhichLeavesWhileTheRestEnd) {
  std::atomic<int> ended{0};
  int started = 0;
  {
    BlobTransfers t({}, 4);
    // The failed transfer ends first; its completion throws from the Submit
    // that waits for a slot, or from Wait.
    EXPECT_THROW(
        {
          for (int i = 0; i < 8; ++i) {
            t.Submit(
                [&, i] {
                  std::this_thread::sleep_for(std::chrono::milliseconds(i == 2 ? 0 : 20));
                  ++ended;
                  if (i == 2) throw std::runtime_error("refused");
                },
                [i](std::exception_ptr err) {
                  EXPECT_EQ(err != nullptr, i == 2);
                  if (err) std::rethrow_exception(err);
                });
            ++started;
          }
          t.Wait();
        },
        std::runtime_error);
  }
  // The transfers ended only once everything started had.
  EXPECT_GE(started, 3);
  EXPECT_EQ(ended.load(), started);
}

}  // namespace
}  // namespace sundrel::remotebackup::ncsbackup
