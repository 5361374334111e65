#include "internal/protect/m365backup/service/service.h"

#include <gtest/gtest.h>

#include "internal/protect/m365backup/service/service_testing.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/database/errors.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace fs = std::filesystem;
using testing::Caught;
using testing::ServiceTest;
using vask::errors::HasCode;

class M365ServiceTest : public ServiceTest {};

TEST_F(M365ServiceTest, SetConcurrencyKeepsValuesInRangeAndCapsTheRest) {
  struct Case {
    int in[3];
    int out[3];
  };
  for (const Case& c : {Case{{0, 9, -1}, {4, 5, 5}}, Case{{2, 3, 1}, {2, 3, 1}}, Case{{4, 5, 5}, {4, 5, 5}},
                        Case{{5, 6, 6}, {4, 5, 5}}}) {
    svc->SetConcurrency(c.in[0], c.in[1], c.in[2]);
    EXPECT_EQ(svc->ItemWorkerConcurrency(), c.out[0]);
    EXPECT_EQ(svc->TaskBackupConcurrency(), c.out[1]);
    EXPECT_EQ(svc->TaskRestoreConcurrency(), c.out[2]);
  }
  model::M365BackupTask t = Create("conc");
  svc->SetConcurrency(2, 3, 1);
  EXPECT_EQ(svc->OpenTask(t.id)->TaskBackupConcurrency(), 3);
}

TEST_F(M365ServiceTest, StartTwiceAndStopClosesTasks) {
  model::M365BackupTask t = Create("run");
  svc->Start();
  svc->OpenTask(t.id);
  svc->Start();
  EXPECT_EQ(log.Count("task service already running"), 1);
  EXPECT_TRUE(svc->IsRunning());
  svc->Stop();
  EXPECT_FALSE(svc->IsRunning());
  EXPECT_EQ(svc->Manager().OpenCount(), 0u);
  svc->Stop();
}

TEST_F(M365ServiceTest, RemovedPoolDeletesWhatRowsItCan) {
  Create("a", "pool-2");
  model::M365BackupTask stuck = Create("stuck", "pool-2");
  Create("c", "pool-2");
  db().Exec("CREATE FUNCTION keep_stuck() RETURNS trigger AS $$ BEGIN IF OLD.name = 'stuck' THEN "
            "RAISE EXCEPTION 'kept'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql");
  db().Exec("CREATE TRIGGER keep_stuck BEFORE DELETE ON m365_backup_tasks FOR EACH ROW EXECUTE FUNCTION keep_stuck()");
  svc->OnStoragePoolRemoved()("pool-2");
  EXPECT_TRUE(log.Contains("deleted 2/3 task records for pool pool-2"));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 1);
  svc->OnStoragePoolRemoved()("pool-9");
  EXPECT_TRUE(log.Contains("no task records found for pool pool-9"));
}

TEST_F(M365ServiceTest, UnmountTopClosesThePoolsTasksAndLocksItsVolumeDB) {
  model::M365BackupTask a = Create("a");
  model::M365BackupTask other = Create("other", "pool-2");
  svc->OpenTask(a.id);
  svc->OpenTask(other.id);
  svc->UnmountTop("pool-1");
  EXPECT_EQ(svc->Manager().OpenCount(), 1u);
  EXPECT_EQ(testing::ErrorOf([&] { svc->Volumes().Open(VolumeDBPath(PoolPath())); }), "volume is locked");
  svc->UnmountTop("pool-1");
  EXPECT_TRUE(log.Contains("task " + a.id + " not open during close"));
}

TEST_F(M365ServiceTest, CreateOnAnUnreadyPoolLeavesNothing) {
  not_ready.insert("pool-2");
  const std::set<std::string> before = Tree();
  vask::errors::Error e = Caught([&] { Create("nowhere", "pool-2"); });
  EXPECT_EQ(std::string(e.what()).rfind("initialize task failed: storage pool not ready", 0), 0u) << e.what();
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
  EXPECT_EQ(Tree(), before);
}

TEST_F(M365ServiceTest, CreateRollbackFailureCarriesBothErrors) {
  model::M365BackupTask t;
  t.name = "twice";
  t.tenant_id = store::testing::kTenant;
  t.storage_pool_id = "pool-1";
  t.services = {1};
  svc->Manager().OnStoragePoolReady(PoolPath());
  // The users directory exists already, so the initialisation fails; the
  // daemon then refuses the rollback's delete.
  t.id = "0d6f4a52-7c1e-4b7a-9d1c-2f9a4e1b3c5d";
  const std::string dir = PoolPath() + "/.m365_backups/tasks/" + t.id;
  svc->RegisterCreatePathFunc([](const std::string&) {});
  fs::create_directories(dir + "/users");
  failing_delete.insert(dir);
  const std::string msg = testing::ErrorOf([&] { svc->CreateTask(t); });
  EXPECT_NE(msg.find("initialize task failed: create users directory failed"), std::string::npos) << msg;
  EXPECT_NE(msg.find("; rollback failed: delete task path failed"), std::string::npos) << msg;
}

