/*
 * Drives Throttler with real threads and short sleeps, checking which functions ran, when, and
 * whether two overlapped. Several tests hold a first run open with Gate, queue more jobs behind it
 * and then release it. Threads are joined before plain variables they wrote are read, so the
 * checks need no further locking.
 */
#include "internal/zdc/throttle/throttle.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sundrel::zdc::throttle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A function that blocks until released, so that a test holds a run open.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  // Taken from `release`, so it must be declared after it; members are initialised in declaration
  // order.
  std::shared_future<void> released = release.get_future().share();
  void Enter() {
    // A promise takes its value once, so a gate serves a single run; a second Enter would throw.
    entered.set_value();
    released.wait();
  }
};

TEST(ThrottlerTest, AJobWithNothingPendingRunsAtOnce) {
  // With an hour between runs, a paced first run would never finish.
  Throttler t(vask::ctx::Background(), 1h);
  bool ran = false;
  t.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ThrottlerTest, BurstWhileRunningRunsOnlyOneMoreAtLeastAnIntervalLater) {
  constexpr auto kInterval = 200ms;
  Throttler t(vask::ctx::Background(), kInterval);
  Gate gate;
  std::atomic<int> active{0}, overlap{0};
  Clock::time_point first_start;
  std::thread first([&] {
    t.Run([&] {
      first_start = Clock::now();
      if (++active > 1) ++overlap;
      gate.Enter();
      --active;
    });
  });
  // From here the worker is inside the first function, so whatever is handed in now has to queue.
  gate.entered.get_future().wait();

  std::atomic<int> ran{0};
  std::atomic<Clock::rep> later_start{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 9; ++i) {
    burst.emplace_back([&] {
      t.Run([&] {
        if (++active > 1) ++overlap;
        later_start = Clock::now().time_since_epoch().count();
        ++ran;
        --active;
      });
    });
  }
  // Gives the nine threads time to hand in their jobs while the gate is shut. Each new job
  // releases the one before it, which leaves one to run.
  std::this_thread::sleep_for(20ms);
  gate.release.set_value();
  first.join();
  for (auto& th : burst) th.join();

  EXPECT_EQ(ran.load(), 1) << "only the last of the burst runs";
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GE(Clock::time_point(Clock::duration(later_start.load())) - first_start, kInterval);
}

TEST(ThrottlerTest, TheLastJobHandedInIsTheOneThatRuns) {
  Throttler t(vask::ctx::Background(), 100ms);
  Gate gate;
  std::thread first([&] { t.Run([&] { gate.Enter(); }); });
  gate.entered.get_future().wait();
  std::vector<int> ran;
  std::mutex mu;
  std::vector<std::thread> waiting;
  for (int i = 1; i <= 3; ++i) {
    waiting.emplace_back([&, i] {
      t.Run([&, i] {
        std::lock_guard lock(mu);
        ran.push_back(i);
      });
    });
    std::this_thread::sleep_for(30ms);  // hand them in one after another
  }
  // Jobs 1 and 2 have been replaced by now; job 3 is in the slot and starts once 100ms have passed
  // since the first run began.
  gate.release.set_value();
  first.join();
  for (auto& th : waiting) th.join();
  EXPECT_EQ(ran, std::vector<int>{3});
}

TEST(ThrottlerTest, UnpacedRunsStillNeverOverlap) {
  Throttler t(vask::ctx::Background(), 0ns);
  std::atomic<int> active{0}, overlap{0}, ran{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        t.Run([&] {
          if (++active > 1) ++overlap;
          std::this_thread::sleep_for(100us);
          ++ran;
          --active;
        });
      }
    });
  }
  for (auto& th : callers) th.join();
  EXPECT_EQ(overlap.load(), 0);
  // Of the 16 * 20 = 320 calls, many may be superseded, so the exact count depends on scheduling.
  EXPECT_GE(ran.load(), 1);
  // A lone job afterwards still runs.
  bool last = false;
  t.Run([&] { last = true; });
  EXPECT_TRUE(last);
}

TEST(ThrottlerTest, StoppingReleasesThePendingJobAndLaterOnes) {
  std::stop_source stop;
  Throttler t(vask::ctx::Background().WithStopToken(stop.get_token()), 1h);
  t.Run([] {});  // the next run may start only an hour later
  bool pending_ran = false;
  std::thread pending([&] { t.Run([&] { pending_ran = true; }); });
  std::this_thread::sleep_for(30ms);
  stop.request_stop();
  // Returns without the hour's wait because stopping wakes the worker, which marks the job done.
  // The worker's stopped flag is set by then, so the next Run returns at once.
  pending.join();
  EXPECT_FALSE(pending_ran);
  bool after = false;
  t.Run([&] { after = true; });
  EXPECT_FALSE(after);
}

TEST(ThrottlerTest, AThrowingFunctionDoesNotEndTheThrottler) {
  Throttler t(vask::ctx::Background(), 0ns);
  t.Run([] { throw std::runtime_error("boom"); });
  bool ran = false;
  // Runs only if the worker thread survived the exception and still marked the first job done.
  t.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace sundrel::zdc::throttle
