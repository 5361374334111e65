#include "internal/protect/m365backup/store/task_db.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/protect/m365backup/store/store_testing.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;

class TaskDBTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddUsers({MakeUser("a", "A"), MakeUser("b", "B"), MakeUser("c", "C")});
    task = AddTask("t");
    tdb = std::make_unique<TaskDB>(handle(), task.id);
    tdb->EnableUsers({});
  }

  BackupState State(const std::string& user) { return tdb->GetUserBackupState(user, M365Service::kDrive); }
  BackupID Id(const std::string& user) { return {EntityType::kUser, user, M365Service::kDrive}; }
  void Set(const std::string& user, int status, int priority, std::optional<TimePoint> at = std::nullopt) {
    db().Exec("UPDATE m365_task_service_backup_states SET status = $1, trigger_priority = $2, trigger_time = $3 "
              "WHERE entity_id = $4",
              {status, priority, vask::database::Value(at), user});
  }
  std::int64_t Snapshots(const std::string& user) {
    return Count("SELECT COUNT(*) FROM m365_snapshots s JOIN m365_task_service_backup_states b ON b.id = "
                 "s.backup_state_id WHERE b.entity_id = $1",
                 {user});
  }

  M365BackupTask task;
  std::unique_ptr<TaskDB> tdb;
};

TEST_F(TaskDBTest, ClaimsByPriorityThenTriggerTime) {
  const TimePoint now = std::chrono::system_clock::now();
  Set("a", 1, 1, now - 3h);
  Set("b", 6, 100, now);
  Set("c", 3, 10, now - 1h);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) order.push_back(tdb->FetchAndClaimBackup().entity_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  std::string msg = ErrorOf([&] { tdb->FetchAndClaimBackup(); });
  EXPECT_EQ(msg, "fetch backup state failed: record not found");

  // Ties of a priority: the oldest trigger first.
  db().Exec("UPDATE m365_task_service_backup_states SET status = 3");
  Set("a", 3, 10, now - 1min);
  Set("b", 3, 10, now - 5min);
  EXPECT_EQ(tdb->FetchAndClaimBackup().entity_id, "b");
}

TEST_F(TaskDBTest, ResumedClaimContinuesItsVersion) {
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
  BackupState first = tdb->FetchAndClaimBackup();
  EXPECT_EQ(first.latest_version, 1u);
  EXPECT_EQ(first.status, Status::kInProgress);
  EXPECT_EQ(Snapshots("a"), 1);
  tdb->ResumeBackups();
  EXPECT_EQ(State("a").status, Status::kResumed);
  EXPECT_EQ(State("a").trigger_priority, 100);
  // Neither the schedule nor a user lowers the resume.
  tdb->TriggerEntityBackups(EntityType::kUser, kPrioritySchedule, {});
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
  EXPECT_EQ(State("a").trigger_priority, 100);
  BackupState resumed = tdb->FetchAndClaimBackup();
  EXPECT_EQ(resumed.entity_id, "a");
  EXPECT_EQ(resumed.latest_version, 1u);
  EXPECT_EQ(Snapshots("a"), 1);
}

TEST_F(TaskDBTest, ScheduledTriggerKeepsAPendingManualOne) {
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
  const auto at = State("a").trigger_time;
  tdb->TriggerEntityBackups(EntityType::kUser, kPrioritySchedule, {});
  EXPECT_EQ(State("a").trigger_priority, 10);
  EXPECT_EQ(State("a").trigger_time, at);
  EXPECT_EQ(State("b").trigger_priority, 1);
}

TEST_F(TaskDBTest, CallbackErrorRollsTheClaimBack) {
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
  struct CopyFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(tdb->FetchAndClaimBackup([](const BackupState&) { throw CopyFailed("task.db full"); }), CopyFailed);
  BackupState s = State("a");
  EXPECT_EQ(s.trigger_priority, 10);
  EXPECT_EQ(s.latest_version, 0u);
  EXPECT_EQ(s.status, Status::kIdle);
  EXPECT_EQ(Snapshots("a"), 0);
  BackupState seen;
  tdb->FetchAndClaimBackup([&](const BackupState& c) { seen = c; });
  EXPECT_EQ(seen.latest_version, 1u);
}

