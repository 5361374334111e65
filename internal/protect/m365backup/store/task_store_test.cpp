#include "internal/protect/m365backup/store/task_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/store/store_testing.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {
namespace {

using testing::ErrorOf;
using testing::kTenant;
using TaskStoreTest = testing::StoreTest;

std::int64_t Version(vask::database::DB& db, const std::string& user) {
  return db.MustQueryRow("SELECT change_version FROM m365_users WHERE user_id = $1", {user})
      .Get<std::int64_t>("change_version");
}

// The migration version just before the one that creates the tables.
std::uint64_t VersionBeforeTables() {
  std::vector<std::uint64_t> versions;
  std::uint64_t tables = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SUNDREL_MIGRATIONS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 14 || !name.ends_with(".up.sql")) continue;
    const std::uint64_t v = std::stoull(name.substr(0, 6));
    versions.push_back(v);
    if (name.substr(6) == "_m365_backup.up.sql") tables = v;
  }
  std::uint64_t before = 0;
  for (std::uint64_t v : versions) {
    if (v < tables && v > before) before = v;
  }
  EXPECT_GT(tables, 0u) << "no m365_backup migration";
  return before;
}

TEST_F(TaskStoreTest, MigrationsGoDownAndUpAgain) {
  temp().Migrate(SUNDREL_MIGRATIONS_DIR, VersionBeforeTables());
  EXPECT_FALSE(db().QueryRow("SELECT to_regclass('m365_users') AS t")->Get<std::optional<std::string>>("t"));
  EXPECT_FALSE(db().QueryRow("SELECT to_regclass('m365_users_change_version_seq') AS t")
                   ->Get<std::optional<std::string>>("t"));
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  EXPECT_TRUE(db().QueryRow("SELECT to_regclass('m365_snapshots') AS t")->Get<std::optional<std::string>>("t"));
}

TEST_F(TaskStoreTest, ChangeVersionRisesOnInsertAndChangeOnly) {
  store->SyncUsers(kTenant, {MakeUser("u1", "Ann"), MakeUser("u2", "Bob")}, true);
  const auto v1 = Version(db(), "u1");
  const auto v2 = Version(db(), "u2");
  EXPECT_GT(v1, 0);
  EXPECT_NE(v1, v2);
  // Unchanged in a later sync: not written, version kept.
  store->SyncUsers(kTenant, {MakeUser("u1", "Ann")}, false);
  EXPECT_EQ(Version(db(), "u1"), v1);
  // A write that changes no column keeps it too; a change of any column
  // draws a new one.
  db().Exec("UPDATE m365_users SET display_name = display_name WHERE user_id = 'u1'");
  EXPECT_EQ(Version(db(), "u1"), v1);
  db().Exec("UPDATE m365_users SET synced_at = now() - interval '1 hour' WHERE user_id = 'u1'");
  const auto v1b = Version(db(), "u1");
  EXPECT_GT(v1b, std::max(v1, v2));
  store->SyncUsers(kTenant, {MakeUser("u1", "Ann B")}, false);
  EXPECT_GT(Version(db(), "u1"), v1b);
}

TEST_F(TaskStoreTest, OneTenantOnly) {
  AddApplication(kTenant, "app-a");
  M365Application other;
  other.application_id = "app-b";
  other.tenant_id = "tenant-b";
  try {
    store->CreateApplication(other);
    FAIL() << "second tenant accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "multiple applications not allowed");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kConflict);
  }
  store->UpdateTenantDeltaLink(kTenant, "https://delta");
  M365Application again;
  again.application_id = "app-a2";
  again.tenant_id = kTenant;
  again.tenant_name = "Contoso";
  store->CreateApplication(again);
  auto apps = store->ListApplications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].application_id, "app-a2");
  EXPECT_EQ(apps[0].users_delta_link, "");
  EXPECT_EQ(store->GetTenantApplication(kTenant).tenant_name, "Contoso");
  try {
    store->GetApplicationByID("app-a");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound));
  }
}

