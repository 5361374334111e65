/*
 * Runs the stores of snapshots, remote backups, file sharings and secrets against a real
 * PostgreSQL database. The fixture applies the migrations and makes a credential cryptor with its
 * own key file; tests then write rows through the store functions and read them back. Where the
 * stored form matters, they read the column with raw SQL, past the conversions of the store. Row
 * counts in the assertions rely on the tables being empty when a test starts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/model/account_secret.h"
#include "internal/model/credential/remote_backup_credential.h"
#include "internal/model/file_sharing.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/model/schedule/snapshot_store.h"
#include "internal/model/store.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tables that must vanish when the migrations from version 20 up are undone and return when
// they are applied again. "users" is not listed because it has to survive the roll back.
constexpr const char* kTables[] = {"personal_drive_snapshots", "shared_drive_snapshots", "personal_drive_snapshot_settings",
                                   "shared_drive_snapshot_settings", "personal_drive_snapshot_runs",
                                   "shared_drive_snapshot_runs", "personal_drive_snapshot_removals",
                                   "shared_drive_snapshot_removals", "remote_backup_tasks", "remote_backup_task_runs",
                                   "remote_backup_accounts", "remote_backup_restorations", "ncs_state",
                                   "remote_backup_norvi_devices", "file_sharings", "file_sharings_users", "drive_secrets",
                                   "shadow_user_secrets"};

class ScheduledRecordsStoreTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    runner_ = std::make_unique<vask::database::migrator::Runner>(std::string("file://") + SUNDREL_MIGRATIONS_DIR,
                                                                 settings().Url());
    runner_->Up();
    dir_ = fs::temp_directory_path() / ("scheduled-records-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "key") << CredentialCryptor::GenerateKeyText();
    // The cryptor refuses a key file that group or others can read.
    fs::permissions(dir_ / "key", fs::perms::owner_read | fs::perms::owner_write);
    // A fixed address makes the derived nonce independent of the machine that runs the test.
    cryptor_ =
        std::make_shared<CredentialCryptor>((dir_ / "key").string(), [] { return std::string("02:42:ac:11:00:02"); });
  }
  void TearDown() override {
    // runner_ is null when SetUp returned early. It is closed before the base class takes down its
    // own database state.
    if (runner_) runner_->Close();
    runner_.reset();
    // The error_code overload does not throw on a file system error, so the base TearDown below
    // still runs. After a skipped SetUp dir_ is empty and nothing is removed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }
  bool TableExists(const char* name) {
    // to_regclass yields NULL for an unknown name instead of an error, so this also works after
    // the tables have been dropped.
    return db().QueryRow("SELECT to_regclass($1) IS NOT NULL", {std::string(name)})->Get<bool>(0);
  }
  // CreateUser fills in the id, which the tests then use as owner of their rows.
  User NewUser(const std::string& name) {
    User u;
    u.username = name;
    u.status = "active";
    CreateUser(db(), u);
    return u;
  }

  std::unique_ptr<vask::database::migrator::Runner> runner_;
  fs::path dir_;
  std::shared_ptr<const AccountCredentialCryptor> cryptor_;
};

TEST_F(ScheduledRecordsStoreTest, MigrationsRollBackAndApplyAgain) {
  for (const char* t : kTables) EXPECT_TRUE(TableExists(t)) << t;
  // Read before rolling back, so that Migrate below returns to exactly this version.
  std::uint64_t top = runner_->Version().version;
  // Roll back to just before this family's first migration, then again up.
  while (runner_->Version().version >= 20) runner_->Steps(-1);
  // The loop ends at the first version below 20, so the migration numbered 20 has been undone as
  // well.
  for (const char* t : kTables) EXPECT_FALSE(TableExists(t)) << t;
  // Shows that the roll back stopped in time and left the older tables alone.
  EXPECT_TRUE(TableExists("users"));
  runner_->Migrate(top);
  for (const char* t : kTables) EXPECT_TRUE(TableExists(t)) << t;
}

TEST_F(ScheduledRecordsStoreTest, SnapshotSettingsLoadNames) {
  User ann = NewUser("ann");
  PersonalDriveSnapshotSetting s;
  s.user_id = ann.basic.id;
  s.setting.schedule.interval = 60;
  // "*" stands for the whole week, hence the seven weekdays expected after loading.
  s.setting.schedule.weekdays = "*";
  s.setting.schedule.first_run_time = "08:00";
  s.setting.schedule.last_run_time = "18:00";
  s.setting.schedule.enable = true;
  s.setting.max_snapshots = 10;
  CreatePersonalDriveSnapshotSetting(db(), s);
  PersonalDriveSnapshotSetting loaded;
  FirstPersonalDriveSnapshotSetting(db(), loaded, {"user_id = $1", {ann.basic.id.String()}});
  // The test never sets username on the setting; the load looks it up in users by user_id.
  EXPECT_EQ(loaded.username, "ann");
  EXPECT_EQ(loaded.setting.schedule.first_run_time, "08:00");
  EXPECT_EQ(loaded.setting.schedule.GetWeekdays().size(), 7u);
  EXPECT_EQ(loaded.setting.max_snapshots, 10);

  // No such user: the name stays empty; a broken lookup fails the load.
  PersonalDriveSnapshotSetting orphan;
  // This id belongs to no users row, which must leave the name empty and not fail the load.
  orphan.user_id = Uuid::NewRandom();
  CreatePersonalDriveSnapshotSetting(db(), orphan);
  std::vector<PersonalDriveSnapshotSetting> all;
  FindPersonalDriveSnapshotSettings(db(), all);
  // Ann's setting and the one without a user: the missing name must not drop a row.
  ASSERT_EQ(all.size(), 2u);
  // With the column renamed, the lookup fails with an SQL error, which is different from finding
  // no user. The load must pass that error on under its prefix instead of returning empty names.
  db().Exec("ALTER TABLE users RENAME COLUMN username TO login");
  try {
    FindPersonalDriveSnapshotSettings(db(), all);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("username err: ", 0), 0u) << e.what();
  }
}

TEST_F(ScheduledRecordsStoreTest, SnapshotRowsRunsAndPartialUpdate) {
  User ann = NewUser("ann");
  PersonalDriveSnapshot snap;
  snap.user_id = ann.basic.id;
  snap.snapshot.name = "daily";
  CreatePersonalDriveSnapshot(db(), snap);
  SnapshotUpdate u;
  // Members of the update that stay unset are not written: locked changes and the name "daily"
  // survives. The update also refreshes snap itself.
  u.locked = true;
  UpdatePersonalDriveSnapshot(db(), snap, u);
  EXPECT_TRUE(snap.snapshot.locked);
  EXPECT_EQ(snap.snapshot.name, "daily");

  PersonalDriveSnapshotRun run;
  run.user_id = ann.basic.id;
  run.run.trigger = std::string(kTriggerManual);
  run.run.status = std::string(kRunStatusFailed);
  // The second code contains a comma on purpose. The column holds one CSV record, so it must be
  // quoted there; a plain join would read back as three codes.
  run.run.error_codes = {"E_A", "b,c"};
  CreatePersonalDriveSnapshotRun(db(), run);
  EXPECT_EQ(db().QueryRow("SELECT error_codes FROM personal_drive_snapshot_runs")->Get<std::string>(0), "E_A,\"b,c\"\n");
  // A nil snapshot id and an unset start time are stored as NULL, and the NULL id reads back as
  // nil below.
  EXPECT_TRUE(db().QueryRow("SELECT snapshot_id IS NULL AND started_at IS NULL FROM personal_drive_snapshot_runs")->Get<bool>(0));
  std::vector<PersonalDriveSnapshotRun> runs;
  db().Find(PersonalDriveSnapshotRunsTable(), runs);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].run.error_codes, run.run.error_codes);
  EXPECT_TRUE(runs[0].snapshot_id.IsNil());

  auto row = db().QueryRow(
      "SELECT count(*) AS total_count, count(*) FILTER (WHERE locked) AS locked_count, 10 AS max_count, "
      "false AS paused, max(created_at) AS last_snapshot_time, user_id, 'ann' AS username "
      "FROM personal_drive_snapshots GROUP BY user_id");
  // The group holds one snapshot, locked above, so the total and the locked count are both 1.
  auto summary = PersonalDriveSnapshotSummary::FromRow(*row);
  EXPECT_EQ(summary.summary.total_count, 1);
  EXPECT_EQ(summary.summary.locked_count, 1);
  EXPECT_EQ(summary.user_id, ann.basic.id);
  EXPECT_NE(summary.summary.last_snapshot_time, Time{});
}

TEST_F(ScheduledRecordsStoreTest, TaskJoinLoadsOwnerDeviceAndNewestRun) {
  User ann = NewUser("ann");
  // The device is saved first because the task looks up its name by this id when it is loaded.
  SaveRemoteBackupNorviDevice(db(), {"dev-1", "Office", "K1"});
  RemoteBackupTask t;
  t.name = "nightly";
  t.user_id = ann.basic.id;
  t.remote.type = std::string(kRemoteTypeKelvo);
  t.remote.norvi_device_id = "dev-1";
  t.source_dirs = {"/mydrive/a", "/shared/t"};
  t.schedule.interval = 120;
  t.schedule.monthdays = "1,L";
  t.schedule.first_run_time = "01:00";
  t.schedule.last_run_time = "05:00";
  t.schedule.enable = true;
  CreateRemoteBackupTask(db(), t);
  // Creating the task also joins it, so owner and device name are there without a separate read,
  // and a task without runs has no last run.
  EXPECT_EQ(t.created_by.username, "ann");
  EXPECT_EQ(t.remote.norvi_device_name, "Office");
  EXPECT_FALSE(t.last_task_run.has_value());

  // The failed run goes in first, so picking the oldest run would show the wrong status.
  for (auto status : {kRunStatusFailed, kRunStatusSucceeded}) {
    RemoteBackupTaskRun r;
    r.task_id = t.basic.id;
    r.run.status = std::string(status);
    r.report.jobs["sync"] = {true, status == kRunStatusSucceeded, {}, ""};
    CreateRemoteBackupTaskRun(db(), r);
    // The newest run is chosen by created_at. The pause keeps the two times apart; on a tie the
    // database could return either run.
    std::this_thread::sleep_for(5ms);
  }
  RemoteBackupTask loaded;
  FirstRemoteBackupTask(db(), loaded, {"name = $1", {"nightly"}});
  ASSERT_TRUE(loaded.last_task_run.has_value());
  EXPECT_EQ(loaded.last_task_run->run.status, kRunStatusSucceeded);
  EXPECT_TRUE(loaded.last_task_run->report.jobs.at("sync").success);
  EXPECT_EQ(loaded.source_dirs, t.source_dirs);
  EXPECT_EQ(loaded.schedule.interval, 120);
  EXPECT_EQ(loaded.schedule.monthdays, "1,L");
  EXPECT_EQ(loaded.schedule.first_run_time, "01:00");
  EXPECT_EQ(loaded.schedule.last_run_time, "05:00");
  EXPECT_TRUE(loaded.schedule.enable);
  EXPECT_TRUE(loaded.schedule.HasRecurringSchedule());
  EXPECT_FALSE(loaded.deleted_at.has_value());

  // loaded still carries Ann from the earlier read. The update below joins again and must clear
  // her, because her row is gone.
  db().Exec("DELETE FROM users WHERE id = $1", {ann.basic.id.String()});
  UpdateRemoteBackupTask(db(), loaded, {{"deleted_at", Time(std::chrono::system_clock::now())}});
  EXPECT_TRUE(loaded.IsDeleted());
  EXPECT_FALSE(loaded.DoesUserExist());
}

TEST_F(ScheduledRecordsStoreTest, AccountCredentialIsStoredEnciphered) {
  RemoteBackupAccount a;
  a.account = "Ann's drive";
  a.user_id = Uuid::NewRandom();
  a.remote_type = std::string(kRemoteTypeDropbox);
  a.remote_account = "dbid:1";
  a.credential = R"({"access_token":"plain-secret"})";
  CreateRemoteBackupAccount(db(), cryptor_, a);
  // Raw SQL goes past the cryptor and shows the text as the column holds it.
  std::string stored = db().QueryRow("SELECT credential FROM remote_backup_accounts")->Get<std::string>(0);
  EXPECT_EQ(stored.find("plain-secret"), std::string::npos);
  EXPECT_EQ(a.credential, R"({"access_token":"plain-secret"})");  // read back through Decrypt

  // The credential is given in plain text by column name, and this path has to seal it just as
  // creation does.
  UpdateRemoteBackupAccount(db(), cryptor_, a, {{"credential", "second-secret"}, {"status", "expired"}});
  stored = db().QueryRow("SELECT credential FROM remote_backup_accounts")->Get<std::string>(0);
  EXPECT_EQ(stored.find("second-secret"), std::string::npos);
  RemoteBackupAccount loaded;
  // The table description carries the cryptor, so a plain First returns the opened credential.
  db().First(RemoteBackupAccountsTable(cryptor_), loaded, {"id = $1", {a.basic.id.String()}});
  EXPECT_EQ(loaded.credential, "second-secret");
  EXPECT_EQ(loaded.status, "expired");

  // The same user, type and provider account once only.
  RemoteBackupAccount twin = a;
  // Clearing basic drops the copied id, so the refusal comes from the repeated user, type and
  // provider account and not from the primary key.
  twin.basic = {};
  EXPECT_THROW(CreateRemoteBackupAccount(db(), cryptor_, twin), vask::errors::Error);
  // An empty credential is NULL, which the column refuses.
  RemoteBackupAccount empty = a;
  empty.basic = {};
  // A different provider account keeps the uniqueness rule out of the way, leaving the NULL
  // credential as the reason for the refusal.
  empty.remote_account = "other";
  empty.credential.clear();
  EXPECT_THROW(CreateRemoteBackupAccount(db(), cryptor_, empty), vask::errors::Error);

  // A value the cryptor cannot open fails the read.
  db().Exec("UPDATE remote_backup_accounts SET credential = 'bm88RLZbGOukCEUgnRX0uQxvMBxpcNYheIMddNsfTJ=='");
  // The read must throw, not hand back the stored text or an empty credential, which a caller
  // could take for a real value.
  EXPECT_THROW(db().First(RemoteBackupAccountsTable(cryptor_), loaded, {"id = $1", {a.basic.id.String()}}), vask::errors::Error);
}

TEST_F(ScheduledRecordsStoreTest, EachCryptorOpensOnlyItsOwnCredentials) {
  // A second console's store in the same process, under a key of its own.
  std::ofstream(dir_ / "other-key") << CredentialCryptor::GenerateKeyText();
  // Owner-only permissions again, or this cryptor would fail on its key file and the refused reads
  // below would prove nothing.
  fs::permissions(dir_ / "other-key", fs::perms::owner_read | fs::perms::owner_write);
  // The address is the same as the fixture's, so the key is the one thing that separates the two
  // cryptors.
  std::shared_ptr<const AccountCredentialCryptor> other = std::make_shared<CredentialCryptor>(
      (dir_ / "other-key").string(), [] { return std::string("02:42:ac:11:00:02"); });

  // Each account gets a random user id and its own provider account, so the two rows cannot
  // collide.
  auto make = [](const std::string& remote_account, const std::string& credential) {
    RemoteBackupAccount a;
    a.account = remote_account;
    a.user_id = Uuid::NewRandom();
    a.remote_type = std::string(kRemoteTypeDropbox);
    a.remote_account = remote_account;
    a.credential = credential;
    return a;
  };
  RemoteBackupAccount mine = make("dbid:mine", "mine-secret");
  RemoteBackupAccount theirs = make("dbid:theirs", "their-secret");
  CreateRemoteBackupAccount(db(), cryptor_, mine);
  CreateRemoteBackupAccount(db(), other, theirs);

  struct Case {
    const char* name;
    std::shared_ptr<const AccountCredentialCryptor> cryptor;
    const RemoteBackupAccount* row;
    const char* opens_to;  // null: the read fails
  };
  // Each cryptor is tried on both rows: it opens the row it sealed and fails on the other. A
  // lookup that ignored the given cryptor would break at least one of the four cases.
  for (const Case& c : {Case{"own key, own row", cryptor_, &mine, "mine-secret"},
                        Case{"own key, other row", cryptor_, &theirs, nullptr},
                        Case{"other key, other row", other, &theirs, "their-secret"},
                        Case{"other key, own row", other, &mine, nullptr}}) {
    SCOPED_TRACE(c.name);
    RemoteBackupAccount loaded;
    // The table is built anew for each case with that case's cryptor, so two keys are in use side
    // by side with no process-wide setting.
    const auto table = RemoteBackupAccountsTable(c.cryptor);
    if (c.opens_to) {
      db().First(table, loaded, {"id = $1", {c.row->basic.id.String()}});
      EXPECT_EQ(loaded.credential, c.opens_to);
    } else {
      EXPECT_THROW(db().First(table, loaded, {"id = $1", {c.row->basic.id.String()}}), vask::errors::Error);
    }
  }
}

TEST_F(ScheduledRecordsStoreTest, RestorationAndSmallTables) {
  RemoteBackupRestoration r;
  r.task_id = Uuid::NewRandom();
  // The largest unsigned 64-bit value lies above the range of a signed bigint, so it shows whether
  // the column and its conversion keep the upper half.
  r.source_version_id = 18446744073709551615ull;
  r.source_snapshot_id = Uuid::NewRandom();
  r.scope_type = std::string(kRestoreScopeItems);
  r.scope_json = R"({"items":["/a"]})";
  r.conflict_resolution = std::string(kRestoreConflictSkip);
  CreateRemoteBackupRestoration(db(), r);
  RemoteBackupRestoration loaded;
  db().First(RemoteBackupRestorationsTable(), loaded, {"id = $1", {r.basic.id.String()}});
  EXPECT_EQ(loaded.source_version_id, r.source_version_id);
  // The test set no status, so "idle" is what a new restoration starts with.
  EXPECT_EQ(loaded.status, "idle");
  EXPECT_FALSE(loaded.restore_path.has_value());
  // The view holds the scope as parsed JSON; were it still text, indexing into it would fail.
  EXPECT_EQ(nlohmann::json::parse(vask::meta::Marshal(loaded.ToJSON()))["scope"]["items"][0], "/a");

  // Reading the state before it was ever set gives false and does not throw.
  EXPECT_FALSE(GetNCSState(db()).is_ncs_adopted);
  SetNCSState(db(), true);
  // The second call must update the same row, so the table still counts one.
  SetNCSState(db(), true);
  EXPECT_TRUE(GetNCSState(db()).is_ncs_adopted);
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM ncs_state")->Get<std::int64_t>(0), 1);

  DriveSecret secret;
  // A zero byte and 0xff do not survive in a text column, so these bytes check that the message
  // travels as binary.
  secret.message = {0x00, 0xff, 0x10};
  CreateDriveSecret(db(), secret);
  User ann = NewUser("ann");
  ShadowUserSecret link{ann.basic.id, nullptr, secret.basic.id, nullptr, {}};
  CreateShadowUserSecret(db(), link);
  DriveSecret back;
  db().First(DriveSecretsTable(), back, {"id = $1", {secret.basic.id.String()}});
  EXPECT_EQ(back.message, secret.message);
}

TEST_F(ScheduledRecordsStoreTest, FileSharingRoundTrip) {
  User ann = NewUser("ann");
  User bob = NewUser("bob");
  FileSharing l;
  l.token = "tok-1";
  l.type = std::string(kFileSharingTypeUsersOnly);
  l.created_by = ann.basic.id;
  l.storage_profile_id = Uuid::NewRandom();
  l.resource_path = "/docs";
  // The users are saved together with the sharing and come back with their names, not just their
  // ids.
  l.shared_with_users = {bob};
  CreateFileSharing(db(), l);
  FileSharing loaded;
  FirstFileSharing(db(), loaded, {"token = $1", {"tok-1"}});
  ASSERT_TRUE(loaded.created_by_user);
  EXPECT_EQ(loaded.created_by_user->username, "ann");
  ASSERT_EQ(loaded.shared_with_users.size(), 1u);
  EXPECT_EQ(loaded.shared_with_users[0].username, "bob");
  // Times that were never set read back as Time{}, the value that stands for no expiry and no
  // revocation.
  EXPECT_EQ(loaded.expires_at, Time{});
  EXPECT_EQ(loaded.revoked_at, Time{});
  auto v = nlohmann::json::parse(vask::meta::Marshal(loaded.ToBrief()));
  // The view puts "/mydrive" in front, so the stored "/docs" shows as "/mydrive/docs".
  EXPECT_EQ(v["path"], "/mydrive/docs");
  EXPECT_EQ(v["sharedWith"][0]["username"], "bob");
  FileSharing dup;
  dup.token = "tok-1";
  dup.type = "public";
  EXPECT_THROW(CreateFileSharing(db(), dup), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::model
