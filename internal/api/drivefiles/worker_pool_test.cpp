#include "internal/api/drivefiles/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace sundrel::api::drivefiles {
namespace {

using namespace std::chrono_literals;

// Holds every operation until released; counts those that saw a stop.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns when opened or when the operation is asked to stop.
  void Wait(std::stop_token st) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [&] { return open_; });
    if (st.stop_requested()) ++stopped;
  }
  std::atomic<int> stopped{0};

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(WorkerPool, AFullPoolRefusesUntilAnOperationReturns) {
  WorkerPool pool(50);
  Gate gate;
  auto first_released = std::make_shared<std::promise<void>>();
  auto release_first = first_released->get_future().share();
  ASSERT_TRUE(pool.Start("op-0", [release_first](std::stop_token) { release_first.wait(); }));
  for (int i = 1; i < 50; ++i) {
    ASSERT_TRUE(pool.Start("op-" + std::to_string(i), [&gate](std::stop_token st) { gate.Wait(st); })) << i;
  }
  EXPECT_FALSE(pool.Start("op-50", [](std::stop_token) {})) << "the 51st is refused";
  EXPECT_EQ(pool.Running(), 50);
  // The first ignores its stop token; returning is what frees its slot.
  first_released->set_value();
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 49; }));
  EXPECT_TRUE(pool.Start("op-50", [&gate](std::stop_token st) { gate.Wait(st); }));
  gate.Open();
}

TEST(WorkerPool, ACancelledOperationKeepsItsNameUntilItReturns) {
  WorkerPool pool(2);
  std::promise<void> saw_stop;
  std::promise<void> may_return;
  auto may_return_f = may_return.get_future().share();
  ASSERT_TRUE(pool.Start("a", [&saw_stop, may_return_f](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop.set_value();
    may_return_f.wait();
  }));
  EXPECT_FALSE(pool.Cancel("absent")) << "nothing runs under that name";
  EXPECT_EQ(pool.Running(), 1);
  EXPECT_TRUE(pool.Cancel("a"));
  ASSERT_EQ(saw_stop.get_future().wait_for(5s), std::future_status::ready) << "the operation sees the stop";
  EXPECT_TRUE(pool.Cancel("a")) << "cancelling twice is harmless";
  EXPECT_FALSE(pool.Start("a", [](std::stop_token) {})) << "the name is still taken";
  may_return.set_value();
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  EXPECT_TRUE(pool.Start("a", [](std::stop_token) {}));
}

TEST(WorkerPool, TheDestructorStopsAndWaitsForEveryOperation) {
  Gate gate;
  std::atomic<int> returned{0};
  {
    WorkerPool pool(3);
    for (const char* n : {"a", "b", "c"}) {
      ASSERT_TRUE(pool.Start(n, [&](std::stop_token st) {
        gate.Wait(st);
        std::this_thread::sleep_for(20ms);
        ++returned;
      }));
    }
  }
  EXPECT_EQ(returned.load(), 3) << "the destructor returned before its operations";
  EXPECT_EQ(gate.stopped.load(), 3);
  // With nothing running it returns at once.
  const auto begin = std::chrono::steady_clock::now();
  { WorkerPool idle(3); }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

// A thread that cannot be created, and a starter that starts none: each
// leaves the slot and the name free, and the destructor returns.
TEST(WorkerPool, AFailedStartReleasesItsSlotAndName) {
  struct Case {
    const char* what;
    WorkerPool::ThreadStarter starter;
  } cases[] = {
      {"no thread to give",
       [](std::function<void(std::stop_token)>) -> std::jthread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       }},
      {"a starter that starts nothing", [](std::function<void(std::stop_token)>) { return std::jthread(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> fail{true};
    std::atomic<int> ran{0};
    auto starter = [&fail, inner = c.starter](std::function<void(std::stop_token)> body) {
      if (fail) return inner(std::move(body));
      return std::jthread(std::move(body));
    };
    auto finished = std::async(std::launch::async, [&] {
      WorkerPool pool(1, starter);
      EXPECT_ANY_THROW(pool.Start("id", [&](std::stop_token) { ++ran; }));
      EXPECT_EQ(pool.Running(), 0) << "the slot is still held";
      EXPECT_FALSE(pool.Cancel("id")) << "the name is still held";
      fail = false;
      EXPECT_TRUE(pool.Start("id", [&](std::stop_token) { ++ran; })) << "the same name in the one slot";
    });
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the destructor did not return";
    EXPECT_EQ(ran.load(), 1);
  }
}

}  // namespace
}  // namespace sundrel::api::drivefiles
