#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/protect/m365backup/service/console_backup.h"
#include "internal/protect/m365backup/service/service_testing.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace fs = std::filesystem;
using testing::ServiceTest;

class M365RecoveryTest : public ServiceTest {
 protected:
  // A task with one enabled user and `backups` finished backups, made as
  // the backup loop makes them: claim (version and snapshot), finalise.
  model::M365BackupTask TaskWithBackups(int backups, const std::string& name = "daily") {
    model::M365BackupTask t = Create(name);
    AddUsers({MakeUser("u1", "Ann")});
    svc->OpenTask(t.id)->EnableUsers({"u1"});
    for (int i = 0; i < backups; ++i) Backup(t);
    return t;
  }
  void Backup(const model::M365BackupTask& t) {
    std::shared_ptr<Task> rt = svc->OpenTask(t.id);
    rt->TriggerUserBackup({"u1"});
    model::BackupState s = rt->FetchAndClaimBackup();
    s.status = model::Status::kSucceeded;
    s.item_count = 7;
    rt->FinalizeBackup(s);
  }
  std::vector<std::int64_t> Versions(const model::M365BackupTask& t) {
    std::vector<std::int64_t> out;
    for (const auto& r : db().Query("SELECT s.version FROM m365_snapshots s JOIN m365_task_service_backup_states b "
                                    "ON b.id = s.backup_state_id WHERE b.task_id = $1::uuid ORDER BY s.version",
                                    {t.id})) {
      out.push_back(r.Get<std::int64_t>("version"));
    }
    return out;
  }
  vask::database::Row State(const model::M365BackupTask& t) {
    return db().MustQueryRow("SELECT latest_version, trigger_priority, status, item_count, error_file_path "
                             "FROM m365_task_service_backup_states WHERE task_id = $1::uuid AND entity_id = 'u1'",
                             {t.id});
  }
  void Ready() { svc->OnStoragePoolReady()("pool-1"); }
};