TEST_F(TaskStoreTest, SyncUsersClassifiesEachUser) {
  M365BackupTask auto_task = AddTask("auto", true);
  M365BackupTask manual = AddTask("manual", false);
  store->SyncUsers(kTenant,
                   {MakeUser("same", "Same"), MakeUser("renamed", "Old"), MakeUser("leaving", "Leaving"),
                    MakeUser("back", "Back", "Member", true)},
                   true);
  TaskDB(handle(), auto_task.id).EnableUsers({"leaving"});
  const auto same_version = Version(db(), "same");

  store->SyncUsers(kTenant,
                   {MakeUser("new", "New"), MakeUser("same", "Same"), MakeUser("renamed", "New Name"),
                    MakeUser("leaving", "Leaving", "Member", true), MakeUser("ghost", "Ghost", "Member", true),
                    MakeUser("back", "Back"), MakeUser("guest", "Guest", "Guest"),
                    // A repeated id counts once, with its last record.
                    MakeUser("new", "New Again")},
                   false);

  auto state_count = [&](const std::string& task, const std::string& user, bool enabled) {
    return Count("SELECT COUNT(*) FROM m365_task_service_backup_states WHERE task_id = $1::uuid AND entity_id = $2 "
                 "AND enabled = $3",
                 {task, user, enabled});
  };
  struct Case {
    std::string user;
    bool row;
    bool deleted;
    std::string name;
    std::int64_t enabled_on_auto;
  };
  const std::vector<Case> cases = {
      {"new", true, false, "New Again", 1}, {"same", true, false, "Same", 0},   {"renamed", true, false, "New Name", 0},
      {"leaving", true, true, "Leaving", 0}, {"ghost", false, false, "", 0},    {"back", true, false, "Back", 1},
      {"guest", true, false, "Guest", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto row = db().QueryRow("SELECT display_name, deleted FROM m365_users WHERE user_id = $1", {c.user});
    ASSERT_EQ(row.has_value(), c.row);
    if (!c.row) continue;
    EXPECT_EQ(row->Get<std::string>("display_name"), c.name);
    EXPECT_EQ(row->Get<bool>("deleted"), c.deleted);
    EXPECT_EQ(state_count(auto_task.id, c.user, true), c.enabled_on_auto);
    EXPECT_EQ(state_count(manual.id, c.user, true), 0);
  }
  // The user who left keeps a disabled state; the unchanged one its version.
  EXPECT_EQ(state_count(auto_task.id, "leaving", false), 1);
  EXPECT_EQ(Version(db(), "same"), same_version);
  // New states queue nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_backup_states WHERE trigger_priority > 0"), 0);
}

TEST_F(TaskStoreTest, BaselineSyncStoresAllAndEnablesNone) {
  AddTask("auto", true);
  store->SyncUsers(kTenant, {MakeUser("a", "A"), MakeUser("b", "B")}, true);
  EXPECT_EQ(store->CountUsersForTenant(kTenant), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_backup_states"), 0);
  store->MarkUsersDeleted(kTenant, {"a"});
  EXPECT_EQ(store->GetActiveUserIDsForTenant(kTenant), std::vector<std::string>{"b"});
  EXPECT_EQ(store->ListUserIDsByTenant(vask::ctx::Background(), kTenant), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(ErrorOf([&] { store->GetUser(vask::ctx::Background(), kTenant, "zz"); }),
            "get user tenant-a/zz: record not found");
}

TEST_F(TaskStoreTest, TenantRemovalRefusedWhileTasksRemain) {
  AddApplication();
  AddUsers({MakeUser("a", "A")});
  M365BackupTask t = AddTask("one");
  EXPECT_EQ(ErrorOf([&] { store->DeleteTenantRecords(kTenant); }), "tenant still has 1 task(s)");
  EXPECT_EQ(store->CountUsersForTenant(kTenant), 1);
  EXPECT_EQ(store->ListApplications().size(), 1u);
  store->DeleteTask(t.id);
  store->DeleteTenantRecords(kTenant);
  EXPECT_EQ(store->CountUsersForTenant(kTenant), 0);
  EXPECT_TRUE(store->ListApplications().empty());
}

TEST_F(TaskStoreTest, TaskRecordsRoundTrip) {
  M365BackupTask t;
  t.name = "nightly";
  t.tenant_id = kTenant;
  t.storage_pool_id = "pool-9";
  t.services = {1, 2};
  t.schedule = schedule::Schedule{"weekly", {5, 1}, 90};
  t.retention_policy = retention::RetentionPolicy{3, 7, retention::GFSPolicy{1, 2, 3, 4}};
  t.cloud_backup_enabled = true;
  t.encryption_enabled = true;
  store->CreateTask(t);
  ASSERT_EQ(t.id.size(), 36u);
  M365BackupTask back = store->GetTask(t.id);
  EXPECT_EQ(back.services, (std::vector<int>{1, 2}));
  EXPECT_EQ(back.schedule, t.schedule);
  EXPECT_EQ(back.retention_policy, t.retention_policy);
  EXPECT_TRUE(store->HasEncryptedTasks("pool-9"));
  EXPECT_FALSE(store->HasEncryptedTasks("pool-1"));
  EXPECT_EQ(store->FilterCloudEnabledTaskIDs({t.id, "nonsense"}), std::vector<std::string>{t.id});
  EXPECT_TRUE(store->FilterCloudEnabledTaskIDs({}).empty());
  EXPECT_EQ(store->LoadScheduledTasks().size(), 1u);
  back.schedule.reset();
  back.name = "renamed";
  store->UpdateTask(back);
  EXPECT_TRUE(store->LoadScheduledTasks().empty());
  EXPECT_EQ(store->GetTasksByStoragePool("pool-9")[0].name, "renamed");
  // A stored schedule that no longer parses still loads, and fails validation.
  db().Exec("UPDATE m365_backup_tasks SET schedule = '\"garbage\"'::jsonb WHERE id = $1::uuid", {t.id});
  auto odd = store->GetTask(t.id);
  ASSERT_TRUE(odd.schedule);
  EXPECT_THROW(odd.schedule->Validate(), vask::errors::Error);
}

TEST_F(TaskStoreTest, ImportIsAllOrNothing) {
  ImportedTaskBundle empty;
  EXPECT_EQ(ErrorOf([&] { store->CreateImportedTaskAtomic(vask::ctx::Background(), empty); }),
            "ImportedTaskBundle requires a Task");

  M365BackupTask task;
  task.id = "6f1c3c2e-7d0b-4a8e-9d7a-2f1e0b3c4d5e";
  task.name = "imported";
  task.tenant_id = kTenant;
  task.services = {1};
  ImportedTaskBundle bundle;
  bundle.task = task;
  bundle.missing_users = {MakeUser("a", "A"), MakeUser("b", "B")};
  for (const std::string& id : std::vector<std::string>{"a", "b", std::string(300, 'x')}) {  // the third does not fit its column
    BackupState s;
    s.entity_id = id;
    s.enabled = true;
    s.latest_version = 4;
    bundle.backup_states.push_back(s);
  }
  EXPECT_EQ(ErrorOf([&] { store->CreateImportedTaskAtomic(vask::ctx::Background(), bundle); }),
            "no M365 application registered for tenant: tenant-a");
  AddApplication();
  std::string msg = ErrorOf([&] { store->CreateImportedTaskAtomic(vask::ctx::Background(), bundle); });
  EXPECT_EQ(msg.rfind("insert backup_state (1|" + std::string(300, 'x') + "|1): ", 0), 0u) << msg;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_backup_tasks"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_users"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_backup_states"), 0);

  bundle.backup_states.pop_back();
  CloudBackupState c;
  c.entity_id = "a";
  bundle.cloud_backup_states = {c};
  store->CreateImportedTaskAtomic(vask::ctx::Background(), bundle);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_backup_states WHERE latest_version = 4"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_cloud_backup_states"), 1);
  EXPECT_GT(Version(db(), "a"), 0);

  bundle.missing_users = {MakeUser("c", "C")};
  EXPECT_EQ(ErrorOf([&] { store->CreateImportedTaskAtomic(vask::ctx::Background(), bundle); }),
            "imported task already exists: " + task.id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_users WHERE user_id = 'c'"), 0);
}

TEST_F(TaskStoreTest, DeletingATaskTakesItsRowsAlong) {
  AddUsers({MakeUser("a", "A")});
  M365BackupTask t = AddTask("gone");
  TaskDB tdb(handle(), t.id);
  tdb.EnableUsers({});
  tdb.TriggerEntityBackups(EntityType::kUser, kPriorityManual, {});
  tdb.FetchAndClaimBackup();
  store->CreateProtectionLock(t.id, std::chrono::system_clock::now());
  store->TriggerCloudBackup(t.id, EntityType::kUser, "a", M365Service::kDrive);
  store->DeleteTask(t.id);
  for (const char* table : {"m365_task_service_backup_states", "m365_snapshots", "m365_task_protection_locks",
                            "m365_task_service_cloud_backup_states"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

}  // namespace
}  // namespace sundrel::protect::m365backup::store
