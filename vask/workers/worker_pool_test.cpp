/*
 * Drives the pool through TrySubmit with jobs that count, wait at a gate or watch the stop token,
 * and checks its answers and its Running and Workers counts. A job's own counter moves before its
 * worker is idle or gone, so tests that depend on the worker's state poll the pool's counts too.
 */
#include "vask/workers/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/workers/test_gate.h"

namespace vask::workers {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::Gate;

TEST(WorkerPool, IdleWorkersAreReusedAndExpireOnlyWithAnExpiry) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds expiry;
    bool expires;
  } cases[] = {{"with an expiry", 50ms, true}, {"without one", WorkerPool::kNoExpiry, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerPool pool({.max_workers = 3, .idle_expiry = c.expiry});
    std::atomic<int> done{0};
    ASSERT_EQ(pool.TrySubmit([&] { ++done; }), WorkerPool::Submit::kAccepted);
    // The job raises done before its worker counts itself idle. Submitting in that gap would start
    // a second worker, as max_workers is 3, so Running must reach 0 first.
    ASSERT_TRUE(Eventually([&] { return done == 1 && pool.Running() == 0; }));
    ASSERT_EQ(pool.TrySubmit([&] { ++done; }), WorkerPool::Submit::kAccepted);
    ASSERT_TRUE(Eventually([&] { return done == 2; }));
    EXPECT_EQ(pool.Workers(), 1u) << "the idle worker took the second job";
    if (c.expires) {
      EXPECT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
    } else {
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(pool.Workers(), 1u);
    }
    ASSERT_EQ(pool.TrySubmit([&] { ++done; }), WorkerPool::Submit::kAccepted);
    EXPECT_TRUE(Eventually([&] { return done == 3; }));
  }
}

// Every worker busy: a job waits while the queue has room, then is refused.
TEST(WorkerPool, ABusyPoolQueuesUpToItsBoundThenRefuses) {
  for (std::size_t queued : {0u, 2u}) {
    SCOPED_TRACE(queued);
    WorkerPool pool({.max_workers = 2, .max_queued = queued});
    Gate gate;
    std::atomic<int> ran{0};
    // With queued at 2, two jobs start the workers and two wait, so the fifth is refused; with 0
    // the third is.
    for (std::size_t i = 0; i < 2 + queued; ++i) {
      ASSERT_EQ(pool.TrySubmit([&] {
        gate.Wait();
        ++ran;
      }),
                WorkerPool::Submit::kAccepted)
          << i;
    }
    EXPECT_EQ(pool.TrySubmit([] { ADD_FAILURE() << "ran past the bound"; }), WorkerPool::Submit::kBusy);
    EXPECT_EQ(pool.Workers(), 2u);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return ran == static_cast<int>(2 + queued); })) << "a queued job was stranded";
  }
}

TEST(WorkerPool, AFaultGoesToTheHandlerAndTheWorkerLives) {
  std::atomic<int> faults{0};
  WorkerPool pool({.max_workers = 1, .on_fault = [&](std::exception_ptr e) {
                     try {
                       // The handler must rethrow to learn the type. Another type would escape it,
                       // be swallowed by the pool and leave the count at 0.
                       std::rethrow_exception(e);
                     } catch (const std::runtime_error&) {
                       ++faults;
                     }
                   }});
  ASSERT_EQ(pool.TrySubmit([] { throw std::runtime_error("boom"); }), WorkerPool::Submit::kAccepted);
  // With one worker and no queue, the next submission would be kBusy until that worker is idle.
  ASSERT_TRUE(Eventually([&] { return faults == 1 && pool.Running() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_EQ(pool.TrySubmit([&] { ran = true; }), WorkerPool::Submit::kAccepted);
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(WorkerPool, CloseDropsWaitingJobsStopsAndJoins) {
  std::atomic<int> stopped{0};
  std::atomic<bool> queued_ran{false};
  WorkerPool pool({.max_workers = 2, .max_queued = 1});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pool.TrySubmit([&] {
      Gate never;
      // This gate is never opened, so the job ends only by the pool's stop token.
      never.Wait(pool.StopToken());
      std::this_thread::sleep_for(20ms);
      ++stopped;
    }),
              WorkerPool::Submit::kAccepted);
  }
  // Both workers are held, so this job waits in the queue; if Close left it there, a freed worker
  // would run it.
  ASSERT_EQ(pool.TrySubmit([&] { queued_ran = true; }), WorkerPool::Submit::kAccepted);
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 2; }));
  pool.Close();
  EXPECT_EQ(stopped.load(), 2) << "Close returned before its jobs";
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_FALSE(queued_ran.load()) << "a waiting job ran after Close";
  EXPECT_EQ(pool.TrySubmit([] {}), WorkerPool::Submit::kClosed);
}

