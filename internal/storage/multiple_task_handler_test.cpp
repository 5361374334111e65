/*
 * Drives the concurrent engine with fake sub-tasks and checks its limit, its life cycle, its ids
 * and what it does with failures. Tasks run on other threads, so the tests poll with WaitUntil
 * until the recorded events, the running count or the log show the expected state. Where a task
 * must be caught in mid-run, a gate holds its sub-task until the test opens it.
 */
#include "internal/storage/multiple_task_handler.h"

#include <regex>

#include <gtest/gtest.h>

#include "internal/storage/errors.h"
#include "internal/storage/task_test_util.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

using testing::FakeSubTask;
using testing::MakeTask;
using testing::Gate;
using testing::WaitUntil;
using Mode = FakeSubTask::Mode;

// The engine is declared last and so destroyed first: its destructor waits for running tasks,
// which still use the log and the recorder.
class MultipleTaskHandlerTest : public ::testing::Test {
 protected:
  MultipleTaskHandlerTest()
      : engine_(NewMultipleTaskHandler(log_.Logger(), recorder_.Bus(), testing::PoolAddedFor, testing::Unexecuted,
                                       {WithMaxWorkers(100), WithMaxQueueTasks(10),
                                        WithWorkerExpiryDuration(std::chrono::minutes(5))})) {}

  std::size_t EventCount() const { return recorder_.Events().size(); }

  vask::logger::testing::LogCapture log_;
  testing::PoolAddedRecorder recorder_;
  std::unique_ptr<MultipleTaskHandler> engine_;
};

// Fills all 100 workers with gated tasks, so that submission 101 is certain to find none free.
TEST_F(MultipleTaskHandlerTest, HundredRunningRefuseTheNextAtOnce) {
  engine_->Start();
  Gate gate;
  std::vector<std::shared_ptr<FakeSubTask>> steps;
  for (int i = 0; i < 100; ++i) {
    steps.push_back(std::make_shared<FakeSubTask>("zfsCreatePool", Mode::kSucceed, &gate));
    engine_->SubmitTask(vask::ctx::Background(), MakeTask(i + 1, {steps.back()}));
  }
  // SubmitTask returns before the worker has entered the execution, so the count may lag behind
  // the submissions.
  ASSERT_TRUE(WaitUntil([&] { return engine_->RunningCount() == 100; }));

  auto extra = std::make_shared<FakeSubTask>("zfsCreatePool");
  try {
    engine_->SubmitTask(vask::ctx::Background(), MakeTask(101, {extra}));
    FAIL() << "101st task accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "multiple task handler is busy: task is processing");
    // Callers can recognise the refusal by the wrapped error instead of the text.
    EXPECT_TRUE(Is(e, ErrTaskIsProcessing()));
  }

  gate.Open();
  // Waits for both, because a task publishes its event before its entry goes.
  ASSERT_TRUE(WaitUntil([&] { return EventCount() == 100 && engine_->RunningCount() == 0; }));
  // A refused task is dropped, not queued: it has not run even now that workers are free.
  EXPECT_EQ(extra->runs, 0);
  // Workers are free again.
  engine_->SubmitTask(vask::ctx::Background(), MakeTask(101, {extra}));
  ASSERT_TRUE(WaitUntil([&] { return EventCount() == 101; }));
}

TEST_F(MultipleTaskHandlerTest, ClosedBeforeStartAndForGoodAfterStop) {
  auto step = std::make_shared<FakeSubTask>("zfsScrubStart");
  // `when` names the phase in the failure message, as the same check runs three times.
  auto expect_closed = [&](const char* when) {
    try {
      engine_->SubmitTask(vask::ctx::Background(), MakeTask(1, {step}));
      ADD_FAILURE() << "accepted " << when;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), "multiple task handler is closed") << when;
    }
  };
  expect_closed("before start");
  engine_->Start();
  engine_->SubmitTask(vask::ctx::Background(), MakeTask(1, {step}));
  // Lets the accepted task finish first, so that Stop cannot affect the run counted below.
  ASSERT_TRUE(WaitUntil([&] { return EventCount() == 1; }));
  engine_->Stop();
  expect_closed("after stop");
  engine_->Start();
  expect_closed("after a second start");
  EXPECT_EQ(step->runs, 1);
  // The second Start does flip the flag and logs again, although the pool stays closed.
  EXPECT_EQ(log_.Count("multiple task handler started"), 2);
  EXPECT_EQ(log_.Count("multiple task handler stopped"), 1);
}