TEST_F(M365ServiceTest, DeleteTaskWhoseDirectoryIsGone) {
  model::M365BackupTask t = Create("gone");
  fs::remove_all(TaskDir(t));
  svc->DeleteTask(t.id);
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
}

TEST_F(M365ServiceTest, DeleteTenantStopsAtTheFirstFailure) {
  model::M365BackupTask a = Create("a");
  model::M365BackupTask b = Create("b");
  model::M365BackupTask c = Create("c");
  AddUsers({MakeUser("u1", "Ann")});
  failing_delete.insert(TaskDir(b));
  const std::string msg = testing::ErrorOf([&] { svc->DeleteTenant(store::testing::kTenant); });
  EXPECT_EQ(msg.rfind("delete task " + b.id + ": delete task path failed", 0), 0u) << msg;
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE id = $1::uuid", {c.id}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 1);
  failing_delete.clear();
  svc->DeleteTenant(store::testing::kTenant);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 0);
}

TEST_F(M365ServiceTest, UpdateKeepsWorkerColumnsAndRefusesEncryptionChangesOfALockedPool) {
  model::M365BackupTask t = Create("old name");
  model::M365BackupTask edit = svc->GetTask(t.id);
  // A cloud copy finishes while the administrator edits.
  db().Exec("UPDATE m365_backup_tasks SET cloud_backup_status = 3, last_trigger_time = now() WHERE id = $1::uuid",
            {t.id});
  edit.name = "new name";
  svc->UpdateTask(edit);
  model::M365BackupTask got = svc->GetTask(t.id);
  EXPECT_EQ(got.name, "new name");
  EXPECT_EQ(static_cast<int>(got.cloud_backup_status), 3);
  EXPECT_TRUE(got.last_trigger_time.has_value());
  EXPECT_EQ(svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks()[0].name, "new name");

  got.name = "with encryption";
  got.encryption_enabled = true;
  keys->locked.insert("pool-1");
  EXPECT_TRUE(HasCode(Caught([&] { svc->UpdateTask(got); }), repository::v2::kErrStoragePoolLocked));
  EXPECT_EQ(svc->GetTask(t.id).name, "new name");
  EXPECT_FALSE(svc->GetTask(t.id).encryption_enabled);
  got.encryption_enabled = false;
  svc->UpdateTask(got);  // only the name: a locked pool does not matter
  EXPECT_EQ(svc->GetTask(t.id).name, "with encryption");
}

TEST_F(M365ServiceTest, CancelBackupOfAQueuedUser) {
  model::M365BackupTask t = Create("cancel");
  AddUsers({MakeUser("u1", "Ann")});
  const model::BackupID id{model::EntityType::kUser, "u1", model::M365Service::kDrive};
  EXPECT_EQ(testing::ErrorOf([&] { svc->CancelBackup(t.id, id); }), "cancel backup: task " + t.id + " not open");
  std::shared_ptr<Task> rt = svc->OpenTask(t.id);
  rt->EnableUsers({});
  rt->TriggerBackup();
  svc->CancelBackup(t.id, id);
  EXPECT_EQ(store->GetBackupState({}, t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive).trigger_priority, 0);
  EXPECT_TRUE(testing::ErrorOf([&] { rt->FetchAndClaimBackup(); }).find("record not found") != std::string::npos);
}

TEST_F(M365ServiceTest, GraphClientCacheKeepsThe32MostRecentTenants) {
  // One application per tenant, written directly: the store allows one tenant only.
  auto add = [&](const std::string& tenant) {
    model::M365Application app;
    app.application_id = "app-" + tenant;
    app.tenant_id = tenant;
    model::ClientSecretData data;
    data.secret = "s3cret";
    data.expires_at = std::chrono::system_clock::now() + std::chrono::hours(24);
    model::SetCredential(app, model::ClientSecretCredential(data), *credential_key);
    db().Exec("INSERT INTO m365_applications (application_id, tenant_id, credentials) VALUES ($1, $2, $3)",
              {app.application_id, tenant, app.credentials});
  };
  for (int i = 0; i < 33; ++i) add("t" + std::to_string(i));
  AppGraphClient first = svc->GetGraphClient("t0");
  EXPECT_EQ(first.application_id, "app-t0");
  EXPECT_EQ(svc->GetGraphClient("t0").client.get(), first.client.get());
  for (int i = 1; i < 33; ++i) svc->GetGraphClient("t" + std::to_string(i));
  EXPECT_EQ(svc->CachedGraphClients(), 32u);
  EXPECT_NE(svc->GetGraphClient("t0").client.get(), first.client.get()) << "t0 was the least recently used";

  const std::size_t before = svc->CachedGraphClients();
  vask::errors::Error e = Caught([&] { svc->GetGraphClient("no-such-tenant"); });
  EXPECT_EQ(std::string(e.what()).rfind("get application failed: ", 0), 0u) << e.what();
  EXPECT_TRUE(HasCode(e, vask::database::kErrRecordNotFound));
  EXPECT_EQ(svc->CachedGraphClients(), before);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
