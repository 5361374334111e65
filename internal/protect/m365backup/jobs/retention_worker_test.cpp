/*
 * Runs the retention worker against the real store with a fake task manager, and checks both the
 * ranges it asked to delete and the rows left behind. Each test starts with the same six daily
 * versions of user a under two tasks, one keeping two versions and one without a policy. Most
 * tests call a pass directly under a fixed clock; the last also lets the thread run it. Locks and
 * injected failures then vary the outcome.
 */
#include "internal/protect/m365backup/jobs/retention_worker.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "internal/protect/m365backup/jobs/jobs_testing.h"
#include "internal/protect/m365backup/store/store_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::jobs {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

class RetentionWorkerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base setup does not stop this function by itself, and the
    // rest needs a working store.
    if (IsSkipped() || HasFatalFailure()) return;
    manager = std::make_unique<testing::FakeManager>(record, handle());
    AddUsers({MakeUser("a", "A"), MakeUser("b", "B")});
    task = AddTask("kept two");
    task.retention_policy = retention::RetentionPolicy{.keep_count = 2};
    store->UpdateTask(task);
    plain = AddTask("no policy");
    store::TaskDB(handle(), task.id).EnableUsers({});
    store::TaskDB(handle(), plain.id).EnableUsers({});
    // Versions 1 to 6, one a day, the newest a day old.
    for (const auto& t : {task, plain}) {
      for (int v = 1; v <= 6; ++v) {
        // The rows hang on backup states selected by task and user, so the users must be enabled
        // before this. Only a gets snapshots; b keeps a state without any.
        db().Exec("INSERT INTO m365_snapshots (backup_state_id, version, created_at) SELECT id, $1, $2 FROM "
                  "m365_task_service_backup_states WHERE task_id = $3::uuid AND entity_id = 'a'",
                  {v, Created(v), t.id});
      }
    }
  }
  // Version 6 is 24 hours old and version 1 is 144 hours old.
  TimePoint Created(int version) const { return now - std::chrono::hours(24 * (7 - version)); }
  std::vector<std::uint64_t> Versions(const model::M365BackupTask& t, const std::string& user) {
    std::vector<std::uint64_t> out;
    for (const auto& s : store::TaskDB(handle(), t.id).ListSnapshots({model::EntityType::kUser, user,
                                                                      model::M365Service::kDrive})) {
      // Inserting at the front reverses the store's newest-first list, so the expectations read in
      // ascending order.
      out.insert(out.begin(), s.version);
    }
    return out;
  }
  RetentionWorker Worker() {
    // The clock returns the fixture's fixed time, so the age of each version is the same in every
    // pass of a test.
    return RetentionWorker(*store, *manager, log.Logger(), date::locate_zone("UTC"), [this] { return now; });
  }

  // Cut to whole seconds, which fits the microsecond resolution of PostgreSQL timestamps.
  TimePoint now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  testing::Record record;
  std::unique_ptr<testing::FakeManager> manager;
  vask::logger::testing::LogCapture log;
  model::M365BackupTask task, plain;
};

