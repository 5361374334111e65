/*
 * Runs the record functions of this model against a real PostgreSQL database built by the
 * project's own migrations. The fixture migrates the schema up before a test body starts, and the
 * bodies then save, read back and delete rows through the model functions or the table
 * descriptors. Besides plain round trips, they pin what callers depend on: which saves replace a
 * row, which refuse it, what is filled into the passed object, and which keys reach the JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/analytics.h"
#include "internal/model/iscsi.h"
#include "internal/model/nfs.h"
#include "internal/model/notification_config.h"
#include "internal/model/pooljob/pool_job.h"
#include "internal/model/system/service.h"
#include "internal/model/system/storage_info.h"
#include "internal/model/system_log.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::model {
namespace {

namespace db = vask::database;

// Gives a test a migrated database. SetUp runs anew for each TEST_F, so a body may assume the
// tables and the seeded service rows exist.
class SystemRecordsStoreTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function. Without this
    // check the migration would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    db::migrator::Runner runner(Source(), settings().Url());
    runner.Up();
    runner.Close();
  }
  static std::string Source() { return std::string("file://") + SUNDREL_MIGRATIONS_DIR; }
  bool TableExists(const std::string& name) {
    // to_regclass yields NULL for an unknown name instead of raising an error, so a missing table
    // reads as an empty optional. A SELECT without FROM gives one row, which is why the row is
    // dereferenced directly.
    return db().QueryRow("SELECT to_regclass($1)::text", {name})->Get<std::optional<std::string>>(0).has_value();
  }
};

// Tables that must exist after Up and be gone at version 29. A table added by a later migration of
// this family belongs here as well.
const char* const kTables[] = {"storages",
                               "sys_logs",
                               "sys_log_templates",
                               "sys_log_keywords",
                               "user_notification_configs",
                               "nfs_clients",
                               "nfs_shared_drive_rules",
                               "services",
                               "iscsi_targets",
                               "iscsi_luns",
                               "iscsi_target_acls",
                               "iscsi_target_luns",
                               "iscsi_target_portals",
                               "data_scrubbing_configs",
                               "cleanups",
                               "zfs_deduplication_ratio_estimations",
                               "ongoing_alerts",
                               "system_restore_results",
                               "analytics_drive_records"};

// Proves that the down scripts really remove the tables: a leftover table would show up in the
// middle check, before the second Up has to create them all again.
TEST_F(SystemRecordsStoreTest, MigrationsGoDownAndUpAgain) {
  for (const char* t : kTables) EXPECT_TRUE(TableExists(t)) << t;
  db::migrator::Runner runner(Source(), settings().Url());
  // Roll back the record files of this family one by one, down to version 29.
  while (runner.Version().version > 29) runner.Steps(-1);
  // EXPECT rather than ASSERT lets the loop go on, so one run names all the tables left behind.
  for (const char* t : kTables) EXPECT_FALSE(TableExists(t)) << t;
  runner.Up();
  runner.Close();
  for (const char* t : kTables) EXPECT_TRUE(TableExists(t)) << t;
  // The services table was dropped on the way down, so these six rows can only come from the
  // migrations' own seed data.
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM services")->Get<std::int64_t>(0), 6);
}

// Ties the id constants in the code to the rows seeded by the migrations; if either side changes
// alone, the names no longer match.
TEST_F(SystemRecordsStoreTest, ServicesBehindTheFixedIds) {
  for (const auto& [id, name] : {std::pair{ServiceNFSID, "nfs"}, {ServiceRsyncID, "rsync"}, {ServiceSambaID, "samba"},
                                 {ServiceTimeMachineID, "time-machine"}, {ServiceADIntegrationID, "ad-integration"},
                                 {ServicePersonalDriveRecycleBinID, "samba-recycle-personal-drive"}}) {
    EXPECT_EQ(GetService(db(), id).name, name);
  }
  // The loaded row keeps its id and name, so saving it takes the ON CONFLICT branch of SaveService
  // and updates the row instead of adding a seventh.
  Service s = GetService(db(), ServiceSambaID);
  s.enable = true;
  SaveService(db(), s);
  EXPECT_TRUE(GetService(db(), ServiceSambaID).enable);
  // 33 bytes is one more than the limit of 32. The name is checked before anything is written, so
  // the count of six below still holds.
  Service bad{Uuid{}, std::string(33, 'x'), false};
  EXPECT_THROW(SaveService(db(), bad), vask::errors::Error);
  EXPECT_THROW(GetService(db(), Uuid::NewRandom()), vask::errors::Error);
  auto features = ReadFeaturesMetric(db());
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(features.features.size(), 6u);
  EXPECT_GT(features.features[0].updated_at, 0);
}

// Shows that a log finds its template by event type and revision together, and that a log with no
// matching template is still returned.
TEST_F(SystemRecordsStoreTest, SysLogsJoinTheirTemplate) {
  SaveSysLogTemplate(db(), {"storagePoolFailed", "{pool} failed", 1});
  // Same type, new revision: both texts are kept, and the log below, with revision 2, must pick up
  // this one.
  SaveSysLogTemplate(db(), {"storagePoolFailed", "Pool {pool} has failed", 2});
  SysEvent e;
  e.type = "storagePoolFailed";
  e.data.params["pool"] = SysEventDataParam{"", "P1", "", {}};
  SysLog l;
  l.category = "storage";
  l.event = MarshalSysEvent(e);
  l.template_revision = 2;
  l.message = e.data.Render("Pool {pool} has failed");
  CreateSysLog(db(), l);
  SysLog other;
  other.category = "activity";
  // No template is saved for this type, so an inner join would lose the row. The test expects it
  // back with an empty template text.
  other.event = R"({"type":"unknownType","data":{}})";
  other.template_revision = 1;
  other.message = "x";
  CreateSysLog(db(), other);

  auto logs = FindSysLogs(db(), {"sys_logs.category = $1", {"storage"}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].id, l.id);
  EXPECT_EQ(logs[0].tmpl, "Pool {pool} has failed");
  EXPECT_EQ(logs[0].message, "");  // never read back
  EXPECT_EQ(logs[0].GetEvent(), e);
  // The rendered message is stored even though FindSysLogs leaves it empty, so only a direct query
  // can show it.
  EXPECT_EQ(db().QueryRow("SELECT message FROM sys_logs WHERE id = $1", {l.id.String()})->Get<std::string>(0),
            "Pool P1 has failed");
  // The 1 caps the result: one row comes back although two logs exist.
  auto all = FindSysLogs(db(), {}, 1, 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(FindSysLogs(db()).size(), 2u);
  EXPECT_EQ(FindSysLogs(db(), {"sys_logs.category = $1", {"activity"}})[0].tmpl, "");

  // Four words go in and two rows come out: the repeated "pool" and the empty word are dropped.
  // "failed" is then found first, so the result does not follow input order.
  AddSysLogKeywords(db(), {"pool", "failed", "pool", ""});
  auto words = FindSysLogKeywords(db());
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "failed");
}

// Follows one user's config through create, change and save, and checks that a user can have only
// one.
TEST_F(SystemRecordsStoreTest, NotificationConfigRoundTrip) {
  UserNotificationConfig c;
  c.user_id = Uuid::NewRandom();
  c.enable = true;
  c.encryption_key_updated = 1;
  c.storage_pool_failed = 3;
  CreateUserNotificationConfig(db(), c);
  // The id was left nil, so Create must write the generated one back into the passed object.
  EXPECT_FALSE(c.basic.id.IsNil());
  auto got = GetUserNotificationConfig(db(), c.user_id);
  EXPECT_EQ(got.storage_pool_failed, 3);
  EXPECT_EQ(got.encryption_key_updated, 1);
  // Never set above, so it must read back as 0.
  EXPECT_EQ(got.my_drive_activated, 0);
  got.my_drive_activated = 1;
  got.enable = false;
  SaveUserNotificationConfig(db(), got);
  auto again = GetUserNotificationConfig(db(), c.user_id);
  EXPECT_EQ(again.my_drive_activated, 1);
  EXPECT_FALSE(again.enable);
  // Only the user id is shared with the stored config, so the refusal comes from the
  // one-config-per-user rule.
  UserNotificationConfig dup;
  dup.user_id = c.user_id;
  EXPECT_THROW(CreateUserNotificationConfig(db(), dup), vask::errors::Error);
  EXPECT_THROW(GetUserNotificationConfig(db(), Uuid::NewRandom()), vask::errors::Error);
  auto j = nlohmann::json::parse(MarshalUserNotificationConfig(again));
  EXPECT_EQ(j["my_drive_activated"], 1);
  // Pins the number of JSON keys. Adding a field to the marshalled config means raising this count
  // too.
  EXPECT_EQ(j.size(), 61u);
}

TEST_F(SystemRecordsStoreTest, NFSRulesWithClients) {
  Uuid drive = Uuid::NewRandom();
  // The second code contains a comma, so storing the list as simple comma-joined text would split
  // it into two codes on reading.
  SaveNFSClient(db(), {"host.local", {"E_RESOLVE", "E,QUOTED"}});
  // A nil drive id makes this a rule for the host alone, tied to no shared drive.
  NFSSharedDriveRule reg{Uuid{}, "host.local", "{}", {}, {}, std::nullopt};
  SaveNFSSharedDriveRule(db(), reg);
  NFSSharedDriveRule rule{drive, "10.0.0.0/24", NFSRuleOptions{"rw", true, true}.ToJsonb(), {}, {}, std::nullopt};
  SaveNFSSharedDriveRule(db(), rule);
  rule.options = NFSRuleOptions{"ro", false, false}.ToJsonb();
  // Same drive and client as before, so the row is overwritten. That leaves two rules in all: this
  // one and the host's.
  SaveNFSSharedDriveRule(db(), rule);  // replaces
  // The options must be valid JSON, and "nope" is not.
  NFSSharedDriveRule bad{drive, "x", "nope", {}, {}, std::nullopt};
  EXPECT_THROW(SaveNFSSharedDriveRule(db(), bad), vask::errors::Error);

  auto rules = FindNFSSharedDriveRules(db());
  ASSERT_EQ(rules.size(), 2u);
  auto conns = ToNFSConnections(rules, {});
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].client, "10.0.0.0/24");
  EXPECT_EQ(conns[0].shared_drives.at(0).permission, "ro");
  EXPECT_EQ(conns[1].client, "host.local");
  // ToNFSConnections gets only the rules and an empty second argument, so the codes saved with the
  // client must have been loaded along with its rule.
  EXPECT_EQ(conns[1].error_codes, (std::vector<std::string>{"E_RESOLVE", "E,QUOTED"}));
  // The rule with the nil drive still yields a connection, but one without drives.
  EXPECT_TRUE(conns[1].shared_drives.empty());
  EXPECT_EQ(DeleteNFSSharedDriveRule(db(), drive, "10.0.0.0/24"), 1);
}

// Uses the table descriptors directly through Create, Find and Delete. The target and LUN come
// first because the mapping, ACL and portal rows refer to their generated ids.
TEST_F(SystemRecordsStoreTest, ISCSIRecords) {
  ISCSITarget t;
  t.name = "t1";
  t.iqn = "iqn.2024-01.local:t1";
  db().Create(ISCSITargetsTable(), t);
  EXPECT_FALSE(t.id.IsNil());
  ISCSITarget dup = t;
  // A cleared id rules out a clash on the id itself, so the refusal must come from the repeated
  // name or IQN.
  dup.id = Uuid{};
  EXPECT_THROW(db().Create(ISCSITargetsTable(), dup), vask::errors::Error);
  ISCSILun lun;
  lun.name = "lun1";
  lun.drive_name = "vol1";
  lun.storage_pool_id = "pool";
  lun.quota_gb = 10;
  lun.provision_type = "thin";
  lun.data_sync = "standard";
  lun.record_size = "128K";
  lun.compression_level = "lz4";
  db().Create(ISCSILunsTable(), lun);
  ISCSITargetLun map{t.id, lun.id, 0};
  db().Create(ISCSITargetLunsTable(), map);
  ISCSITargetACL acl{Uuid{}, t.id, "iqn.init", "linux"};
  db().Create(ISCSITargetACLsTable(), acl);
  ISCSITargetPortal portal{t.id, "10.0.0.2", 3260};
  db().Create(ISCSITargetPortalsTable(), portal);
  std::vector<ISCSITargetLun> maps;
  db().Find(ISCSITargetLunsTable(), maps, {"target_id = $1", {t.id.String()}});
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].lun_id, lun.id);
  auto j = nlohmann::json::parse(vask::meta::Marshal(lun));
  // The member quota_gb is published as "quota", while drive_name stays out of the JSON.
  EXPECT_EQ(j["quota"], 10);
  EXPECT_FALSE(j.contains("driveName"));
  // Removing the target removes what hangs on it.
  db().Delete(ISCSITargetsTable(), t);
  // This test added a single ACL and a single portal, both for this target, so counting the whole
  // table is enough.
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM iscsi_target_acls")->Get<std::int64_t>(0), 0);
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM iscsi_target_portals")->Get<std::int64_t>(0), 0);
}

// Covers the records around pool maintenance: scrubbing schedules, cleanups, deduplication
// estimates, alerts and restore results.
TEST_F(SystemRecordsStoreTest, PoolJobs) {
  DataScrubbingConfig c;
  c.pool_id = "pool1";
  c.schedule = {true, 3, "1,L", "2024-02-01", "02:00"};
  SaveDataScrubbingConfig(db(), c);
  // A fresh object with no id but the same pool. Saving it must change the schedule while keeping
  // the first row's id.
  DataScrubbingConfig again;
  again.pool_id = "pool1";
  again.schedule = {false, 1, "15", "", "03:30"};
  SaveDataScrubbingConfig(db(), again);
  auto got = GetDataScrubbingConfig(db(), "pool1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->basic.id, c.basic.id);  // one row per pool
  EXPECT_EQ(got->schedule, again.schedule);
  EXPECT_FALSE(GetDataScrubbingConfig(db(), "other"));
  EXPECT_EQ(DeleteDataScrubbingConfig(db(), "pool1"), 1);

  Cleanup cl;
  CreateCleanup(db(), cl);
  // created_at was never set here, so the finish time relies on CreateCleanup having filled it in.
  FinishCleanup(db(), cl, cl.basic.created_at + std::chrono::seconds(5));
  auto last = LastCleanup(db());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->finished_at, cl.finished_at);

  ZFSDeduplicationRatioEstimation e;
  e.drive_id = "d1";
  e.status = "running";
  CreateZFSDeduplicationRatioEstimation(db(), e);
  EXPECT_FALSE(e.id.empty());
  e.status = "succeeded";
  e.finished_at = Time::clock::now();
  e.deduplication_ratio = 1.5;
  e.estimated_savings = 1024;
  SaveZFSDeduplicationRatioEstimation(db(), e);
  auto found = FindZFSDeduplicationRatioEstimations(db(), "d1", "succeeded");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found[0].deduplication_ratio, 1.5);
  EXPECT_TRUE(found[0].finished_at.has_value());
  // The row moved from running to succeeded, so the old status must no longer find it. Leaving the
  // status out finds it in any state.
  EXPECT_TRUE(FindZFSDeduplicationRatioEstimations(db(), "d1", "running").empty());
  EXPECT_EQ(FindZFSDeduplicationRatioEstimations(db(), "d1").size(), 1u);
  ZFSDeduplicationRatioEstimation missing;
  missing.id = "none";
  // Unlike SaveService, this save does not insert: an unknown id is an error.
  EXPECT_THROW(SaveZFSDeduplicationRatioEstimation(db(), missing), vask::errors::Error);

  EXPECT_TRUE(RaiseOngoingAlert(db(), "ad-smb-setup-notified"));
  // Raising reports whether the alert is new. The second call returns false because the first is
  // still ongoing.
  EXPECT_FALSE(RaiseOngoingAlert(db(), "ad-smb-setup-notified"));
  EXPECT_TRUE(IsOngoingAlert(db(), "ad-smb-setup-notified"));
  EXPECT_TRUE(ClearOngoingAlert(db(), "ad-smb-setup-notified"));
  EXPECT_FALSE(IsOngoingAlert(db(), "ad-smb-setup-notified"));

  // An empty table gives an empty result, not an error.
  EXPECT_FALSE(LastSystemRestoreResult(db()));
  SystemRestoreResult r;
  r.error_message = "disk full";
  CreateSystemRestoreResult(db(), r);
  auto lr = LastSystemRestoreResult(db());
  ASSERT_TRUE(lr);
  EXPECT_FALSE(lr->is_success);
  EXPECT_EQ(lr->error_message, "disk full");
}

TEST_F(SystemRecordsStoreTest, StoragesAndAnalytics) {
  Storage s{"storage-1"};
  CreateStorage(db(), s);
  // The times come from the database and are written back into s.
  EXPECT_NE(s.created_at, Time{});
  Storage dup{"storage-1"};
  EXPECT_THROW(CreateStorage(db(), dup), vask::errors::Error);
  ASSERT_EQ(FindStorages(db()).size(), 1u);
  // Compares the exact text, so an added key or a changed layout would fail here.
  EXPECT_EQ(MarshalStorage(s), R"({"id":"storage-1"})");
  EXPECT_EQ(DeleteStorage(db(), "storage-1"), 1);

  AnalyticsDriveRecord r;
  r.SetRecordInfo({"WD", "1.0", "failed", Time::clock::now()});
  CreateAnalyticsDriveRecord(db(), r);
  auto rows = FindAnalyticsDriveRecords(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rows[0].info)["firmware_version"], "1.0");
  // Without a filter the call empties the table and returns the number of rows removed.
  EXPECT_EQ(DeleteAnalyticsDriveRecords(db()), 1);
}

}  // namespace
}  // namespace sundrel::model
