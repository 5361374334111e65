/*
 * Tests both queue kinds directly, without a manager. Behaviour they share, such as capacity,
 * refusals and waiting, is run in a loop over one queue of each kind, while ordering has tests of
 * its own. Leaving order is read by draining the queue into a list of names. Threads appear only
 * in the last test, where a consumer has to block.
 */
#include "internal/taskqueue/queue.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/taskqueue/test_util.h"
#include "vask/errors/codes.h"

namespace sundrel::taskqueue {
namespace {

using testing::MakeTask;
using vask::ctx::Background;
using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

// Stops on the count because Dequeue on an empty queue would block. That holds only while no other
// thread takes tasks from the queue.
std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> names;
  while (q.Cnt() > 0) names.push_back(q.Dequeue()->Name());
  return names;
}

TEST(TaskQueueTest, CapacityOptionIgnoresValuesBelowOne) {
  struct Case {
    std::int64_t option;
    std::int64_t want;
  };
  for (const Case& c : {Case{0, 10}, Case{-3, 10}, Case{1, 1}, Case{250, 250}}) {
    EXPECT_EQ(New(WithCapacity(c.option))->Capacity(), c.want) << c.option;
    EXPECT_EQ(NewPriorityQueue(WithCapacity(c.option))->Capacity(), c.want) << c.option;
  }
  EXPECT_EQ(New()->Capacity(), 10);
  // Options apply in order and the 0 is skipped: 5, then still 5, then 7.
  EXPECT_EQ(New(WithCapacity(5), WithCapacity(0), WithCapacity(7))->Capacity(), 7);
}

TEST(TaskQueueTest, FifoKeepsArrivalOrderAndCounts) {
  auto q = New(WithCapacity(4));
  for (const char* n : {"a", "b", "c"}) q->Enqueue(Background(), MakeTask(n));
  EXPECT_EQ(q->Cnt(), 3);
  EXPECT_EQ(q->Dequeue()->Name(), "a");
  EXPECT_EQ(q->Cnt(), 2);
  // Added after a removal, to show that a newcomer goes behind "b" and "c", which were already
  // waiting.
  q->Enqueue(Background(), MakeTask("d"));
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(q->Cnt(), 0);
}

// Were Enqueue to wait for room, this single-threaded test would hang, as nobody else removes a
// task.
TEST(TaskQueueTest, FullQueueRefusesWithoutWaiting) {
  for (auto q : {New(WithCapacity(2)), NewPriorityQueue(WithCapacity(2))}) {
    q->Enqueue(Background(), MakeTask("a"));
    q->Enqueue(Background(), MakeTask("b"));
    try {
      q->Enqueue(Background(), MakeTask("c"));
      FAIL() << "a full queue accepted a task";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "queue is at capacity");
      EXPECT_TRUE(e.Has(kErrQueueAtCapacity));
      EXPECT_EQ(e.kind(), Kind::kUnavailable);
    }
    EXPECT_EQ(q->Cnt(), 2);
    // Room again after one leaves; the refused task was not kept.
    q->Dequeue();
    q->Enqueue(Background(), MakeTask("d"));
    // The same list fits both kinds: these plain tasks all count as priority 0, so the priority
    // queue falls back to arrival order.
    EXPECT_EQ(Drain(*q), (std::vector<std::string>{"b", "d"}));
  }
}

// Both queues have room, so the refusal can only come from the context.
TEST(TaskQueueTest, EndedContextGivesItsOwnError) {
  std::stop_source source;
  source.request_stop();
  auto canceled = Background().WithStopToken(source.get_token());
  // A deadline one second in the past makes the context ended from the start, with no need to
  // sleep.
  auto expired = Background().WithDeadline(vask::ctx::Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    vask::ctx::Context ctx;
    std::string_view code;
    Kind kind;
  };
  for (const Case& c : {Case{canceled, codes::kContextCanceled, Kind::kCanceled},
                        Case{expired, codes::kDeadlineExceeded, Kind::kTimeout}}) {
    for (auto q : {New(), NewPriorityQueue()}) {
      try {
        q->Enqueue(c.ctx, MakeTask("a"));
        FAIL() << "an ended context was accepted";
      } catch (const Error& e) {
        EXPECT_TRUE(e.Has(c.code)) << e.what();
        // The message is the code's own text, so callers see the same words whether they read
        // what() or test the code.
        EXPECT_EQ(e.what(), std::string(c.code));
        EXPECT_EQ(e.kind(), c.kind);
      }
      EXPECT_EQ(q->Cnt(), 0);
    }
  }
}