TEST_F(RetentionWorkerTest, DropsChosenVersionsGapByGapAndRecomputesTheSize) {
  // A lock at version 3's time protects version 3.
  store->CreateProtectionLock(task.id, Created(3) + 1h);
  RetentionSummary sum = Worker().EnforceAll(vask::ctx::Background());
  EXPECT_EQ(sum.tasks, 1);
  EXPECT_EQ(sum.errors, 0);
  EXPECT_EQ(sum.deletions, 2);  // the states of a and b
  // The policy keeps 5 and 6 and the lock keeps 3, so 1, 2 and 4 go. They form two gaps, each
  // named by the versions around it.
  EXPECT_EQ(record.ranges, (std::vector<std::string>{"a:0-3", "a:3-5"}));
  EXPECT_EQ(Versions(task, "a"), (std::vector<std::uint64_t>{3, 5, 6}));
  EXPECT_EQ(record.sizes["a"], 4242);
  EXPECT_EQ(store::TaskDB(handle(), task.id).GetUserBackupState("a", model::M365Service::kDrive).total_size, 4242);
  // Only a opened a deletion; b has no snapshots and returned before that, though it counts in the
  // two handled states.
  EXPECT_EQ(record.closes, 1);
  // A task without a policy is never touched.
  EXPECT_EQ(Versions(plain, "a"), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(log.Contains("retention enforcement completed: tasks=1, deletions=2, errors=0"));
  // Nothing more to drop on the next pass.
  record.ranges.clear();
  // Versions 3, 5 and 6 are now held by the lock and the count, so no range may be asked for.
  Worker().EnforceAll(vask::ctx::Background());
  EXPECT_TRUE(record.ranges.empty());
}

TEST_F(RetentionWorkerTest, PassInterruptedBetweenGapsCompletesOnTheNext) {
  store->CreateProtectionLock(task.id, Created(3) + 1h);
  // Lets the range (0, 3) succeed and makes (3, 5) throw.
  record.fail_range_after = 1;
  RetentionSummary sum = Worker().EnforceAll(vask::ctx::Background());
  EXPECT_EQ(sum.errors, 1);
  EXPECT_TRUE(log.Contains("failed to enforce retention for task " + task.id));
  EXPECT_TRUE(log.Contains("delete data in range (3, 5): disk gone"));
  // The first gap's rows went with its data; the second gap's stayed.
  EXPECT_EQ(Versions(task, "a"), (std::vector<std::uint64_t>{3, 4, 5, 6}));
  // The throw leaves Enforce before the size is computed.
  EXPECT_EQ(record.sizes.count("a"), 0u);
  // The deletion is closed even though the enforcement ended with an exception.
  EXPECT_EQ(record.closes, 1);

  // The counter stands at 0 by now and would fail the next range as well.
  record.fail_range_after = -1;
  record.ranges.clear();
  sum = Worker().EnforceAll(vask::ctx::Background());
  EXPECT_EQ(sum.errors, 0);
  // With 3, 4, 5 and 6 left, only 4 is still to go, so the finished gap is not asked for again.
  EXPECT_EQ(record.ranges, (std::vector<std::string>{"a:3-5"}));
  EXPECT_EQ(Versions(task, "a"), (std::vector<std::uint64_t>{3, 5, 6}));
  EXPECT_EQ(record.sizes["a"], 4242);
}

TEST_F(RetentionWorkerTest, TaskThatCannotOpenCountsAnErrorPerState) {
  record.failing_open.insert(task.id);
  RetentionSummary sum = Worker().EnforceAll(vask::ctx::Background());
  EXPECT_EQ(sum.errors, 1);  // only a has versions to drop
  EXPECT_TRUE(log.Contains("open task: get task config: broken"));
  // The task is opened before the first gap is touched, so a failed open leaves every row in
  // place.
  EXPECT_EQ(Versions(task, "a").size(), 6u);
}

TEST_F(RetentionWorkerTest, StoppedContextEndsThePassAndTheLoopRunsAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  // The context is checked before the tasks are listed, so the whole pass throws instead of
  // counting errors.
  EXPECT_THROW(Worker().EnforceAll(vask::ctx::Background().WithStopToken(stop.get_token())), vask::errors::Error);
  {
    RetentionWorker w = Worker();
    w.Start();
    // Waits at most about three seconds. The period is 24 hours, so the message can only come from
    // the pass made at start.
    for (int i = 0; i < 300 && !log.Contains("retention enforcement completed"); ++i) std::this_thread::sleep_for(10ms);
    w.Stop();
  }
  EXPECT_TRUE(log.Contains("retention worker started"));
  EXPECT_TRUE(log.Contains("retention worker stopped"));
  // Without a lock only the count holds versions back, and 1 to 4 are dropped.
  EXPECT_EQ(Versions(task, "a"), (std::vector<std::uint64_t>{5, 6}));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::jobs
