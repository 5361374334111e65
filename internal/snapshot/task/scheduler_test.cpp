/*
 * Drives the scheduler through its public interface and checks which pairs of tasks exclude each
 * other, when a key becomes free again and which errors reach the caller. Most tests use a task
 * that blocks on a gate, so the test decides how long a key stays busy: start it, wait until it
 * reports the start, probe the scheduler, then open the gate. A task reports its end from inside
 * its own run, which is before the executor frees the key, so tests that reuse a key after a
 * background task either poll for it or call Wait first.
 */
#include "internal/snapshot/task/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/snapshot/errors/errors.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::task {
namespace {

using namespace std::chrono_literals;

// A task that signals when it started and runs until released.
class GateTask : public Task {
 public:
  // The type is the only thing the scheduler reads from a task to pick its executor, so one class
  // can stand for every kind.
  explicit GateTask(TaskType type) : type_(type) {}
  void Run() override {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    // The wait gives up the mutex, which lets the other methods read and set the flags meanwhile.
    // If the gate was opened before the run, the predicate already holds and the task passes
    // straight through.
    cv_.wait(lock, [&] { return open_; });
    ended_ = true;
    cv_.notify_all();
  }
  TaskType Type() const override { return type_; }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // The runner and the test thread wait on the same condition variable for different flags, so
    // each change wakes all waiters and each one checks its own predicate again.
    cv_.notify_all();
  }
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    // Gives false after five seconds, so a task that never starts shows up as a failed assertion
    // here.
    return cv_.wait_for(lock, 5s, [&] { return started_; });
  }
  bool WaitEnded() {
    std::unique_lock lock(mu_);
    // True means only that the run reached its last lines. The executor may still hold the task
    // and its key at that moment.
    return cv_.wait_for(lock, 5s, [&] { return ended_; });
  }
  bool Started() {
    std::lock_guard lock(mu_);
    // Looks at the flag without waiting, which suits the check that a refused task was never run.
    return started_;
  }

 private:
  TaskType type_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, open_ = false, ended_ = false;
};

const std::string kDriveA = "0b6a1f0e-4d4e-4c1d-9f57-2f0c9b7a0a01";
const std::string kDriveB = "0b6a1f0e-4d4e-4c1d-9f57-2f0c9b7a0a02";

// True only if the call throws an error with both the expected code and the exact text. A call
// that throws nothing gives false.
bool IsConcurrent(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return vask::errors::HasCode(e, errors::kCodeConcurrent) &&
           std::string(e.what()) == "concurrent snapshot operation";
  }
  return false;
}