TEST_F(M365RecoveryTest, ConsoleRestoreRebuildsTasksStatesAndSnapshotsOnce) {
  model::M365BackupTask t = TaskWithBackups(3);
  svc->CloseTask(t.id);
  // The console's database came back without the task: its rows are gone.
  db().Exec("DELETE FROM m365_backup_tasks WHERE id = $1::uuid", {t.id});
  ASSERT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 0);

  Ready();
  model::M365BackupTask back = store->GetTask(t.id);
  EXPECT_EQ(back.name, "daily");
  EXPECT_EQ(back.tenant_id, t.tenant_id);
  EXPECT_EQ(back.storage_pool_id, "pool-1");
  EXPECT_EQ(back.services, std::vector<int>{1});
  EXPECT_EQ(Versions(t), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(State(t).Get<std::int64_t>("latest_version"), 3);
  EXPECT_EQ(State(t).Get<int>("status"), static_cast<int>(model::Status::kSucceeded));
  EXPECT_EQ(State(t).Get<std::int64_t>("item_count"), 7);
  EXPECT_TRUE(log.Contains("recovered task " + t.id + " (daily) with 1 backup states and 3 snapshots"));

  // A second ready event and the debug route's run add nothing.
  Ready();
  svc->PostConsoleRestore({PoolPath()});
  EXPECT_EQ(Versions(t), (std::vector<std::int64_t>{1, 2, 3}));
  // The rebuilt task opens and backs up on top of the restored versions.
  Backup(t);
  EXPECT_EQ(Versions(t), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(M365RecoveryTest, OlderDatabaseDumpGetsTheNewerBackupsBack) {
  model::M365BackupTask t = TaskWithBackups(1);
  // A dump of the three tables after the first backup.
  for (const char* table : {"m365_backup_tasks", "m365_task_service_backup_states", "m365_snapshots"}) {
    db().Exec(fmt::format("CREATE TABLE dump_{0} AS SELECT * FROM {0}", table));
  }
  Backup(t);
  Backup(t);
  svc->CloseTask(t.id);
  db().Exec("DELETE FROM m365_backup_tasks");
  for (const char* table : {"m365_backup_tasks", "m365_task_service_backup_states", "m365_snapshots"}) {
    db().Exec(fmt::format("INSERT INTO {0} SELECT * FROM dump_{0}", table));
  }
  ASSERT_EQ(Versions(t), std::vector<std::int64_t>{1});

  Ready();
  EXPECT_EQ(Versions(t), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(State(t).Get<std::int64_t>("latest_version"), 3);
  // The versions a browse offers.
  EXPECT_EQ(store->ListUserVersions("u1", model::M365Service::kDrive).size(), 3u);
  Ready();
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 3);
}

TEST_F(M365RecoveryTest, ReadyPoolKeepsWhatTheDatabaseHoldsNewer) {
  model::M365BackupTask t = TaskWithBackups(3);
  std::shared_ptr<Task> rt = svc->OpenTask(t.id);
  const model::BackupID id{model::EntityType::kUser, "u1", model::M365Service::kDrive};
  // Retention removed version 2 from the database; the pool's copy of the
  // row stayed (its delete there failed).
  db().Exec("DELETE FROM m365_snapshots WHERE version = 2");
  // Queued work the copies never see: a user backup, a cloud copy of the
  // task, an error list, the scheduler's mark.
  rt->TriggerUserBackup({"u1"});
  store->TriggerTaskCloudBackup(t.id, 10);
  db().Exec("UPDATE m365_task_service_backup_states SET error_file_path = '/x/errors.log' WHERE task_id = $1::uuid",
            {t.id});
  const auto mark = std::chrono::system_clock::now();
  store->UpdateLastTriggerTime(t.id, mark);

  Ready();
  EXPECT_EQ(Versions(t), (std::vector<std::int64_t>{1, 3}));
  vask::database::Row s = State(t);
  EXPECT_EQ(s.Get<int>("trigger_priority"), model::kPriorityManual);
  EXPECT_EQ(s.Get<std::string>("error_file_path"), "/x/errors.log");
  EXPECT_EQ(s.Get<std::int64_t>("latest_version"), 3);
  model::M365BackupTask row = store->GetTask(t.id);
  EXPECT_EQ(row.cloud_backup_trigger_priority, 10);
  ASSERT_TRUE(row.last_trigger_time.has_value());
  EXPECT_LT(std::chrono::abs(*row.last_trigger_time - mark), std::chrono::milliseconds(1));
  // The queued backup is still claimed next.
  EXPECT_EQ(rt->FetchAndClaimBackup().latest_version, 4u);
}

TEST_F(M365RecoveryTest, NewerCopyReplacesTheRowButNotItsQueueColumns) {
  model::M365BackupTask t = Create("old name");
  store->TriggerTaskCloudBackup(t.id, 10);
  // The copy is newer than the row: an edit reached the pool, and the
  // database was restored from before it.
  model::M365BackupTask edited = store->GetTask(t.id);
  edited.name = "new name";
  edited.immutability_enabled = true;
  edited.updated_at = std::chrono::system_clock::now() + std::chrono::seconds(5);
  svc->Volumes().Open(VolumeDBPath(PoolPath()))->WriteTask(edited);
  db().Exec("UPDATE m365_backup_tasks SET updated_at = now() - interval '1 hour'");
  // The cloud copy finished after the copy was written; it stamps no row.
  store->CompleteTaskCloudBackup({}, t.id, true);

  Ready();
  model::M365BackupTask row = store->GetTask(t.id);
  EXPECT_EQ(row.name, "new name");
  EXPECT_TRUE(row.immutability_enabled);
  EXPECT_EQ(row.cloud_backup_trigger_priority, 10);
  EXPECT_TRUE(row.cloud_backup_trigger_time.has_value());
  EXPECT_TRUE(row.cloud_sync_at.has_value());
  EXPECT_EQ(row.cloud_backup_status, model::Status::kSucceeded);
}

TEST_F(M365RecoveryTest, PoolEdgeCases) {
  model::M365BackupTask empty = Create("empty");
  model::M365BackupTask gone = Create("gone");
  model::M365BackupTask orphan = TaskWithBackups(1, "orphan");
  svc->CloseTask(orphan.id);
  db().Exec("DELETE FROM m365_backup_tasks");
  fs::remove_all(TaskDir(gone));
  // A snapshot whose state the copy lost.
  {
    auto tdb = volumedb::TaskVolumeDB::Open(TaskDir(orphan) + "/task.db");
    tdb->WriteSnapshot(1, "u9", 1, 4);
    tdb->Close();
  }
  // A copied row whose id names no task directory that may be opened.
  model::M365BackupTask bad = empty;
  bad.id = "../../escape";
  bad.name = "bad";
  svc->Volumes().Open(VolumeDBPath(PoolPath()))->WriteTask(bad);

  svc->PostConsoleRestore({PoolPath()});
  EXPECT_TRUE(log.Contains("recovered task " + empty.id + " (empty) with no backup history"));
  EXPECT_TRUE(log.Contains("recover task " + gone.id + ": failed to open volume db: "));
  EXPECT_TRUE(log.Contains("recover task " + orphan.id + ": no backup state for u9/drive, skipping snapshot v4"));
  EXPECT_TRUE(log.Contains("recover task ../../escape: failed to upsert task record: invalid task id"));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 3);
  EXPECT_FALSE(fs::exists(TaskDir(gone) + "/task.db"));
  EXPECT_FALSE(fs::exists(PoolPath() + "/.m365_backups/escape"));
  EXPECT_EQ(Versions(orphan), std::vector<std::int64_t>{1});
}

TEST_F(M365RecoveryTest, LockedVolumeIsSkippedWhole) {
  Create("locked");
  db().Exec("DELETE FROM m365_backup_tasks");
  svc->Volumes().CloseByPathAndLock(VolumeDBPath(PoolPath()));
  svc->ConsoleBackups().RestoreFromVolumeDB(PoolPath());
  EXPECT_TRUE(log.Contains("recover tasks: skipping " + PoolPath() + ": volume is locked"));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
}

TEST_F(M365RecoveryTest, MigrateOneTaskWritesOnlyTasksWithADirectory) {
  model::M365BackupTask here = AddTask("here");
  model::M365BackupTask missing = AddTask("missing");
  fs::create_directories(TaskDir(here));
  svc->ConsoleBackups().MigrateOneTask(PoolPath(), here);
  svc->ConsoleBackups().MigrateOneTask(PoolPath(), missing);
  std::vector<volumedb::VolumeTask> copies = svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].id, here.id);
  EXPECT_TRUE(log.Contains("migrate task " + missing.id + ": task directory not found, skipping: "));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
