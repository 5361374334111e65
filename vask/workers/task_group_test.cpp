/*
 * Checks the task group's cap, names, cancelling, stopping, idle waits and failed starts on real
 * threads. Tasks are held at a gate, at a future or in a loop on their stop token, so the group's
 * state is known at each check. Running falls on another thread some time after a body ends, so it
 * is polled with Eventually, while plain checks do after Stop, which waits for the tasks.
 */
#include "vask/workers/task_group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "vask/workers/test_gate.h"

namespace vask::workers {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::Gate;

TEST(TaskGroup, ACappedGroupRefusesUntilATaskReturns) {
  struct Case {
    const char* what;
    bool named;
  } cases[] = {{"unnamed tasks", false}, {"named tasks", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskGroup group(3);
    Gate gate;
    std::promise<void> release_first;
    auto first = release_first.get_future().share();
    auto start = [&](int i, TaskGroup::Body body) {
      return c.named ? group.Start("t-" + std::to_string(i), std::move(body)) : group.Start(std::move(body));
    };
    // Task 0 waits on its own future, so it can end alone while the gate holds the other two.
    ASSERT_TRUE(start(0, [first](std::stop_token) { first.wait(); }));
    ASSERT_TRUE(start(1, [&](std::stop_token st) { gate.Wait(st); }));
    ASSERT_TRUE(start(2, [&](std::stop_token st) { gate.Wait(st); }));
    // Three run against a cap of 3, so the fourth is refused. In the named case the refusal must
    // leave "t-3" free, as the later start uses that name again.
    EXPECT_FALSE(start(3, [](std::stop_token) { ADD_FAILURE() << "ran past the cap"; }));
    EXPECT_EQ(group.Running(), 3);
    release_first.set_value();
    ASSERT_TRUE(Eventually([&] { return group.Running() == 2; }));
    EXPECT_TRUE(start(3, [&](std::stop_token st) { gate.Wait(st); })) << "the returned task's slot is free";
    gate.Open();
  }
}

TEST(TaskGroup, CancelStopsOnlyTheNamedTaskWhichKeepsItsNameUntilItReturns) {
  TaskGroup group;
  Gate other;
  std::atomic<int> others_stopped{0};
  // Wait gives false only when a stop came first, so a count above 0 before the gate opens means
  // the cancel reached the wrong task.
  auto wait_other = [&](std::stop_token st) { others_stopped += other.Wait(st) ? 0 : 1; };
  std::promise<void> saw_stop;
  std::promise<void> may_return;
  auto may_return_f = may_return.get_future().share();
  ASSERT_TRUE(group.Start("a", [&saw_stop, may_return_f](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop.set_value();
    // Holds the task between seeing its stop and returning, the span in which its name must stay
    // taken.
    may_return_f.wait();
  }));
  ASSERT_TRUE(group.Start("b", wait_other));
  ASSERT_TRUE(group.Start(wait_other));
  EXPECT_FALSE(group.Cancel("absent"));
  // The unnamed task started above is running, and its empty name must not match.
  EXPECT_FALSE(group.Cancel("")) << "an unnamed task cannot be cancelled by name";
  EXPECT_TRUE(group.Cancel("a"));
  ASSERT_EQ(saw_stop.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(group.Cancel("a")) << "cancelling twice is harmless";
  EXPECT_FALSE(group.Start("a", [](std::stop_token) {})) << "the name is still taken";
  EXPECT_EQ(group.Running(), 3);
  EXPECT_EQ(others_stopped.load(), 0) << "the others run on";
  may_return.set_value();
  ASSERT_TRUE(Eventually([&] { return group.Running() == 2; }));
  EXPECT_TRUE(group.Start("a", [](std::stop_token) {}));
  other.Open();
}

TEST(TaskGroup, StopRequestsEveryStopAndWaitsForEveryTask) {
  Gate gate;
  std::atomic<int> returned{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> late_saw_stop{false};
  TaskGroup group;
  // The empty name goes through the named overload and stands for an unnamed task.
  for (const char* n : {"a", "b", ""}) {
    ASSERT_TRUE(group.Start(n, [&](std::stop_token st) {
      stopped += gate.Wait(st) ? 0 : 1;
      // Keeps each task running past its stop, so a Stop that only made the requests would return
      // with the count below 3.
      std::this_thread::sleep_for(20ms);
      ++returned;
    }));
  }
  EXPECT_FALSE(group.Token().stop_requested());
  group.Stop();
  EXPECT_EQ(returned.load(), 3) << "Stop returned before its tasks";
  // The gate never opens, so all three waits ended by the stop.
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_TRUE(group.Token().stop_requested());
  // A task started after the stop sees it from its first line.
  ASSERT_TRUE(group.Start([&](std::stop_token st) { late_saw_stop = st.stop_requested(); }));
  // This second Stop waits for the late task, so the flag is written before it is read.
  group.Stop();
  EXPECT_TRUE(late_saw_stop.load());
}

// The wait for an idle group gives up at its limit while a task runs, and
// returns once the last task has returned, without a stop.
TEST(TaskGroup, WaitIdleEndsWhenTheLastTaskReturnsOrAtItsLimit) {
  TaskGroup group;
  EXPECT_TRUE(group.WaitIdle(0ms)) << "an empty group is idle";
  Gate gate;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(group.Start([&](std::stop_token st) {
    gate.Wait(st);
    returned = true;
  }));
  EXPECT_FALSE(group.WaitIdle(20ms));
  gate.Open();
  EXPECT_TRUE(group.WaitIdle(5s));
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(group.Token().stop_requested());
}

TEST(TaskGroup, StopJoinsTheTasksThatTasksStartWhileTheyEnd) {
  TaskGroup group;
  std::atomic<bool> child_returned{false};
  ASSERT_TRUE(group.Start([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    // Started only once the stop was requested, so the child enters a group that is already
    // stopping. Its sleep gives a Stop that misses it time to return first.
    group.Start([&](std::stop_token) {
      std::this_thread::sleep_for(30ms);
      child_returned = true;
    });
  }));
  group.Stop();
  EXPECT_TRUE(child_returned.load()) << "Stop returned before a task started while stopping";
}

TEST(TaskGroup, TheDestructorWaitsAndATaskThatThrowsEndsAlone) {
  std::atomic<int> returned{0};
  {
    TaskGroup group(2);
    ASSERT_TRUE(group.Start([](std::stop_token) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(Eventually([&] { return group.Running() == 0; })) << "the throwing task still holds its slot";
    // Two starts fill the cap of 2, which works only if the throwing task gave its slot back. Both
    // tasks leave on a stop alone, so the destructor has to request it.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(group.Start([&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        ++returned;
      }));
    }
  }
  EXPECT_EQ(returned.load(), 2);
  const auto begin = std::chrono::steady_clock::now();
  { TaskGroup idle; }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

// A thread that cannot be created, and a starter that starts none: either
// way Start fails with nothing held, so the one slot and the name are free
// for the next start and Stop has nothing to wait for.
TEST(TaskGroup, AFailedStartHoldsNeitherSlotNorName) {
  const std::function<std::jthread(TaskGroup::Body)> failures[] = {
      [](TaskGroup::Body) -> std::jthread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      },
      [](TaskGroup::Body) { return std::jthread(); },
  };
  for (const auto& failure : failures) {
    int starts = 0;
    std::atomic<int> ran{0};
    TaskGroup group(1, [&](TaskGroup::Body body) {
      // Fails on the first call only; the second start gets a real thread under the same cap of 1
      // and the same name.
      return starts++ == 0 ? failure(std::move(body)) : std::jthread(std::move(body));
    });
    EXPECT_ANY_THROW(group.Start("only", [&](std::stop_token) { ++ran; }));
    EXPECT_EQ(group.Running(), 0);
    EXPECT_FALSE(group.Cancel("only"));
    ASSERT_TRUE(group.Start("only", [&](std::stop_token) { ++ran; }));
    auto stopped = std::async(std::launch::async, [&] { group.Stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waits for a task that never started";
    // Only the second body ran, and Stop waited for it.
    EXPECT_EQ(ran.load(), 1);
  }
}

}  // namespace
}  // namespace vask::workers