TEST_F(MultipleTaskHandlerTest, ExecutionIDsAreUniqueUUIDs) {
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  const std::regex form("task-execution-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  engine_->Start();
  const std::string id = engine_->SubmitTask(vask::ctx::Background(), MakeTask(1, {std::make_shared<FakeSubTask>("a")}));
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_TRUE(log_.Contains("info: submitted task execution " + id + ": createPool"));
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string generated = GenerateTaskExecutionID();
    ASSERT_TRUE(std::regex_match(generated, form)) << generated;
    ids.insert(generated);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// The first sub-task succeeds, the second fails and the third must not run.
TEST_F(MultipleTaskHandlerTest, FailedTaskRecordsResultsAndPublishes) {
  engine_->Start();
  Gate gate;
  auto a = std::make_shared<FakeSubTask>("zfsCreatePool", Mode::kSucceed, &gate);
  auto b = std::make_shared<FakeSubTask>("zfsAddVdev", Mode::kFail);
  auto c = std::make_shared<FakeSubTask>("zfsDedupTableQuota");
  const std::string id = engine_->SubmitTask(vask::ctx::Background(), MakeTask(4, {a, b, c}));
  // The first sub-task is now held at the gate, so the execution is sure to be listed as running.
  ASSERT_TRUE(WaitUntil([&] { return a->runs == 1; }));
  auto running = engine_->Execution(id);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->status, TaskExecutionStatus::kRunning);
  EXPECT_TRUE(log_.Contains("info: starting task execution " + id + ": createPool"));

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return EventCount() == 1 && engine_->RunningCount() == 0; }));
  // The entry goes when the task ends, even a failed one; the outcome remains in the event and the
  // log.
  EXPECT_FALSE(engine_->Execution(id).has_value());
  EXPECT_EQ(c->runs, 0);
  const auto events = recorder_.Events();
  EXPECT_EQ(events[0].pool_number, 4);
  EXPECT_EQ(events[0].status, "failed");
  EXPECT_TRUE(log_.Contains("task execution " + id + " failed after"));
}

// This sub-task throws something other than an Error, which takes the path through the pool's
// fault callback instead of the failed-task path.
TEST_F(MultipleTaskHandlerTest, FaultInATaskEndsOnlyThatTask) {
  engine_->Start();
  auto bad = std::make_shared<FakeSubTask>("zfsCreatePool", Mode::kThrow);
  const std::string id = engine_->SubmitTask(vask::ctx::Background(), MakeTask(1, {bad}));
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("task execution panic: boom in zfsCreatePool"); }));
  ASSERT_TRUE(WaitUntil([&] { return engine_->RunningCount() == 0; }));
  // No event is published for a fault, unlike for a failed task.
  EXPECT_EQ(EventCount(), 0u);
  // The next task must still find a working pool.
  engine_->SubmitTask(vask::ctx::Background(), MakeTask(2, {std::make_shared<FakeSubTask>("zfsCreatePool")}));
  ASSERT_TRUE(WaitUntil([&] { return EventCount() == 1; }));
}

TEST(NewMultipleTaskHandlerTest, UnusablePoolFails) {
  try {
    // The null functions are never called, as construction already fails on zero workers.
    NewMultipleTaskHandler(vask::logger::Logger(), NewEventBus(), nullptr, nullptr, {WithMaxWorkers(0)});
    FAIL() << "built";
  } catch (const vask::errors::Error& e) {
    // Only the prefix is compared; the cause after it is the pool's own wording.
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to create worker pool: ")) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::storage