TEST_F(TaskDBTest, RunningStatesAreNeverTriggeredOrClaimed) {
  Set("a", 2, 0);
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {});
  EXPECT_EQ(State("a").trigger_priority, 0);
  Set("b", 3, 0);
  Set("c", 3, 0);
  Set("a", 2, 10);
  db().Exec("UPDATE m365_task_service_backup_states SET trigger_priority = 0 WHERE entity_id <> 'a'");
  EXPECT_NE(ErrorOf([&] { tdb->FetchAndClaimBackup(); }).find("record not found"), std::string::npos);
}

TEST_F(TaskDBTest, SecondSnapshotRowOfOneVersionIsRefused) {
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
  BackupState s = tdb->FetchAndClaimBackup();
  EXPECT_THROW(db().Exec("INSERT INTO m365_snapshots (backup_state_id, version, created_at) VALUES ($1::uuid, 1, now())",
                         {s.id}),
               vask::errors::Error);
  // Cloud restores record versions idempotently.
  store->InsertCloudRestoreSnapshot(task.id, EntityType::kUser, "a", M365Service::kDrive, 1, {});
  store->InsertCloudRestoreSnapshot(task.id, EntityType::kUser, "a", M365Service::kDrive, 9, {});
  store->InsertCloudRestoreSnapshot(task.id, EntityType::kUser, "a", M365Service::kDrive, 9, {});
  EXPECT_EQ(Snapshots("a"), 2);
}

