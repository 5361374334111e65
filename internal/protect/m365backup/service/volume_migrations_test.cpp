/*
 * Checks the volume migrations through a real service, its database and pool directories on disk,
 * and FormatDuration on its own. The fixture builds tasks that have PostgreSQL rows but no pool
 * copies; the tests then either call Apply directly for a single attempt or start the service to
 * exercise the retrying worker. Results are read from the stored version, the log and the
 * databases on the pool.
 */
#include "internal/protect/m365backup/service/volume_migrations.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/keyval/keyval.h"
#include "internal/protect/m365backup/service/service_testing.h"
#include "internal/protect/m365backup/store/task_db.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::ServiceTest;

class M365VolumeMigrationTest : public ServiceTest {
 protected:
  // A task of the old layout: its directory and PostgreSQL rows (one
  // state with one snapshot), no copies on the pool.
  model::M365BackupTask OldTask(const std::string& name, const std::string& pool = "pool-1") {
    model::M365BackupTask t = AddTask(name, false, {1}, store::testing::kTenant, pool);
    // Without this directory the migrations would skip the task.
    fs::create_directories(TaskDir(t));
    store::TaskDB tdb(handle(), t.id);
    tdb.EnableUsers({"u1"});
    tdb.TriggerEntityBackups(model::EntityType::kUser, model::kPriorityManual, {});
    tdb.FetchAndClaimBackup();
    return t;
  }
  void SetVersion(int v) { keyval::DBKeyVal(handle()).Store(kVolumeMigrationVersionKey, v); }
  // The first call builds the migrator and so fixes its retry waits.
  int Version() { return svc->VolumeMigrations().GetVersion(); }
};

TEST_F(M365VolumeMigrationTest, MissingKeyRunsAllThreeOnceAndSkipsUnmountedPools) {
  AddUsers({MakeUser("u1", "Ann")});
  model::M365BackupTask t = OldTask("old");
  // This task gets no directory, so it is passed over without an error and the version can still
  // reach 3.
  model::M365BackupTask away = AddTask("away", false, {1}, store::testing::kTenant, "pool-2");
  EXPECT_EQ(Version(), 0);

  svc->VolumeMigrations().Apply();
  EXPECT_EQ(Version(), 3);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(log.Count(fmt::format("running volume migration v{}", n)), 1);
    EXPECT_EQ(log.Count(fmt::format("volume migration v{} completed", n)), 1);
  }
  std::vector<volumedb::VolumeTask> copies = svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks();
  // PostgreSQL holds two tasks, but just the one with a directory is copied.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].id, t.id);
  auto tdb = volumedb::TaskVolumeDB::Open(TaskDir(t) + "/task.db");
  std::vector<volumedb::VolumeBackupState> states = tdb->ListAllBackupStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].entity_id, "u1");
  EXPECT_EQ(states[0].latest_version, 1u);
  std::vector<volumedb::VolumeSnapshot> snaps = tdb->ListAllSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].version, 1u);
  // Skipping must not create the backup area on the other pool.
  EXPECT_FALSE(fs::exists(PoolPath("pool-2") + "/.m365_backups"));
  (void)away;

  // Migrated, a console restore finds the old task on its pool.
  db().Exec("DELETE FROM m365_backup_tasks WHERE id = $1::uuid", {t.id});
  svc->PostConsoleRestore({PoolPath()});
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 1);
  // The task's row was deleted above, so the name can only have come back from the pool.
  EXPECT_EQ(store->GetTask(t.id).name, "old");
}

TEST_F(M365VolumeMigrationTest, StoredVersionDecidesWhatRuns) {
  AddUsers({MakeUser("u1", "Ann")});
  OldTask("old");
  SetVersion(3);
  svc->Start();
  svc->Stop();
  // At version 3 the worker returns before its first attempt, which would have logged.
  EXPECT_FALSE(log.Contains("volume migration"));

  SetVersion(1);
  svc->VolumeMigrations().Apply();
  EXPECT_FALSE(log.Contains("running volume migration v1"));
  EXPECT_TRUE(log.Contains("volume migration v3 completed"));
  // Starting from 1 leaves out the migration that copies task configurations, so the volume
  // database has no tasks although migrations 2 and 3 ran.
  EXPECT_TRUE(svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks().empty());
}

