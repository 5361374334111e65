/*
 * Checks the scheduler's passes against tasks stored in the real database, with a fake manager
 * recording each trigger. Times are fixed UTC dates and the pass's time is given directly, so what
 * is due does not depend on when the tests run for tasks that have a last trigger time. The last
 * test goes through the thread instead and takes its time from an injected clock.
 */
#include "internal/protect/m365backup/jobs/scheduler.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "internal/protect/m365backup/jobs/jobs_testing.h"
#include "internal/protect/m365backup/store/store_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::jobs {
namespace {

using namespace std::chrono_literals;
using store::testing::kTenant;

class SchedulerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Without a working store from the base setup there is no database handle to build the manager
    // on.
    if (IsSkipped() || HasFatalFailure()) return;
    manager = std::make_unique<testing::FakeManager>(record, handle());
  }
  // A daily task at 02:00 UTC last started at `last`.
  model::M365BackupTask Daily(const std::string& name, std::optional<TimePoint> last) {
    model::M365BackupTask t = AddTask(name);
    // The time counts minutes after midnight: 120 is 02:00.
    t.schedule = schedule::Schedule{.type = "daily", .time = 120};
    t.last_trigger_time = last;
    // The scheduler reads its tasks from the store, so the changed schedule and last trigger time
    // must be saved to have an effect.
    store->UpdateTask(t);
    return t;
  }
  // Reads the text as UTC, in the form "2026-03-10 12:00".
  static TimePoint At(const std::string& text) {
    std::istringstream in(text);
    date::sys_seconds t;
    in >> date::parse("%Y-%m-%d %H:%M", t);
    return t;
  }

  testing::Record record;
  std::unique_ptr<testing::FakeManager> manager;
  vask::logger::testing::LogCapture log;
  const date::time_zone* utc = date::locate_zone("UTC");
};

TEST_F(SchedulerTest, PassTriggersEachDueTaskOnceAndMovesItsLastTriggerTime) {
  const TimePoint now = At("2026-03-10 12:00");
  // Three days of downtime: due once.
  model::M365BackupTask late = Daily("late", At("2026-03-07 02:00"));
  // Already started today: not due.
  model::M365BackupTask done = Daily("done", At("2026-03-10 02:00"));
  // Never started, created long ago: due.
  model::M365BackupTask fresh = Daily("fresh", std::nullopt);
  // No schedule: never looked at.
  model::M365BackupTask manual = AddTask("manual");
  // A stored schedule that no longer validates: logged and due.
  model::M365BackupTask broken = Daily("broken", At("2026-03-10 02:00"));
  // Written straight into the row with SQL, so the scheduler meets the schedule as stored data.
  db().Exec("UPDATE m365_backup_tasks SET schedule = '{\"type\":\"hourly\"}' WHERE id = $1::uuid", {broken.id});

  Scheduler s(*store, *manager, log.Logger(), utc, [&] { return now; });
  s.CheckScheduledTasks(now);
  EXPECT_EQ(record.triggers[late.id], (std::vector<int>{1}));
  EXPECT_EQ(record.triggers[broken.id], (std::vector<int>{1}));
  EXPECT_TRUE(record.triggers[done.id].empty());
  EXPECT_TRUE(record.triggers[manual.id].empty());
  EXPECT_TRUE(log.Contains("calculate next trigger time for task " + broken.id + " failed"));
  EXPECT_TRUE(log.Contains("executing scheduled backup for task " + late.id));
  // The stored value is the pass's time, 12:00, and not the planned 02:00.
  EXPECT_EQ(store->GetTask(late.id).last_trigger_time, now);
  EXPECT_EQ(store->GetTask(done.id).last_trigger_time, At("2026-03-10 02:00"));

  // A second pass at the same time starts nothing that the first started.
  const auto fresh_before = record.triggers[fresh.id].size();
  // The late task now has 12:00 on the 10th as its last trigger, so its next start is 02:00 on the
  // 11th and 30 seconds later nothing is due.
  s.CheckScheduledTasks(now + 30s);
  EXPECT_EQ(record.triggers[late.id].size(), 1u);
  EXPECT_EQ(record.triggers[fresh.id].size(), fresh_before);
  // The next day's start comes at 02:00.
  s.CheckScheduledTasks(At("2026-03-11 02:00"));
  // The pass runs exactly at the planned start, which counts as due.
  EXPECT_EQ(record.triggers[late.id].size(), 2u);
  // Its last trigger was 02:00 on the 10th, so the 11th brings its first start in this test.
  EXPECT_EQ(record.triggers[done.id].size(), 1u);
}

TEST_F(SchedulerTest, FailedStartKeepsTheLastTriggerTimeForTheNextPass) {
  const TimePoint now = At("2026-03-10 12:00");
  model::M365BackupTask t = Daily("t", At("2026-03-09 02:00"));
  record.failing_open.insert(t.id);
  Scheduler s(*store, *manager, log.Logger(), utc, [&] { return now; });
  s.CheckScheduledTasks(now);
  // The message is built in layers: the scheduler's log text, the step that failed, then the
  // manager's own error.
  EXPECT_TRUE(log.Contains("execute scheduled backup for task " + t.id + " failed: open task: get task config"));
  EXPECT_EQ(store->GetTask(t.id).last_trigger_time, At("2026-03-09 02:00"));
  record.failing_open.clear();
  // The task is still due from the 10th at 02:00, so the retry succeeds and stores its own pass
  // time, 30 seconds after the failed one.
  s.CheckScheduledTasks(now + 30s);
  EXPECT_EQ(record.triggers[t.id], (std::vector<int>{1}));
  EXPECT_EQ(store->GetTask(t.id).last_trigger_time, now + 30s);
}

TEST_F(SchedulerTest, LoopRunsPassesOnItsTickAndStops) {
  const TimePoint now = At("2026-03-10 12:00");
  model::M365BackupTask t = Daily("t", At("2026-03-09 02:00"));
  {
    // The clock stands still while ticks come every 20 ms. Once the first pass has stored this
    // time, the next start lies on the 11th and further ticks trigger nothing.
    Scheduler s(*store, *manager, log.Logger(), utc, [&] { return now; }, 20ms);
    s.Start();
    // Polls for at most about two seconds. The time is stored after the trigger, so seeing it
    // means that the trigger has been recorded.
    for (int i = 0; i < 200 && store->GetTask(t.id).last_trigger_time != now; ++i) std::this_thread::sleep_for(10ms);
    s.Stop();
  }
  // Read without the mutex, since Stop has joined the thread that wrote it.
  EXPECT_EQ(record.triggers[t.id], (std::vector<int>{1}));
  EXPECT_TRUE(log.Contains("backup scheduler started"));
  EXPECT_TRUE(log.Contains("scheduler stopped"));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::jobs