// Each row: the state's status and priority before, the event, and after
// it status, priority and version (a claim opens version 1 unless resumed).
TEST_F(TaskDBTest, StateMachine) {
  enum Event { kTrigger, kClaim, kFinalizeOk, kResume, kCancel, kResetEnabled, kResetDisabled };
  struct Case {
    const char* name;
    int status, priority;
    Event event;
    int want_status, want_priority;
    std::uint64_t want_version;
    bool want_row = true;
  };
  const std::vector<Case> cases = {
      {"idle trigger", 1, 0, kTrigger, 1, 10, 0},
      {"failed trigger", 4, 0, kTrigger, 4, 10, 0},
      {"running trigger", 2, 0, kTrigger, 2, 0, 0},
      {"queued claim", 3, 10, kClaim, 2, 0, 1},
      {"resumed claim", 6, 100, kClaim, 2, 0, 0},
      {"finalize", 2, 0, kFinalizeOk, 3, 0, 0},
      {"resume", 2, 0, kResume, 6, 100, 0},
      {"cancel queued idle", 1, 10, kCancel, 1, 0, 0},
      {"cancel running queued", 2, 1, kCancel, 5, 0, 0},
      {"cancel resumed", 6, 100, kCancel, 5, 0, 0},
      {"cancel not queued", 2, 0, kCancel, 2, 0, 0},
      {"reset enabled", 4, 10, kResetEnabled, 1, 0, 0},
      {"reset disabled", 4, 10, kResetDisabled, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().Exec("UPDATE m365_task_service_backup_states SET status = 3, trigger_priority = 0, enabled = true, "
              "latest_version = 0");
    db().Exec("DELETE FROM m365_snapshots");
    tdb->EnableUsers({"a"});
    Set("a", c.status, c.priority, std::chrono::system_clock::now());
    switch (c.event) {
      case kTrigger: tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"}); break;
      case kClaim: tdb->FetchAndClaimBackup(); break;
      case kFinalizeOk: {
        BackupState s = State("a");
        s.status = Status::kSucceeded;
        tdb->FinalizeBackup(s);
        break;
      }
      case kResume: tdb->ResumeBackups(); break;
      case kCancel: tdb->CancelBackup(Id("a")); break;
      case kResetEnabled: tdb->ResetBackupState(Id("a")); break;
      case kResetDisabled:
        tdb->DisableUsers({"a"});
        tdb->ResetBackupState(Id("a"));
        break;
    }
    auto rows = tdb->GetUserBackupStates("a");
    ASSERT_EQ(!rows.empty(), c.want_row);
    if (!c.want_row) continue;
    EXPECT_EQ(static_cast<int>(rows[0].status), c.want_status);
    EXPECT_EQ(rows[0].trigger_priority, c.want_priority);
    EXPECT_EQ(rows[0].latest_version, c.want_version);
  }
}

TEST_F(TaskDBTest, ResetKeepsVersionsRising) {
  db().Exec("UPDATE m365_task_service_backup_states SET latest_version = 7, total_size = 99, last_error = 'x' "
            "WHERE entity_id = 'a'");
  tdb->ResetBackupState(Id("a"));
  EXPECT_EQ(State("a").latest_version, 7u);
  EXPECT_EQ(State("a").total_size, 0);
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
  EXPECT_EQ(tdb->FetchAndClaimBackup().latest_version, 8u);
  tdb->ResetBackupState(Id("nobody"));  // missing: done
}

TEST_F(TaskDBTest, UsersOfTheTask) {
  EXPECT_EQ(tdb->GetAllBackupStates().size(), 3u);
  tdb->EnableUsers({});  // twice: still one state per user and service
  EXPECT_EQ(tdb->GetAllBackupStates().size(), 3u);
  tdb->DisableUsers({"c"});
  EXPECT_EQ(tdb->GetEnabledUsers({}).size(), 2u);
  EXPECT_EQ(tdb->GetUsers(false, {}).size(), 1u);
  EXPECT_EQ(tdb->GetUserStatistics(), (UserStatistics{2, 1, 0}));
  AddUsers({MakeUser("d", "D")});
  EXPECT_EQ(tdb->GetUserStatistics(), (UserStatistics{2, 1, 1}));
  EXPECT_EQ(tdb->GetUserByEmail("a@example.com").user_id, "a");
  tdb->SetUserDataDeleting("b", true);
  ASSERT_EQ(tdb->GetDeletingUsers().size(), 1u);
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {});
  EXPECT_EQ(State("b").trigger_priority, 0);  // data deleting
  EXPECT_EQ(State("c").trigger_priority, 0);  // disabled
  EXPECT_EQ(State("a").trigger_priority, 10);

  // Deleting a user from one task keeps the user row while another task has a state.
  M365BackupTask other = AddTask("other");
  TaskDB(handle(), other.id).EnableUsers({"a"});
  tdb->DeleteUser("a");
  EXPECT_EQ(tdb->GetUserBackupStates("a").size(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_users WHERE user_id = 'a'"), 1);
  TaskDB(handle(), other.id).DeleteUser("a");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_users WHERE user_id = 'a'"), 0);
}

TEST_F(TaskDBTest, ProgressFinalizeAndSnapshots) {
  tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
  BackupState s = tdb->FetchAndClaimBackup();
  s.item_count = 5;
  s.error_count = 2;
  tdb->SaveProgress(s);
  EXPECT_EQ(State("a").item_count, 5);
  s.item_count = 0;
  s.error_count = 0;
  s.last_error = "";
  s.status = Status::kSucceeded;
  s.total_size = 1234;
  tdb->FinalizeBackup(s);
  BackupState done = State("a");
  EXPECT_EQ(done.item_count, 0);
  EXPECT_EQ(done.total_size, 1234);
  EXPECT_TRUE(done.last_backup_time);
  for (int i = 0; i < 2; ++i) {
    tdb->TriggerEntityBackups(EntityType::kUser, kPriorityManual, {"a"});
    BackupState next = tdb->FetchAndClaimBackup();
    next.status = Status::kSucceeded;
    tdb->FinalizeBackup(next);
  }
  auto snaps = tdb->ListSnapshots(Id("a"));
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].version, 3u);
  tdb->DeleteSnapshotsByVersions(Id("a"), {1, 3});
  snaps = tdb->ListSnapshots(Id("a"));
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].version, 2u);
  EXPECT_NE(ErrorOf([&] { tdb->DeleteSnapshotsByVersions(Id("zz"), {1}); }).find("get backup state"), std::string::npos);
  tdb->DeleteSnapshots(Id("a"));
  EXPECT_TRUE(tdb->ListSnapshots(Id("a")).empty());
  tdb->UpdateTotalSize(Id("a"), 77);
  EXPECT_EQ(State("a").total_size, 77);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::store
