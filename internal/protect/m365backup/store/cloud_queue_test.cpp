/*
 * Runs the cloud copy queues, the per-task queue and the pending restores against a real store,
 * and checks which entry a claim returns, what a trigger may change and what the counters show.
 * Each test starts from one task with three users who all have a local version. Tests queue
 * entries through the store, then often overwrite status, priority and time with direct SQL to
 * reach a state at once, and read the result back through the store. The local backup states
 * matter as well, because a claim joins them and passes over targets whose local backup is
 * running.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/protect/m365backup/store/store_testing.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;

// Holds the task shared by the tests and helpers that work on its users' drive entries.
class CloudQueueTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddUsers({MakeUser("a", "A"), MakeUser("b", "B"), MakeUser("c", "C")});
    task = AddTask("t");
    task.cloud_backup_enabled = true;
    store->UpdateTask(task);
    TaskDB(handle(), task.id).EnableUsers({});
    // Every user has one backed-up version.
    db().Exec("UPDATE m365_task_service_backup_states SET latest_version = 1, status = 3");
  }
  // A missing entry is recorded as a failure, but got[user] then yields a default state, so the
  // test goes on to its next check.
  CloudBackupState Entry(const std::string& user) {
    auto got = store->GetCloudBackupStatesForUsers(task.id, EntityType::kUser, {user});
    EXPECT_EQ(got.count(user), 1u) << user;
    return got[user];
  }
  // Writes straight to the table, past the rules of the trigger methods, so that a test can lower
  // a priority or backdate a time. Without a time, trigger_time becomes null. The row must exist
  // already, since this is only an UPDATE.
  void SetEntry(const std::string& user, int status, int priority, std::optional<TimePoint> at = std::nullopt) {
    db().Exec("UPDATE m365_task_service_cloud_backup_states SET status = $1, trigger_priority = $2, trigger_time = $3 "
              "WHERE entity_id = $4",
              {status, priority, vask::database::Value(at), user});
  }
  void Trigger(const std::string& user) {
    store->TriggerCloudBackup(task.id, EntityType::kUser, user, M365Service::kDrive);
  }
  M365BackupTask task;
};

// b comes first because 100 beats 1, although its trigger is the newest. c has the oldest trigger
// of all, yet it is held back by its local state and not by its own status.
TEST_F(CloudQueueTest, ClaimOrderAndRunningLocalStatesHoldAnEntryBack) {
  const TimePoint now = std::chrono::system_clock::now();
  for (const char* u : {"a", "b", "c"}) Trigger(u);
  SetEntry("a", 3, 1, now - 2h);
  SetEntry("b", 6, 100, now);
  SetEntry("c", 1, 1, now - 3h);
  // The local backup of c is running: its entry waits.
  db().Exec("UPDATE m365_task_service_backup_states SET status = 2 WHERE entity_id = 'c'");
  std::vector<std::string> order;
  for (int i = 0; i < 2; ++i) {
    CloudBackupState got = store->FetchAndClaimCloudBackup();
    EXPECT_EQ(got.status, Status::kInProgress);
    EXPECT_EQ(got.trigger_priority, 0);
    order.push_back(got.entity_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
  // With a and b now running and c held back, nothing can be claimed even though c is still
  // queued.
  EXPECT_TRUE(ErrorOf([&] { store->FetchAndClaimCloudBackup(); }).find("record not found") != std::string::npos);
  try {
    store->FetchAndClaimCloudBackup();
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound));
  }
  // Once the local run ends, the entry is claimed.
  db().Exec("UPDATE m365_task_service_backup_states SET status = 3 WHERE entity_id = 'c'");
  EXPECT_EQ(store->FetchAndClaimCloudBackup().entity_id, "c");
  EXPECT_EQ(Entry("a").status, Status::kInProgress);
  EXPECT_EQ(Entry("a").item_count, 0);
}

// Four threads compete for three entries, so at least one has to come back empty-handed.
TEST_F(CloudQueueTest, TwoClaimersNeverTakeTheSameEntry) {
  for (const char* u : {"a", "b", "c"}) Trigger(u);
  std::vector<std::future<std::string>> claims;
  for (int i = 0; i < 4; ++i) {
    // launch::async forces real threads. With the default policy the calls could be deferred and
    // run one by one in get(), which would test no race.
    claims.push_back(std::async(std::launch::async, [&] {
      try {
        return store->FetchAndClaimCloudBackup().entity_id;
      } catch (const vask::errors::Error& e) {
        // An empty string stands for "nothing to claim". Other errors are rethrown and surface in
        // f.get().
        if (e.Has(vask::database::kErrRecordNotFound)) return std::string();
        throw;
      }
    }));
  }
  // A multiset keeps a second claim of the same entry visible, where a set would swallow it.
  std::multiset<std::string> got;
  for (auto& f : claims) {
    std::string id = f.get();
    if (!id.empty()) got.insert(id);
  }
  for (const std::string& id : got) EXPECT_EQ(got.count(id), 1u) << id;
  // Whatever one round left queued, the rest claims it; none twice.
  for (;;) {
    // Each successful claim takes one entry out of the queue, so the loop ends with "record not
    // found".
    try {
      std::string id = store->FetchAndClaimCloudBackup().entity_id;
      EXPECT_EQ(got.count(id), 0u) << id;
      got.insert(id);
    } catch (const vask::errors::Error& e) {
      ASSERT_TRUE(e.Has(vask::database::kErrRecordNotFound));
      break;
    }
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"a", "b", "c"}));
}

// The claimed copy carries priority 0 while the row is back at 1. If the final update wrote the 0,
// the second request would be lost and the last claim would find nothing.
TEST_F(CloudQueueTest, TriggerDuringACopySurvivesTheFinalUpdate) {
  Trigger("a");
  CloudBackupState claimed = store->FetchAndClaimCloudBackup();
  // A local backup finishes during the copy and queues the target again.
  Trigger("a");
  store->UpdateCloudBackupProgress(task.id, claimed.GetBackupID(), 7, 9);
  CloudBackupState mid = Entry("a");
  EXPECT_EQ(mid.item_count, 7);
  EXPECT_EQ(mid.total_item_count, 9);
  EXPECT_EQ(mid.status, Status::kInProgress);
  EXPECT_EQ(mid.trigger_priority, 1);
  claimed.status = Status::kSucceeded;
  claimed.item_count = 9;
  claimed.total_item_count = 9;
  store->UpdateCloudBackupState(claimed);
  CloudBackupState done = Entry("a");
  EXPECT_EQ(done.status, Status::kSucceeded);
  EXPECT_EQ(done.item_count, 9);
  EXPECT_EQ(done.trigger_priority, 1);
  EXPECT_TRUE(done.trigger_time);
  EXPECT_EQ(store->FetchAndClaimCloudBackup().entity_id, "a");
}

TEST_F(CloudQueueTest, TriggersNeverLowerAPendingPriority) {
  Trigger("a");
  store->ResumeCloudBackups();  // nothing running: nothing resumed
  EXPECT_EQ(Entry("a").trigger_priority, 1);
  // PostgreSQL keeps timestamps to the microsecond, so a finer clock value would not compare equal
  // after the round trip.
  const TimePoint at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - 1h);
  SetEntry("a", 6, 100, at);
  Trigger("a");
  CloudBackupState resumed = Entry("a");
  EXPECT_EQ(resumed.trigger_priority, 100);
  EXPECT_EQ(resumed.trigger_time, at);
  // A running entry is queued again by a trigger, and the claim passes it over.
  Trigger("b");
  // Status 2 with priority 0 is what a claim leaves behind.
  SetEntry("b", 2, 0);
  Trigger("b");
  EXPECT_EQ(Entry("b").trigger_priority, 1);
  // b is pending at priority 1 but still running, so only a can be claimed, and the next call
  // finds nothing.
  EXPECT_EQ(store->FetchAndClaimCloudBackup().entity_id, "a");
  EXPECT_TRUE(ErrorOf([&] { store->FetchAndClaimCloudBackup(); }).find("record not found") != std::string::npos);
  EXPECT_EQ(ErrorOf([&] { store->TriggerCloudBackup("not-a-uuid", EntityType::kUser, "a", M365Service::kDrive); }),
            "invalid task ID 'not-a-uuid': invalid UUID format");
}

// b has no version and c is disabled, so only a may be queued, and it was queued before.
TEST_F(CloudQueueTest, TriggerAllQueuesOnlyBackedUpEnabledTargetsAndKeepsQueuedTimes) {
  db().Exec("UPDATE m365_task_service_backup_states SET latest_version = 0 WHERE entity_id = 'b'");
  TaskDB(handle(), task.id).DisableUsers({"c"});
  Trigger("a");
  const TimePoint first = Entry("a").trigger_time.value();
  // Makes the database clock move on, so that a wrongly refreshed time would differ from the first
  // one.
  std::this_thread::sleep_for(5ms);
  store->TriggerCloudBackupAll(task.id);
  auto entries = store->GetCloudBackupStatesForUsers(task.id, EntityType::kUser, {"a", "b", "c"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["a"].trigger_time, first);
  // After a claim (priority 0), the whole-task trigger queues it again.
  store->FetchAndClaimCloudBackup();
  store->TriggerCloudBackupAll(task.id);
  EXPECT_EQ(Entry("a").trigger_priority, 1);
}

TEST_F(CloudQueueTest, ResumeAndStatusCounts) {
  for (const char* u : {"a", "b", "c"}) Trigger(u);
  // One of the three is claimed and then resumed. It counts as in progress despite its priority of
  // 100, and the other two as queued.
  store->FetchAndClaimCloudBackup();
  store->ResumeCloudBackups();
  auto counts = store->GetCloudBackupStatusCount({task.id});
  EXPECT_EQ(counts[task.id].in_progress, 1);
  EXPECT_EQ(counts[task.id].queued, 2);
  // No last_error is set, so this failure has to appear under "internal".
  SetEntry("a", 4, 0);
  SetEntry("b", 3, 1);  // queued again after a success: queued
  SetEntry("c", 3, 0);
  counts = store->GetCloudBackupStatusCount({});
  // The whole struct is compared, so an entry counted twice or in the wrong place fails the test
  // too.
  UserStatusCount want;
  want.failed = {{"internal", 1}};
  want.queued = 1;
  want.success = 1;
  EXPECT_EQ(counts[task.id], want);
  store->DeleteCloudBackupState(task.id, EntityType::kUser, "c", M365Service::kDrive);
  EXPECT_EQ(store->GetCloudBackupStatesForUsers(task.id, EntityType::kUser, {"c"}).size(), 0u);
}

TEST_F(CloudQueueTest, TaskQueueRaisesButNeverLowers) {
  store->TriggerTaskCloudBackup(task.id, kPriorityManual);
  const M365BackupTask queued = store->GetTask(task.id);
  EXPECT_EQ(queued.cloud_backup_trigger_priority, kPriorityManual);
  store->TriggerTaskCloudBackup(task.id, kPrioritySchedule);
  // The time is checked as well, because a lower request that moved it would cost the task its
  // place in the queue.
  EXPECT_EQ(store->GetTask(task.id).cloud_backup_trigger_time, queued.cloud_backup_trigger_time);
  EXPECT_EQ(store->GetTask(task.id).cloud_backup_trigger_priority, kPriorityManual);

  M365BackupTask claimed = store->FetchAndClaimTaskCloudBackup(vask::ctx::Background());
  EXPECT_EQ(claimed.id, task.id);
  EXPECT_EQ(claimed.cloud_backup_trigger_priority, kPriorityManual);  // as read before the claim
  EXPECT_EQ(store->GetTask(task.id).cloud_backup_status, Status::kInProgress);
  EXPECT_NE(ErrorOf([&] { store->FetchAndClaimTaskCloudBackup(vask::ctx::Background()); }).find("record not found"),
            std::string::npos);
  store->ResumeTaskCloudBackups();
  EXPECT_EQ(store->GetTask(task.id).cloud_backup_trigger_priority, kPriorityResume);
  // Works without a new trigger, because the resume has queued the task itself.
  store->FetchAndClaimTaskCloudBackup(vask::ctx::Background());
  store->CompleteTaskCloudBackup(vask::ctx::Background(), task.id, true);
  const M365BackupTask done = store->GetTask(task.id);
  EXPECT_EQ(done.cloud_backup_status, Status::kSucceeded);
  EXPECT_TRUE(done.cloud_sync_at);
  // Completion does not look at the current status, so the same task can go straight from
  // succeeded to failed here.
  store->CompleteTaskCloudBackup(vask::ctx::Background(), task.id, false);
  EXPECT_EQ(store->GetTask(task.id).cloud_backup_status, Status::kFailed);
}

TEST_F(CloudQueueTest, PendingRestoresAndRestoredSnapshots) {
  // Two versions for one user make two rows, and a single delete by user clears both.
  CloudPendingRestore r{task.id, "a", 3, {}};
  store->SaveCloudPendingRestore(r);
  CloudPendingRestore r2{task.id, "a", 4, {}};
  store->SaveCloudPendingRestore(r2);
  EXPECT_EQ(store->GetPendingCloudRestores().size(), 2u);
  store->DeleteCloudPendingRestore(task.id, "a");
  EXPECT_TRUE(store->GetPendingCloudRestores().empty());
  store->SaveCloudPendingRestore(r);
  store->DeleteCloudPendingRestoresByTask(task.id);
  EXPECT_TRUE(store->GetPendingCloudRestores().empty());

  const TimePoint at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - 24h);
  store->InsertCloudRestoreSnapshot(task.id, EntityType::kUser, "a", M365Service::kDrive, 5, at);
  // The same version again with an unset time must neither add a row nor replace the first time.
  store->InsertCloudRestoreSnapshot(task.id, EntityType::kUser, "a", M365Service::kDrive, 5, TimePoint{});
  auto snaps = TaskDB(handle(), task.id).ListSnapshots({EntityType::kUser, "a", M365Service::kDrive});
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].created_at, at);
  EXPECT_NE(ErrorOf([&] {
              store->InsertCloudRestoreSnapshot(task.id, EntityType::kUser, "nobody", M365Service::kDrive, 1, at);
            }).find("find backup state"),
            std::string::npos);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::store
