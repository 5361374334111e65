#include "internal/storage/worker_pool.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/storage/task_test_util.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::WaitUntil;

TEST(WorkerPoolTest, IdleWorkersAreReusedThenExpire) {
  WorkerPool pool(4, 100ms, nullptr);
  std::atomic<int> done{0};
  ASSERT_EQ(pool.TrySubmit([&] { ++done; }), WorkerPool::Submit::kAccepted);
  ASSERT_TRUE(WaitUntil([&] { return done == 1 && pool.Running() == 0; }));
  ASSERT_EQ(pool.TrySubmit([&] { ++done; }), WorkerPool::Submit::kAccepted);
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }));
  EXPECT_EQ(pool.Workers(), 1u);  // the idle worker took the second job
  EXPECT_TRUE(WaitUntil([&] { return pool.Workers() == 0; }, 5s));
  ASSERT_EQ(pool.TrySubmit([&] { ++done; }), WorkerPool::Submit::kAccepted);
  EXPECT_TRUE(WaitUntil([&] { return done == 3; }));
}

TEST(WorkerPoolTest, FullPoolRefusesReleasedPoolCloses) {
  WorkerPool pool(2, 1min, nullptr);
  Gate gate;
  EXPECT_EQ(pool.TrySubmit([&] { gate.Wait(); }), WorkerPool::Submit::kAccepted);
  EXPECT_EQ(pool.TrySubmit([&] { gate.Wait(); }), WorkerPool::Submit::kAccepted);
  EXPECT_EQ(pool.TrySubmit([] {}), WorkerPool::Submit::kBusy);
  pool.Release();
  EXPECT_EQ(pool.TrySubmit([] {}), WorkerPool::Submit::kClosed);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return pool.Workers() == 0; }));
}

TEST(WorkerPoolTest, FaultGoesToTheHandlerAndTheWorkerLives) {
  std::atomic<int> faults{0};
  WorkerPool pool(1, 1min, [&](std::exception_ptr) { ++faults; });
  ASSERT_EQ(pool.TrySubmit([] { throw std::runtime_error("boom"); }), WorkerPool::Submit::kAccepted);
  ASSERT_TRUE(WaitUntil([&] { return faults == 1 && pool.Running() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_EQ(pool.TrySubmit([&] { ran = true; }), WorkerPool::Submit::kAccepted);
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(WorkerPoolTest, BadSizesAreRefused) {
  EXPECT_THROW(WorkerPool(0, 1s, nullptr), vask::errors::Error);
  EXPECT_THROW(WorkerPool(1, 0s, nullptr), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::storage
