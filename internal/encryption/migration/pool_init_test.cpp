/*
 * Runs PoolInit against a scratch volume and a temporary PostgreSQL database and checks what
 * starting a pool and clearing its old backups leave behind. Each test seeds rows or folders,
 * makes the call, then looks at the captured log, at the files under the pool's service folder, or
 * at the answers of the mode manager. That manager is the same object PoolInit was given, so its
 * answers show whether the start took effect. Without a database server init_ stays null and the
 * tests return early.
 */
#include "internal/encryption/migration/pool_init.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/test_daemon.h"
#include "internal/encryption/system/test_pool.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::migration {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

const Uuid kTeam = Uuid::MustParse("33333333-3333-4333-8333-333333333333");
const Uuid kSnap = Uuid::MustParse("0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e51");

class PoolInitTest : public ::testing::Test {
 protected:
  // The order matters: the schema must be migrated before db_ is opened and handed to the status
  // store, the mode look-ups and PoolInit, which all share that one handle.
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    status_ = std::make_shared<drive::StatusStore>(db_, nullptr, vol_.Paths(), log_.Logger());
    // The list path is relative to a pool's service folder; the first test reads the file back
    // from there.
    modes_ = mode::Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", mode::NewDBLookups(db_), log_.Logger());
    init_ = std::make_unique<PoolInit>(vol_.Paths(), db_, status_, modes_, log_.Logger());
  }
  // Creates the pool's folders and one active shared drive row. The drive is named after the pool,
  // so Pool("p2") gives a drive whose folder the tests address as Teamp2.
  void Pool(const std::string& pool) {
    vol_.Pool(pool);
    db_->Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES ($1, $2, 'shared', $3, 'active')",
              {Uuid::NewRandom().String(), "Team" + pool, pool});
  }
  // Gives the text of a vask error, or an empty string when f returns normally. Other exception
  // types pass through and fail the test.
  std::string CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const vask::errors::Error& e) {
      return e.what();
    }
    return "";
  }

  // Members are destroyed from the bottom up: init_ goes before the stores it was given, and db_
  // is let go before temp_, the database behind it.
  system::testing::TestVolume vol_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<drive::StatusStore> status_;
  std::shared_ptr<mode::Manager> modes_;
  std::unique_ptr<PoolInit> init_;
};

TEST_F(PoolInitTest, ReadyPoolGetsItsListAndCenter) {
  if (!init_) return;
  vol_.Pool("p1");
  db_->Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES ($1, 'Team', 'shared', 'p1', 'active')",
            {kTeam.String()});
  db_->Exec("INSERT INTO shared_drive_snapshots (id, name, shared_drive_id) VALUES ($1, 's', $2)",
            {kSnap.String(), kTeam.String()});
  // With the drive marked encrypted, both it and its snapshot row must turn up in the hybrid lists
  // checked below.
  status_->UpdateSharedDriveEncryption(model::EncryptionStatus::kEncrypted, "", {}, kTeam);
  init_->OnStoragePoolReady("p1");
  EXPECT_TRUE(log_.Contains("start encrypt mode mgr for storage pool p1 successfully"));
  std::string srv = vol_.Srv("p1");
  EXPECT_TRUE(fs::is_directory(srv + "/.migration_snapshot_tmp/validation"));
  EXPECT_TRUE(fs::is_directory(srv + "/.migration_snapshot_tmp/recovery"));
  std::ifstream in(srv + "/.encryption_migration/mode_list.json");
  nlohmann::json list = nlohmann::json::parse(in);
  EXPECT_TRUE(list["HybridModeDrives"]["Shared"].contains(kTeam.String()));
  EXPECT_TRUE(list["HybridModeSnapshots"]["Shared"][kTeam.String()].contains(kSnap.String()));

  // The registration lasts until release() is called. The second attempt uses another random
  // snapshot id and is still refused, so the drive is what is busy, not the snapshot.
  mode::Release release = modes_->RegisterTakeDriveSnapshot(srv + "/Team", Uuid::NewRandom());
  EXPECT_EQ(CodeOf([&] { modes_->RegisterTakeDriveSnapshot(srv + "/Team", Uuid::NewRandom()); }),
            "drive is busy: taking snapshot");
  release();
}