// Submits `first` so that it is running (in the background, or in its own
// thread for a kind that runs in the caller's thread) and then tries `second`.
struct Case {
  // Also used as the suffix of the generated test name, so it must be unique in the table and hold
  // only characters that GoogleTest accepts there.
  const char* name;
  SchedulerConfig config;
  TaskType first;
  std::string first_key;
  TaskType second;
  std::string second_key;
  bool refused;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SchedulerCases : public ::testing::TestWithParam<Case> {};

TEST_P(SchedulerCases, SecondTaskWhileFirstRuns) {
  const auto& c = GetParam();
  auto scheduler = NewTaskScheduler(c.config);
  auto first = std::make_shared<GateTask>(c.first);
  // For a kind that runs in the caller's thread, Execute returns only when the gate opens, so it
  // needs a thread of its own. For a background kind this call finishes early and the gate alone
  // keeps the task running.
  auto runner = std::async(std::launch::async, [&] { scheduler->Execute(c.first_key, first); });
  ASSERT_TRUE(first->WaitStarted());

  auto second = std::make_shared<GateTask>(c.second);
  // Opened beforehand because the second task may run in this very thread, where a closed gate
  // would block the test for good.
  second->Open();
  if (c.refused) {
    EXPECT_TRUE(IsConcurrent([&] { scheduler->Execute(c.second_key, second); }));
    EXPECT_FALSE(second->Started());
  } else {
    EXPECT_NO_THROW(scheduler->Execute(c.second_key, second));
    EXPECT_TRUE(second->WaitEnded());
  }
  first->Open();
  // Joins the submitting call and rethrows whatever Execute threw there.
  runner.get();
  ASSERT_TRUE(first->WaitEnded());
}

// The two-drive restores show both rules. Under the ZFS configuration the pool is globally
// exclusive, so drive B is refused because the map already holds drive A. Under the default one, B
// is simply a key not found in the map and gets its own executor. A take and a restore of one
// drive never meet, as each kind has its own pool.
INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerCases,
    ::testing::Values(
        Case{"TwoTakesSameDrive", DefaultSchedulerConfig(), kSnapshotTakeTask, kDriveA, kSnapshotTakeTask, kDriveA, true},
        Case{"TwoTakesOtherDrives", DefaultSchedulerConfig(), kSnapshotTakeTask, kDriveA, kSnapshotTakeTask, kDriveB,
             false},
        Case{"TakeAndSettingUpsert", DefaultSchedulerConfig(), kSnapshotTakeTask, kDriveA, kSnapshotSettingUpsertTask,
             kDriveA, false},
        Case{"TakeAndDelete", DefaultSchedulerConfig(), kSnapshotTakeTask, kDriveA, kSnapshotDeleteTask, kDriveA, false},
        Case{"TakeAndRestore", ZFSSchedulerConfig(), kSnapshotTakeTask, kDriveA, kSnapshotRestoreTask, kDriveA, false},
        Case{"TwoDeletesSameDrive", DefaultSchedulerConfig(), kSnapshotDeleteTask, kDriveA, kSnapshotDeleteTask, kDriveA,
             false},
        Case{"TwoUpsertsSameDrive", DefaultSchedulerConfig(), kSnapshotSettingUpsertTask, kDriveA,
             kSnapshotSettingUpsertTask, kDriveA, true},
        Case{"ZFSRestoresOfTwoDrives", ZFSSchedulerConfig(), kSnapshotRestoreTask, kDriveA, kSnapshotRestoreTask, kDriveB,
             true},
        Case{"BtrfsRestoresOfTwoDrives", DefaultSchedulerConfig(), kSnapshotRestoreTask, kDriveA, kSnapshotRestoreTask,
             kDriveB, false},
        Case{"BtrfsRestoresOfOneDrive", DefaultSchedulerConfig(), kSnapshotRestoreTask, kDriveA, kSnapshotRestoreTask,
             kDriveA, true},
        Case{"UnlistedTypeIsPlain", DefaultSchedulerConfig(), 6, kDriveA, 6, kDriveA, false},
        Case{"TwoCleanups", DefaultSchedulerConfig(), kSnapshotsCleanupTask, std::string(kManagerTaskOwner),
             kSnapshotsCleanupTask, std::string(kManagerTaskOwner), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scheduler, TakeRunsInTheBackgroundAndFreesItsKey) {
  auto scheduler = NewTaskScheduler(DefaultSchedulerConfig());
  auto first = std::make_shared<GateTask>(kSnapshotTakeTask);
  // Returns while the task is still blocked: it runs in the background.
  scheduler->Execute(kDriveA, first);
  ASSERT_TRUE(first->WaitStarted());
  EXPECT_TRUE(IsConcurrent([&] { scheduler->Execute(kDriveA, std::make_shared<GateTask>(kSnapshotTakeTask)); }));
  first->Open();
  ASSERT_TRUE(first->WaitEnded());
  // The key is free once the task's thread has finished.
  auto next = std::make_shared<GateTask>(kSnapshotTakeTask);
  next->Open();
  bool ran = false;
  // Up to 500 tries 10 ms apart, about five seconds, bridge the gap between the end of the run and
  // the release of the key.
  for (int i = 0; i < 500 && !ran; ++i) {
    try {
      scheduler->Execute(kDriveA, next);
      ran = true;
    } catch (const std::exception&) {
      next = std::make_shared<GateTask>(kSnapshotTakeTask);
      next->Open();
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(ran);
  EXPECT_TRUE(next->WaitEnded());
}

// Wait returns once the background tasks have ended, and says so; while
// one runs it gives up after its limit.
TEST(Scheduler, WaitCoversTheBackgroundTasks) {
  auto scheduler = NewTaskScheduler(ZFSSchedulerConfig());
  EXPECT_TRUE(scheduler->Wait(0ms)) << "nothing runs";
  auto take = std::make_shared<GateTask>(kSnapshotTakeTask);
  auto restore = std::make_shared<GateTask>(kSnapshotRestoreTask);
  scheduler->Execute(kDriveA, take);
  scheduler->Execute(kDriveB, restore);
  ASSERT_TRUE(take->WaitStarted());
  ASSERT_TRUE(restore->WaitStarted());
  // The limit passes with both gates closed, so the answer is false and the tasks go on
  // undisturbed.
  EXPECT_FALSE(scheduler->Wait(50ms));
  take->Open();
  ASSERT_TRUE(take->WaitEnded());
  EXPECT_FALSE(scheduler->Wait(50ms)) << "the restore still runs";
  restore->Open();
  EXPECT_TRUE(scheduler->Wait(5s));
  // Both tasks are released and their keys free once Wait returned.
  EXPECT_EQ(take.use_count(), 1);
  EXPECT_EQ(restore.use_count(), 1);
  auto next = std::make_shared<GateTask>(kSnapshotTakeTask);
  next->Open();
  // Needs no retry loop: the key is freed inside the background work that Wait has already seen
  // finish.
  EXPECT_NO_THROW(scheduler->Execute(kDriveA, next));
  EXPECT_TRUE(scheduler->Wait(5s));
}

// The scheduler goes only once its background task has ended and let go of
// the task.
TEST(Scheduler, ASchedulerThatGoesWaitsForItsBackgroundTask) {
  auto scheduler = NewTaskScheduler(DefaultSchedulerConfig());
  auto take = std::make_shared<GateTask>(kSnapshotTakeTask);
  scheduler->Execute(kDriveA, take);
  ASSERT_TRUE(take->WaitStarted());
  // The reset blocks until the take has ended, so it runs in a second thread while this one opens
  // the gate.
  std::jthread stop([&] { scheduler.reset(); });
  take->Open();
  stop.join();
  EXPECT_EQ(take.use_count(), 1) << "the task is still held";
}

TEST(Scheduler, CallerThreadTaskErrorComesBack) {
  struct Failing : Task {
    void Run() override { throw vask::errors::Invalid("boom"); }
    TaskType Type() const override { return kSnapshotSettingUpsertTask; }
  };
  auto scheduler = NewTaskScheduler(DefaultSchedulerConfig());
  // An upsert runs in the caller's thread here, so its exception passes through Execute. The
  // executor's guard object frees the key during unwinding, which is why the next call can follow
  // at once.
  EXPECT_THROW(scheduler->Execute(kDriveA, std::make_shared<Failing>()), vask::errors::Error);
  // The failed task freed its key.
  struct Ok : Task {
    void Run() override {}
    TaskType Type() const override { return kSnapshotSettingUpsertTask; }
  };
  EXPECT_NO_THROW(scheduler->Execute(kDriveA, std::make_shared<Ok>()));
}

TEST(Scheduler, GlobalExclusiveOwnerOnZFS) {
  auto scheduler = NewTaskScheduler(ZFSSchedulerConfig());
  auto restore = std::make_shared<GateTask>(kSnapshotRestoreTask);
  scheduler->Execute(kDriveA, restore);
  ASSERT_TRUE(restore->WaitStarted());
  // The executor stores the task before starting the background work, and the closed gate keeps it
  // there, so the owner's task cannot be null here.
  auto owner = scheduler->GetGlobalExclusiveOwnerTask(kSnapshotRestoreTask);
  EXPECT_EQ(owner.key, kDriveA);
  EXPECT_EQ(owner.task.get(), restore.get());
  EXPECT_EQ(GetUserOrSharedDriveOwnerID(owner.key).String(), kDriveA);
  restore->Open();
  ASSERT_TRUE(restore->WaitEnded());
  bool not_found = false;
  for (int i = 0; i < 500 && !not_found; ++i) {
    try {
      scheduler->GetGlobalExclusiveOwnerTask(kSnapshotRestoreTask);
      // Reached while the pool still lists the key, even though the task has ended.
      std::this_thread::sleep_for(10ms);
    } catch (const std::exception& e) {
      not_found = vask::errors::HasCode(e, errors::kCodeNotFound) && std::string(e.what()) == "owner: not found";
    }
  }
  EXPECT_TRUE(not_found);
}

TEST(Scheduler, GlobalExclusiveNotEnabled) {
  struct Probe {
    SchedulerConfig config;
    TaskType type;
  };
  // The first four probes have a pool whose global exclusion is off. That is tested before the
  // pool is looked at for entries, so an idle pool gives this error and not "owner: not found".
  // The delete kind has no pool at all and ends in the same error.
  for (const auto& p : {Probe{ZFSSchedulerConfig(), kSnapshotTakeTask}, Probe{ZFSSchedulerConfig(), kSnapshotSettingUpsertTask},
                        Probe{DefaultSchedulerConfig(), kSnapshotRestoreTask},
                        Probe{DefaultSchedulerConfig(), kSnapshotTakeTask}, Probe{ZFSSchedulerConfig(), kSnapshotDeleteTask}}) {
    auto scheduler = NewTaskScheduler(p.config);
    try {
      scheduler->GetGlobalExclusiveOwnerTask(p.type);
      ADD_FAILURE() << "type " << p.type << " answered";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "global exclusive not enabled") << p.type;
    }
  }
}

TEST(Scheduler, Keys) {
  // Parsed from upper case and compared with the lower-case constant, so both key functions must
  // yield the canonical text whatever form the id came in.
  const auto id = model::Uuid::MustParse("0B6A1F0E-4D4E-4C1D-9F57-2F0C9B7A0A01");
  EXPECT_EQ(PersonalDriveTaskOwner(id), kDriveA);
  EXPECT_EQ(SharedDriveTaskOwner(id), kDriveA);
  EXPECT_TRUE(GetUserOrSharedDriveOwnerID("manager").IsNil());
  EXPECT_EQ(GetUserOrSharedDriveOwnerID(kDriveA), id);
  EXPECT_EQ(SchedulerConfigFor("ZFS").snapshot_restore.global_exclusive, true);
  EXPECT_EQ(SchedulerConfigFor("Btrfs").snapshot_restore.async_run, false);
}

}  // namespace
}  // namespace sundrel::snapshot::task
