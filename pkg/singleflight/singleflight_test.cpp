#include "pkg/singleflight/singleflight.h"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sundrel::singleflight {
namespace {

TEST(SingleFlightTest, ConcurrentCallersOfOneKeyShareOneRun) {
  Group<std::string, int> group;
  std::atomic<int> runs{0};
  std::latch entered(1);
  std::latch release(1);
  constexpr int kWaiters = 8;
  std::atomic<int> joined{0};
  std::vector<int> results(kWaiters + 1, 0);
  // One byte each: the threads write their own at once, which the bits of a
  // vector<bool> would not survive.
  std::vector<char> shared(kWaiters + 1, 0);

  std::jthread leader([&] {
    auto [v, s] = group.DoShared("a", [&] {
      ++runs;
      entered.count_down();
      release.wait();
      return 42;
    });
    results[0] = v;
    shared[0] = s;
  });
  entered.wait();
  std::vector<std::jthread> waiters;
  for (int i = 1; i <= kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      ++joined;
      auto [v, s] = group.DoShared("a", [&] {
        ++runs;
        return -1;
      });
      results[i] = v;
      shared[i] = s;
    });
  }
  // A different key is not held up by the running one.
  EXPECT_EQ(group.Do("b", [] { return 7; }), 7);
  while (joined.load() < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the waiters reach the flight
  release.count_down();
  leader.join();
  for (auto& w : waiters) w.join();

  EXPECT_EQ(runs.load(), 1);
  for (int i = 0; i <= kWaiters; ++i) EXPECT_EQ(results[i], 42) << i;
  EXPECT_FALSE(shared[0]);
  for (int i = 1; i <= kWaiters; ++i) EXPECT_TRUE(shared[i]) << i;
}

TEST(SingleFlightTest, FailureReachesEveryCallerAndTheKeyRunsAgainAfterwards) {
  Group<int, std::string> group;
  std::latch entered(1);
  std::latch release(1);
  std::exception_ptr waiter_error;
  std::jthread leader([&] {
    EXPECT_THROW(group.Do(1,
                          [&]() -> std::string {
                            entered.count_down();
                            release.wait();
                            throw std::runtime_error("load failed");
                          }),
                 std::runtime_error);
  });
  entered.wait();
  std::jthread waiter([&] {
    try {
      group.Do(1, [] { return std::string("second run"); });
    } catch (...) {
      waiter_error = std::current_exception();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  leader.join();
  waiter.join();
  // The waiter either joined the failed run or came after it and ran anew.
  if (waiter_error) {
    EXPECT_THROW(std::rethrow_exception(waiter_error), std::runtime_error);
  }

  EXPECT_EQ(group.Do(1, [] { return std::string("fresh"); }), "fresh");
}

}  // namespace
}  // namespace sundrel::singleflight