TEST_F(PoolInitTest, FullServiceFolderStartsTheCenterWithMigrationProhibited) {
  if (!init_) return;
  Pool("p2");
  std::string srv = vol_.Srv("p2");
  // Mounted before the drive folder is made, since a mount hides what lay beneath it.
  system::testing::FullTmpfs full(srv);
  if (!full.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::create_directories(srv + "/Teamp2/.data");
  init_->OnStoragePoolReady("p2");
  EXPECT_TRUE(log_.Contains("start encrypt mode mgr for storage pool p2 with encryption migration prohibited"));
  // With migration prohibited the manager still answers, but each operation fares differently:
  // migration and taking snapshots are refused, while restore and plain encryption go through.
  EXPECT_NE(CodeOf([&] { modes_->RegisterOp(srv + "/Teamp2", mode::kOpEncryptionMigration); }), "");
  EXPECT_EQ(CodeOf([&] { modes_->RegisterTakeDriveSnapshot(srv + "/Teamp2", kSnap); }), std::string(mode::kErrListNotSet));
  modes_->RegisterRestoreFromSnapshot(srv + "/Teamp2", kSnap)();  // restores proceed
  EXPECT_NO_THROW(modes_->RegisterOp(srv + "/Teamp2", mode::kOpEncryption));
}

TEST_F(PoolInitTest, UnreadableRecordsSkipTheStart) {
  if (!init_) return;
  Pool("p3");
  // Dropping the table makes reading the encryption records fail. The call must log and return
  // rather than throw, and the pool's manager must stay unstarted.
  db_->Exec("DROP TABLE shared_drive_encryptions");
  init_->OnStoragePoolReady("p3");
  EXPECT_TRUE(log_.Contains("skip starting encrypt mode mgr for storage pool p3"));
  EXPECT_EQ(CodeOf([&] { modes_->RegisterOp(vol_.Srv("p3") + "/Teamp3", mode::kOpEncryption); }),
            std::string(mode::kErrNotStarted));
}


TEST_F(PoolInitTest, OldMigrationBackupsGoAndTheirFoldersStay) {
  if (!init_) return;
  // The PoolInit below gets a bare pointer from this daemon's client, so the daemon is declared
  // first and outlives it.
  system::testing::TestDaemon zd(vol_.Dir().string());
  PoolInit init(vol_.Paths(), db_, status_, modes_, log_.Logger(), zd.Client().get());
  vol_.Pool("p4");
  const std::string old = vol_.Srv("p4") + "/.migration_snapshot/1.16.13";
  const std::string outside = vol_.Dir().string() + "/outside";
  system::testing::TestVolume::Write(old + "/.copy/a/b.txt", 10);
  system::testing::TestVolume::Write(outside + "/kept.txt", 10);
  fs::create_directory_symlink(outside, old + "/.link");
  // Three snapshots in all, Team, u1 and u2, which is the count expected in .deleted further down.
  // The dot entries are removed directly and do not add to it.
  fs::create_directories(old + "/Team/.data");
  fs::create_directories(old + "/homes/u1/.data");
  fs::create_directories(old + "/homes/u2/.data");

  init.RemoveOldMigrationBackups("p4");

  EXPECT_TRUE(fs::is_directory(old + "/homes"));
  EXPECT_TRUE(fs::is_empty(old + "/homes"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(old)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"homes"});
  EXPECT_TRUE(fs::exists(outside + "/kept.txt"));  // a link goes, never what it names
  // Snapshots are deleted through the daemon, deferred into the pool's deletion folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(vol_.Srv("p4") + "/.deleted"), fs::directory_iterator()), 3);
  EXPECT_TRUE(log_.Contains("backup snapshot removed: " + old + "/Team"));
  EXPECT_TRUE(log_.Contains("backup snapshot removed: " + old + "/homes/u1"));
}

TEST_F(PoolInitTest, APoolWithoutOldBackupsLogsNothingAndAFailedDeletionLogsAndGoesOn) {
  if (!init_) return;
  vol_.Pool("p5");
  init_->RemoveOldMigrationBackups("p5");
  EXPECT_FALSE(log_.Contains("migration backup"));

  const std::string old = vol_.Srv("p5") + "/.migration_snapshot/1.16.13";
  // One entry that needs the daemon and one that does not: Team must fail, be logged and stay,
  // while .rest must still be removed.
  fs::create_directories(old + "/Team");
  fs::create_directories(old + "/.rest");
  init_->RemoveOldMigrationBackups("p5");  // this one has no daemon
  EXPECT_TRUE(log_.Contains("delete migration backup snapshot " + old + "/Team"));
  EXPECT_FALSE(fs::exists(old + "/.rest"));
  EXPECT_TRUE(fs::exists(old + "/Team"));
}

}  // namespace
}  // namespace sundrel::encryption::migration
