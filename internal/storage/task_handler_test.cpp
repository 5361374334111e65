#include "internal/storage/task_handler.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/errors.h"
#include "internal/storage/task_test_util.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

using testing::FakeSubTask;
using testing::MakeTask;
using testing::Gate;
using testing::StepResult;
using testing::WaitUntil;
using Mode = FakeSubTask::Mode;

class TaskHandlerTest : public ::testing::Test {
 protected:
  TaskHandlerTest()
      : bus_(recorder_.Bus()),
        engine_(std::make_unique<TaskHandler>(log_.Logger(), bus_, testing::PoolAddedFor, testing::Unexecuted)) {}

  std::vector<PoolAddedEvent> Events() const { return recorder_.Events(); }

  vask::logger::testing::LogCapture log_;
  testing::PoolAddedRecorder recorder_;
  std::shared_ptr<EventBus> bus_;
  std::unique_ptr<TaskHandler> engine_;
};

TEST_F(TaskHandlerTest, FailingSecondStepStopsTheTaskRecordsPlaceholderAndPublishes) {
  auto a = std::make_shared<FakeSubTask>("createPool");
  auto b = std::make_shared<FakeSubTask>("addRaidGroup", Mode::kFail);
  auto c = std::make_shared<FakeSubTask>("updateRaidLevel");
  std::vector<std::any> results;
  std::mutex results_mu;
  // Read the results the mapping sees, at the moment the task ends.
  engine_ = std::make_unique<TaskHandler>(
      log_.Logger(), bus_,
      [&](const Task& t) {
        std::lock_guard lock(results_mu);
        results = *t.Results();
        return testing::PoolAddedFor(t);
      },
      testing::Unexecuted);

  engine_->AddTask(vask::ctx::Background(), MakeTask(1, {a, b, c}));
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Busy(); }));

  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(b->runs, 1);
  EXPECT_EQ(c->runs, 0);
  std::lock_guard lock(results_mu);
  ASSERT_EQ(results.size(), 3u);
  const auto& r0 = std::any_cast<const StepResult&>(results[0]);
  const auto& r1 = std::any_cast<const StepResult&>(results[1]);
  const auto& r2 = std::any_cast<const StepResult&>(results[2]);
  EXPECT_EQ(r0.status, "successful");
  EXPECT_EQ(r1.status, "failed");
  EXPECT_EQ(r1.input, "createPool");  // each step gets the previous result
  EXPECT_EQ(r2.name, "updateRaidLevel");
  EXPECT_EQ(r2.status, "unexecuted");

  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].status, "failed");
  EXPECT_TRUE(log_.Contains("info: running sub task 0: createPool"));
  EXPECT_TRUE(log_.Contains("error: sub task 1: addRaidGroup failed: addRaidGroup tool failed"));
  EXPECT_TRUE(log_.Contains("error: task createPool failed: addRaidGroup tool failed"));
}

TEST_F(TaskHandlerTest, AddTaskWhileRunningIsRefusedAndTheRefusedTaskNeverRuns) {
  Gate gate;
  auto first = std::make_shared<FakeSubTask>("createPool", Mode::kSucceed, &gate);
  auto second = std::make_shared<FakeSubTask>("deletePool");
  engine_->AddTask(vask::ctx::Background(), MakeTask(1, {first}));
  ASSERT_TRUE(WaitUntil([&] { return first->runs == 1; }));

  try {
    engine_->AddTask(vask::ctx::Background(), MakeTask(2, {second}));
    FAIL() << "accepted while running";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "task is processing");
    EXPECT_TRUE(Is(e, ErrTaskIsProcessing()));
  }
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Busy(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second->runs, 0);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].pool_number, 1);
  EXPECT_EQ(Events()[0].status, "successful");
  EXPECT_TRUE(log_.Contains("info: task createPool finished"));

  // Idle again: the next task is taken.
  engine_->AddTask(vask::ctx::Background(), MakeTask(3, {second}));
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 2; }));
  EXPECT_EQ(second->runs, 1);
}

TEST_F(TaskHandlerTest, ConcurrentSubmissionsAcceptExactlyOne) {
  Gate gate;
  constexpr int kCallers = 8;
  std::vector<std::shared_ptr<FakeSubTask>> steps;
  for (int i = 0; i < kCallers; ++i) steps.push_back(std::make_shared<FakeSubTask>("createPool", Mode::kSucceed, &gate));
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      try {
        engine_->AddTask(vask::ctx::Background(), MakeTask(i + 1, {steps[i]}));
        ++accepted;
      } catch (const vask::errors::Error& e) {
        if (Is(e, ErrTaskIsProcessing())) ++refused;
      }
    });
  }
  for (auto& t : callers) t.join();
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Busy(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, kCallers - 1);
  int ran = 0;
  for (auto& s : steps) ran += s->runs;
  EXPECT_EQ(ran, 1);  // only the accepted task ran
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(TaskHandlerTest, ThrowingStepEndsTheTaskWithoutEventAndFreesTheEngine) {
  auto bad = std::make_shared<FakeSubTask>("createPool", Mode::kThrow);
  engine_->AddTask(vask::ctx::Background(), MakeTask(1, {bad}));
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Busy(); }));
  EXPECT_TRUE(log_.Contains("task createPool panic: boom in createPool"));
  EXPECT_TRUE(Events().empty());

  auto good = std::make_shared<FakeSubTask>("createPool");
  engine_->AddTask(vask::ctx::Background(), MakeTask(2, {good}));
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 1; }));
}

TEST_F(TaskHandlerTest, TaskWithoutEventIsLoggedAsSkipped) {
  engine_ = std::make_unique<TaskHandler>(log_.Logger(), bus_, [](const Task&) { return std::optional<Event>(); },
                                          testing::Unexecuted);
  engine_->AddTask(vask::ctx::Background(), MakeTask(1, {std::make_shared<FakeSubTask>("scrubStart")}));
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Busy(); }));
  EXPECT_TRUE(log_.Contains("debug: skipping event for task createPool, {poolNumber, results}"));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace sundrel::storage