TEST(WorkerPool, ReleaseRefusesButLetsAcceptedJobsFinishWithoutWaiting) {
  Gate gate;
  std::atomic<int> ran{0};
  WorkerPool pool({.max_workers = 1, .max_queued = 1});
  auto job = [&] {
    gate.Wait(pool.StopToken());
    ++ran;
  };
  ASSERT_EQ(pool.TrySubmit(job), WorkerPool::Submit::kAccepted);
  // The first job holds the only worker, so this one is still queued when Release comes and has to
  // run all the same.
  ASSERT_EQ(pool.TrySubmit(job), WorkerPool::Submit::kAccepted);
  pool.Release();
  EXPECT_EQ(pool.TrySubmit([] {}), WorkerPool::Submit::kClosed);
  EXPECT_FALSE(pool.StopToken().stop_requested()) << "Release stops nothing";
  EXPECT_EQ(ran.load(), 0) << "Release waited";
  gate.Open();
  // This pool has no expiry, so a count of 0 shows that the release ended the worker.
  EXPECT_TRUE(Eventually([&] { return ran == 2 && pool.Workers() == 0; }));
}

TEST(WorkerPool, TheDestructorWaitsForEveryAcceptedJob) {
  std::atomic<int> ran{0};
  std::atomic<int> saw_stop{0};
  {
    WorkerPool pool({.max_workers = 1, .max_queued = 1});
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(pool.TrySubmit([&] {
        // Gives the destructor time to request the stop before the first job reads it; the second
        // job runs after the first.
        std::this_thread::sleep_for(20ms);
        saw_stop += pool.StopToken().stop_requested() ? 1 : 0;
        ++ran;
      }),
                WorkerPool::Submit::kAccepted);
    }
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(saw_stop.load(), 2) << "the stop is requested before the wait";
}

TEST(WorkerPool, WorkersAreNumberedBelowTheMaximum) {
  WorkerPool pool({.max_workers = 3, .idle_expiry = 20ms});
  std::mutex mu;
  std::set<std::size_t> seen;
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    // The gate holds all three jobs at once, so each needs a worker of its own and the numbers 0,
    // 1 and 2 are in use together.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(pool.TrySubmit([&] {
        {
          std::lock_guard lock(mu);
          seen.insert(WorkerPool::CurrentWorker());
        }
        gate.Wait();
      }),
                WorkerPool::Submit::kAccepted);
    }
    gate.Open();
    // Lets the workers expire so that the next round starts new ones; numbers not given back would
    // climb to 3 and beyond.
    ASSERT_TRUE(Eventually([&] { return pool.Workers() == 0; })) << "round " << round;
  }
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2}));
}

TEST(WorkerPool, BadSizesAreRefused) {
  // Each bad value is tried with the other one valid, so each check has to refuse by itself.
  EXPECT_THROW(WorkerPool(0, 1s, nullptr), vask::errors::Error);
  EXPECT_THROW(WorkerPool(1, 0s, nullptr), vask::errors::Error);
  EXPECT_THROW(WorkerPool({.max_workers = 0}), vask::errors::Error);
}

}  // namespace
}  // namespace vask::workers