TEST(TaskQueueTest, NullTaskIsRefused) {
  EXPECT_THROW(New()->Enqueue(Background(), nullptr), Error);
  EXPECT_THROW(NewPriorityQueue()->Enqueue(Background(), nullptr), Error);
}

// "low" has a priority type of its own while "high" and "top" are wrapped, so both ways of
// carrying a priority meet in one heap. At -1 it leaves after "plain", which counts as 0.
TEST(TaskPriorityQueueTest, LargerPriorityFirstAndPlainTasksCountAsZero) {
  auto q = NewPriorityQueue();
  q->Enqueue(Background(), MakeTask("plain"));
  q->Enqueue(Background(), NewTaskWithPriority(MakeTask("high"), 2));
  q->Enqueue(Background(), std::make_shared<testing::FuncPriorityTask>("low", -1, nullptr));
  q->Enqueue(Background(), NewTaskWithPriority(MakeTask("top"), 1000));
  EXPECT_EQ(q->Cnt(), 4);
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"top", "high", "plain", "low"}));
}

// A heap alone does not keep equal entries in order. Twenty interleaved tasks, 7 with priority 5
// (i = 0, 3, ... 18) and 13 plain, would expose a missing tie-break.
TEST(TaskPriorityQueueTest, EqualPrioritiesLeaveInArrivalOrder) {
  auto q = NewPriorityQueue(WithCapacity(100));
  std::vector<std::string> want_high, want_zero;
  for (int i = 0; i < 20; ++i) {
    std::string n = "t" + std::to_string(i);
    if (i % 3 == 0) {
      q->Enqueue(Background(), NewTaskWithPriority(MakeTask(n), 5));
      want_high.push_back(n);
    } else {
      q->Enqueue(Background(), MakeTask(n));
      want_zero.push_back(n);
    }
  }
  std::vector<std::string> want = want_high;
  want.insert(want.end(), want_zero.begin(), want_zero.end());
  EXPECT_EQ(Drain(*q), want);
}

// The priority queue hands back a wrapper rather than the object that was added, so callers must
// not compare pointers. The wrapper forwards Run to the original.
TEST(TaskPriorityQueueTest, DequeuedPlainTaskStillRunsTheOriginal) {
  auto q = NewPriorityQueue();
  bool ran = false;
  q->Enqueue(Background(), MakeTask("x", [&] { ran = true; }));
  auto task = q->Dequeue();
  auto prioritized = std::dynamic_pointer_cast<PriorityTask>(task);
  ASSERT_NE(prioritized, nullptr);
  EXPECT_EQ(prioritized->Priority(), 0);
  task->Run();
  EXPECT_TRUE(ran);
}

TEST(TaskQueueTest, DequeueWaitsForATaskAndStopsOnRequest) {
  for (auto q : {New(), NewPriorityQueue()}) {
    std::string got;
    std::thread consumer([&] { got = q->Dequeue()->Name(); });
    // Gives the consumer time to block first. If it is slower than this, the test still passes,
    // only without having exercised the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    q->Enqueue(Background(), MakeTask("late"));
    consumer.join();
    // Both got and canceled are plain variables written by another thread; reading them is valid
    // only after the join.
    EXPECT_EQ(got, "late");

    std::stop_source stop;
    bool canceled = false;
    std::thread waiter([&] {
      try {
        // The queue is empty again at this point, so only the stop request can end this wait.
        q->Dequeue(stop.get_token());
      } catch (const Error& e) {
        canceled = e.kind() == Kind::kCanceled;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(canceled);
  }
}

}  // namespace
}  // namespace sundrel::taskqueue