// A task configuration that cannot be stored is logged but not counted as a failed migration, so
// the version still moves to 3.
TEST_F(M365VolumeMigrationTest, LockedVolumeDBDoesNotHoldTheFirstMigration) {
  AddUsers({MakeUser("u1", "Ann")});
  model::M365BackupTask t = OldTask("old");
  svc->Volumes().CloseByPathAndLock(VolumeDBPath(PoolPath()));
  svc->VolumeMigrations().Apply();
  EXPECT_TRUE(log.Contains("migrate task " + t.id + ": failed to store task config: "));
  EXPECT_EQ(Version(), 3);
}

TEST_F(M365VolumeMigrationTest, UnopenableTaskDBHoldsTheVersionAndIsRetriedUntilRepaired) {
  AddUsers({MakeUser("u1", "Ann")});
  model::M365BackupTask t = OldTask("broken");
  fs::create_directories(TaskDir(t) + "/task.db");  // no database can be opened there
  // Must come before Start and Version(), as the waits are copied when the migrator is built.
  svc->SetVolumeMigrationRetry(50ms, 150ms);
  svc->Start();
  // By the fourth failure three waits have been logged: 50 ms, 100 ms, and 150 ms where doubling
  // to 200 ms meets the limit.
  ASSERT_TRUE(Eventually([&] { return log.Contains("volume migration attempt 4 failed"); }, 10s));
  // Migration 1 does not open task.db, so it completes and its number stays stored while 2 keeps
  // failing.
  EXPECT_EQ(Version(), 1);
  const std::string cause = "volume migration v2: task " + t.id + ": open volume db: ";
  EXPECT_TRUE(log.Contains("volume migration attempt 1 failed: " + cause));
  EXPECT_TRUE(log.Contains(", retrying in 50ms"));
  EXPECT_TRUE(log.Contains(", retrying in 100ms"));
  EXPECT_TRUE(log.Contains(", retrying in 150ms"));
  EXPECT_TRUE(log.Contains("volume migration v2: task " + t.id + ": open volume db: "));

  // Removes the empty directory, so the next attempt can create a database at that path without a
  // restart.
  fs::remove(TaskDir(t) + "/task.db");
  ASSERT_TRUE(Eventually([&] { return Version() == 3; }, 10s));
  svc->Stop();
  EXPECT_EQ(volumedb::TaskVolumeDB::Open(TaskDir(t) + "/task.db")->ListAllSnapshots().size(), 1u);
}

TEST_F(M365VolumeMigrationTest, StopEndsTheWaitBetweenAttempts) {
  AddUsers({MakeUser("u1", "Ann")});
  model::M365BackupTask t = OldTask("broken");
  fs::create_directories(TaskDir(t) + "/task.db");
  svc->Start();  // the shipped waits: 2 s first
  ASSERT_TRUE(Eventually([&] { return log.Contains("volume migration attempt 1 failed"); }, 10s));
  EXPECT_TRUE(log.Contains(", retrying in 2s"));
  const auto before = std::chrono::steady_clock::now();
  svc->Stop();
  // The limit lies below the 2 s wait, to tell an interrupted wait from one that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  // A wait cut short by Stop ends the worker instead of leading to another attempt.
  EXPECT_FALSE(log.Contains("volume migration attempt 2"));
}

TEST(FormatDurationTest, WritesDurationsLikeTheirShortForm) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  };
  // The cases cover zero, a negative value, fractions, each unit's range down to nanoseconds, and
  // the zero minutes and seconds kept after an hour.
  for (const Case& c : {Case{0s, "0s"}, Case{2s, "2s"}, Case{30s, "30s"}, Case{90s, "1m30s"}, Case{1h, "1h0m0s"},
                        Case{50ms, "50ms"}, Case{1500ms, "1.5s"}, Case{1500us, "1.5ms"}, Case{7ns, "7ns"},
                        Case{-2s, "-2s"}}) {
    EXPECT_EQ(FormatDuration(c.in), c.out);
  }
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
