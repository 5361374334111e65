// The one-time move of per-task credentials onto accounts through the real
// adapters: sealed legacy tokens in a real rclone daemon, accounts on
// PostgreSQL.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/credential/remote_backup_credential.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "pkg/rclone/daemon_testing.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup::rcloneadapter {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// Reads the tasks from the database on each call, so tasks inserted after the fixture was built
// are seen. db must be set before the first call, as it is dereferenced without a check.
struct StoredTasks final : AccountTasks {
  vask::database::DB* db = nullptr;
  model::RemoteBackupTasks GetTasks(const Ctx&) override {
    model::RemoteBackupTasks tasks;
    model::FindRemoteBackupTasks(*db, tasks);
    return tasks;
  }
  // Searches the full task list by id and throws ErrNotFound when none matches.
  model::RemoteBackupTask GetTask(const Ctx& ctx, const Uuid& id) override {
    for (auto& t : GetTasks(ctx)) {
      if (t.basic.id == id) return t;
    }
    throw ErrNotFound();
  }
};

// The same application for every service and no provider hosts, so these tests cannot rely on a
// token being refreshed.
struct NoApp final : oauth2::ConfigManager {
  oauth2::Hosts hosts;
  oauth2::OAuth2AppConfig GetOAuth2AppConfig(const oauth2::OAuth2Service&) override { return {"id", "secret"}; }
  const oauth2::Hosts& ProviderHosts() const override { return hosts; }
};

class AdapterMigrationTest : public vask::database::testing::DatabaseTest {
 protected:
  // Uses the rclone fixture as a plain member, because the test class already derives from the
  // database fixture. Up and Down open its protected SetUp and TearDown.
  struct Daemon : rclone::testing::RcloneDaemon {
    // GoogleTest leaves TestBody pure virtual, so without this the struct could not be
    // instantiated.
    void TestBody() override {}
    void Up() { SetUp(); }
    void Down() { TearDown(); }
    std::shared_ptr<rclone::RcloneClient> Shared() {
      // The deleter does nothing: the daemon fixture owns the client, which must not be used after
      // Down.
      return std::shared_ptr<rclone::RcloneClient>(client_.get(), [](auto*) {});
    }
  } daemon_;

  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!rclone::testing::OnPath("rclone") || !rclone::testing::OnPath("socat")) GTEST_SKIP() << "no rclone";
    vask::database::migrator::Runner(std::string("file://") + SUNDREL_MIGRATIONS_DIR, settings().Url()).Up();
    // The test ends by reading a flag from the settings row, and a freshly migrated database may
    // have none.
    if (db().MustQueryRow("SELECT count(*) FROM settings").Get<std::int64_t>(0) == 0) {
      db().Exec("INSERT INTO settings DEFAULT VALUES");
    }
    dir_ = fs::temp_directory_path() / ("adapter-migration-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the key is completely on disk
    // before the cryptor is given its path.
    std::ofstream(dir_ / "key") << model::CredentialCryptor::GenerateKeyText();
    fs::permissions(dir_ / "key", fs::perms::owner_read | fs::perms::owner_write);
    cryptor_ = std::make_shared<model::CredentialCryptor>((dir_ / "key").string(),
                                                          [] { return std::string("02:42:ac:11:00:02"); });
    daemon_.Up();
    rc_ = daemon_.Shared();
    tasks_->db = &db();
    // The manager and the adapters need each other. The manager is built first, its accounts go
    // into the adapters, and the setters then hand the adapters back; Migrate must not run before
    // that.
    mgr_ = std::make_shared<AccountManager>(handle(), cryptor_, cfg_, log_.Logger(), std::chrono::nanoseconds(0));
    mgr_->SetTaskManager(tasks_);
    auto accounts = AccountsOf(mgr_);
    oauth_ = NewOAuth2ClientAdapter(rc_, cryptor_, cfg_, accounts, log_.Logger());
    mgr_->SetOAuth2Adapter(oauth_);
    mgr_->SetS3Adapter(NewS3ClientAdapter(rc_, cryptor_, {"s3.w.test", "w.test"}, accounts, log_.Logger()));
  }
  void TearDown() override {
    daemon_.Down();
    std::error_code ec;
    // The error_code form does not throw for a failed removal, so the database teardown below
    // still runs. After an early skip dir_ is empty and nothing is removed.
    fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }
  // Inserts a Google Drive task for the fixture's one user, so two calls with the same account
  // text differ only in id and name.
  Uuid AddDriveTask(const std::string& account) {
    const Uuid id = Uuid::NewRandom();
    db().Exec("INSERT INTO remote_backup_tasks (id, name, user_id, remote_type, remote_oauth2_account) "
              "VALUES ($1::uuid, $2, $3::uuid, 'googleDrive', $4)",
              {id.String(), "task " + id.String(), user_.String(), account});
    return id;
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  std::shared_ptr<model::CredentialCryptor> cryptor_;
  std::shared_ptr<rclone::RcloneClient> rc_;
  std::shared_ptr<NoApp> cfg_ = std::make_shared<NoApp>();
  std::shared_ptr<StoredTasks> tasks_ = std::make_shared<StoredTasks>();
  std::shared_ptr<AccountManager> mgr_;
  std::shared_ptr<RcloneClientAdapter> oauth_;
  Uuid user_ = Uuid::NewRandom();
};

TEST_F(AdapterMigrationTest, SealedLegacyTokensBecomeOneAccountAndTwoBoundRemotes) {
  // The expiry lies in year 1, yet the checks below expect this exact text back, so no step may
  // refresh or reformat the token.
  const std::string token = R"({"access_token":"legacy","expiry":"0001-01-01T00:00:00Z"})";
  // Same user and same account name on both tasks, which is what should make them end as one
  // account.
  const Uuid t1 = AddDriveTask("bob@example.com"), t2 = AddDriveTask("bob@example.com");
  for (const auto& t : {t1, t2}) {
    // Written directly to rclone, because the adapter would blank the sealed token that the
    // migration has to find.
    rc_->CreateConfig({}, TaskRemoteName(t), {{"type", "drive"}, {"token", cryptor_->Encrypt(token)}},
                      {rclone::WithCreateConfigNonInteractive()});
  }
  mgr_->Migrate();
  const auto accounts = mgr_->ListAccounts({});
  // Must stop the test on failure, since accounts[0] is used from here on.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(mgr_->GetAccount({}, accounts[0].basic.id).credential, token);
  // config/dump: the remotes name the account and hold no token any more.
  const auto dump = rc_->GetAllConfigs({});
  for (const auto& t : {t1, t2}) {
    const auto& stored = dump.at(TaskRemoteName(t));
    EXPECT_EQ(stored.at("token"), "");
    EXPECT_EQ(stored.at("account_id"), accounts[0].basic.id.String());
    // Read through the adapter, the remote has the account's token.
    EXPECT_EQ(oauth_->GetConfig({}, TaskRemoteName(t)).at("token"), token);
  }
  EXPECT_EQ(nlohmann::json(dump).dump().find("legacy"), std::string::npos);
  // Migrate records its completion in the database, not only in the manager.
  EXPECT_TRUE(db().MustQueryRow("SELECT remote_backup_account_initialized FROM settings").Get<bool>(0));
}

}  // namespace
}  // namespace sundrel::remotebackup::rcloneadapter
