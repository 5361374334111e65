/*
 * Tests the status rules and the store that applies them. The transition table needs no database,
 * while the store tests run on a temporary migrated one, with a real engine working on a test
 * volume. When no database server is available the fixture leaves store_ null, and each store test
 * returns at once. The last test checks the migration that leaves one row per drive, which the
 * store's upserts depend on.
 */
#include "internal/encryption/drive/status.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/test_pool.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::drive {
namespace {

namespace fs = std::filesystem;
using model::EncryptionStatus;
using S = EncryptionStatus;
using model::Uuid;

const Uuid kProfileA = Uuid::MustParse("11111111-1111-4111-8111-111111111111");
const Uuid kProfileB = Uuid::MustParse("22222222-2222-4222-8222-222222222222");
const Uuid kTeam = Uuid::MustParse("33333333-3333-4333-8333-333333333333");
const Uuid kOther = Uuid::MustParse("44444444-4444-4444-8444-444444444444");

// Gives "code|message" for an error with one of the listed codes, the bare message for another
// Error, and an empty string when nothing is thrown. Callers cut at the bar to compare the code
// alone.
std::string CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vask::errors::Error& e) {
    for (auto c : {kErrInvalidStatusTransition, kErrEncryptedAlready, kErrDecryptedAlready, kErrInvalidUpdateOperation}) {
      if (e.Has(c)) return std::string(c) + "|" + e.what();
    }
    return e.what();
  }
  return "";
}

TEST(StatusTransitionTest, Table) {
  struct Case {
    S from, to;
    std::string_view code;  // empty: allowed
  };
  for (const Case& c : {Case{S::kEncrypting, S::kDecrypting, kErrInvalidStatusTransition},
                        Case{S::kDecrypting, S::kDecrypting, kErrInvalidStatusTransition},
                        Case{S::kEncrypted, S::kUnencrypted, kErrInvalidStatusTransition},
                        Case{S::kEncrypted, S::kEncrypting, kErrEncryptedAlready},
                        Case{S::kUnencrypted, S::kDecrypting, kErrDecryptedAlready},
                        Case{S::kUnencrypted, S::kEncrypting, {}}, Case{S::kEncrypted, S::kDecrypting, {}},
                        Case{S::kEncrypting, S::kEncrypted, {}}, Case{S::kDecrypting, S::kUnencrypted, {}},
                        Case{S::kUnknown, S::kEncrypting, {}}}) {
    std::string got = CodeOf([&] { CheckStatusTransition(c.from, c.to); });
    // Without a bar, find returns npos and substr keeps the whole text. An allowed move compares
    // "" with "", and an unexpected error fails the test with its full message.
    EXPECT_EQ(got.substr(0, got.find('|')), std::string(c.code))
        << model::EncryptionStatusText(c.from) << " to " << model::EncryptionStatusText(c.to);
  }
  EXPECT_NE(CodeOf([] { CheckStatusTransition(S::kEncrypting, S::kDecrypting); }).find("encrypting to decrypting"),
            std::string::npos);
}

class StatusStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    srv_ = vol_.Pool("p1");
    // Profiles A and B belong to alice and bob in pool p1. The shared drive Team is in p1 too,
    // while Other is in p2 so that the pool filters have something to leave out.
    db_->Exec("INSERT INTO policies (id, name, storage_pool_id, enable, type) VALUES ($1, 'a', 'p1', true, 'personal'), "
              "($2, 'b', 'p1', true, 'personal')",
              {kProfileA.String(), kProfileB.String()});
    // The store finds a personal drive's folder through the user its policy is applied to, so the
    // policies alone would not be enough.
    db_->Exec("INSERT INTO users (id, username, applied_policy_id) VALUES (gen_random_uuid(), 'alice', $1), "
              "(gen_random_uuid(), 'bob', $2)",
              {kProfileA.String(), kProfileB.String()});
    db_->Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES ($1, 'Team', 'shared', 'p1', "
              "'active'), ($2, 'Other', 'shared', 'p2', 'active')",
              {kTeam.String(), kOther.String()});
    engine_ = system::New(vol_.Paths(), log_.Logger(), nullptr, nullptr, ".encryption_snapshot", "Btrfs");
    store_ = std::make_unique<StatusStore>(db_, engine_, vol_.Paths(), log_.Logger());
  }

  // Only the key and the status are set; the error stays empty, as in a plain request.
  static model::PersonalDriveEncryption P(const Uuid& id, S s) {
    model::PersonalDriveEncryption r;
    r.storage_profile_id = id;
    r.encryption.status = s;
    return r;
  }
  static model::SharedDriveEncryption Sh(const Uuid& id, S s) {
    model::SharedDriveEncryption r;
    r.shared_drive_id = id;
    r.encryption.status = s;
    return r;
  }
  // An empty string means that the drive has no row, which is how the tests see that nothing was
  // written.
  std::string Status(const char* table, const char* key, const Uuid& id) {
    auto row = db_->QueryRow(fmt::format("SELECT status FROM {} WHERE {} = $1", table, key), {id.String()});
    return row ? row->Get<std::string>(0) : "";
  }

  // Members are destroyed in reverse order, so the store goes before the volume whose paths it
  // refers to, and the database handles here go before the temporary database.
  system::testing::TestVolume vol_;
  std::string srv_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<system::Encryptor> engine_;
  std::unique_ptr<StatusStore> store_;
};

TEST_F(StatusStoreTest, RequestsFollowTheTransitionRules) {
  if (!store_) return;
  // No personal row: encrypting is accepted, decrypting refused.
  EXPECT_EQ(CodeOf([&] { store_->AcceptRequest({P(kProfileB, S::kDecrypting)}, {}); }).substr(0, 17),
            std::string(kErrDecryptedAlready));
  // Leaves A stored as encrypting, which the refusals below build on.
  EXPECT_EQ(CodeOf([&] { store_->AcceptRequest({P(kProfileA, S::kEncrypting)}, {}); }), "");
  // No shared row: both are accepted.
  EXPECT_EQ(CodeOf([&] { store_->AcceptRequest({}, {Sh(kTeam, S::kDecrypting)}); }), "");
  // In progress: refused, naming both statuses, and nothing is written.
  std::string refused = CodeOf([&] { store_->AcceptRequest({P(kProfileB, S::kEncrypting), P(kProfileA, S::kDecrypting)}, {}); });
  EXPECT_NE(refused.find("encrypting to decrypting"), std::string::npos) << refused;
  // B's own move was allowed and it came first in the list, yet it has no row: one refused drive
  // stops the whole request.
  EXPECT_EQ(Status("personal_drive_encryptions", "policy_id", kProfileB), "");
  // The same drive twice: the second copy meets the first.
  refused = CodeOf([&] { store_->AcceptRequest({P(kProfileB, S::kEncrypting), P(kProfileB, S::kEncrypting)}, {}); });
  EXPECT_EQ(refused.substr(0, refused.find('|')), std::string(kErrInvalidStatusTransition));
  // Only A's row exists, so the refused pair left nothing behind either.
  EXPECT_EQ(store_->GetPersonalDriveEncryptions().size(), 1u);
  EXPECT_TRUE(store_->HasDriveEncryptionInProgress());
  EXPECT_EQ(store_->GetSharedDriveEncryption(kTeam).encryption.status, S::kDecrypting);
  EXPECT_THROW(store_->GetSharedDriveEncryption(kOther), vask::errors::Error);
}

// Shows that a request locks and writes only the drives it names. If it rewrote every row it had
// read, A's encrypted would be overwritten with the older encrypting.
TEST_F(StatusStoreTest, AnotherDrivesFinalStatusSurvivesARequest) {
  if (!store_) return;
  store_->AcceptRequest({P(kProfileA, S::kEncrypting)}, {});
  // A task writes drive A's final status in a transaction that is still
  // open while a request for drive B is accepted.
  auto other = temp_->Open();
  // The first promise says that the task has updated A but not committed; the second lets it
  // commit.
  std::promise<void> written, accepted;
  std::thread task([&] {
    other->Transaction([&](vask::database::Executor& tx) {
      tx.Exec("UPDATE personal_drive_encryptions SET status = 'encrypted' WHERE policy_id = $1", {kProfileA.String()});
      written.set_value();
      // The time limit lets the thread finish even if the signal never comes.
      accepted.get_future().wait_for(std::chrono::seconds(10));
    });
  });
  written.get_future().wait();
  auto request = std::async(std::launch::async, [&] { store_->AcceptRequest({P(kProfileB, S::kEncrypting)}, {}); });
  // Five seconds is less than the task's ten, so A's lock is still held while this waits. A
  // request blocked by that lock shows up as done being false.
  bool done = request.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Signalled before request.get(), so that a blocked request can finish and the test fails
  // instead of hanging.
  accepted.set_value();
  task.join();
  request.get();
  EXPECT_TRUE(done) << "the request waited for a drive it does not name";
  EXPECT_EQ(Status("personal_drive_encryptions", "policy_id", kProfileA), "encrypted");
  EXPECT_EQ(Status("personal_drive_encryptions", "policy_id", kProfileB), "encrypting");
}

TEST_F(StatusStoreTest, ClearingErrorsAndTheFinalWrite) {
  if (!store_) return;
  model::JSONMap meta;
  meta.Set("requiredSpace", "1024");
  // No row exists yet, so this final write also creates it.
  store_->UpdatePersonalDriveEncryption(S::kUnencrypted, "E_INSUFFICIENT_SPACE", meta, kProfileA);
  store_->UpdateSharedDriveEncryption(S::kUnencrypted, "E_COPY", {}, kTeam);
  EXPECT_TRUE(store_->HasUnencryptedWithErrDrives("p1"));
  EXPECT_FALSE(store_->HasUnencryptedWithErrDrives("p2"));
  // Both lists are empty, so the refusal comes from the operation's name alone.
  EXPECT_EQ(CodeOf([&] { store_->UpdateDrives({}, {}, "reset"); }).substr(0, 24), std::string(kErrInvalidUpdateOperation));
  // Empty lists name no drive and must clear nothing, unlike UpdateAllDrives below.
  store_->UpdateDrives({}, {}, kUpdateOpClearErr);
  EXPECT_EQ(store_->GetPersonalDriveEncryptions()[0].encryption.error.code, "E_INSUFFICIENT_SPACE");
  store_->UpdateDrives({kProfileA}, {}, kUpdateOpClearErr);
  auto pd = store_->GetPersonalDriveEncryptions();
  ASSERT_EQ(pd.size(), 1u);
  EXPECT_EQ(pd[0].encryption.error.code, "");
  EXPECT_TRUE(pd[0].encryption.error.metadata.IsNull());
  EXPECT_EQ(pd[0].encryption.status, S::kUnencrypted);
  EXPECT_TRUE(store_->HasUnencryptedWithErrDrives("p1"));  // the shared drive's error
  store_->UpdateAllDrives(kUpdateOpClearErr);
  EXPECT_FALSE(store_->HasUnencryptedWithErrDrives("p1"));

  // Deleting a personal drive's row inside the caller's transaction.
  EXPECT_THROW(db_->Transaction([&](vask::database::Executor& tx) {
                 // The exception rolls the transaction back. The row is still there afterwards,
                 // which shows that the delete ran on the caller's handle and not on a connection
                 // of its own.
                 DeletePersonalDriveEncryption(tx, kProfileA);
                 throw std::runtime_error("rolled back");
               }),
               std::exception);
  EXPECT_EQ(store_->GetPersonalDriveEncryptions().size(), 1u);
  db_->Transaction([&](vask::database::Executor& tx) { DeletePersonalDriveEncryption(tx, kProfileA); });
  EXPECT_TRUE(store_->GetPersonalDriveEncryptions().empty());
}

TEST_F(StatusStoreTest, SyncTakesTheEnginesStatusAndKeepsErrors) {
  if (!store_) return;
  std::string team = system::testing::TestVolume::Drive(srv_ + "/Team");
  // This folder is what makes the engine report Team as encrypted. The two drives made below lack
  // it, and alice's comes out as unencrypted.
  fs::create_directories(team + "/.encrypted");
  system::testing::TestVolume::Drive(srv_ + "/homes/alice");
  // No policy or shared drive leads to this folder, so Sync can only log it.
  system::testing::TestVolume::Drive(srv_ + "/Stray");
  EXPECT_TRUE(store_->HasProtectedDrives("p1"));  // no row yet: through the engine
  // The stored status differs from the engine's on purpose: Sync has to turn encrypting into
  // encrypted and leave E_COPY alone.
  store_->UpdateSharedDriveEncryption(S::kEncrypting, "E_COPY", {}, kTeam);
  store_->Sync("p1");
  auto team_row = store_->GetSharedDriveEncryption(kTeam);
  EXPECT_EQ(team_row.encryption.status, S::kEncrypted);
  EXPECT_EQ(team_row.encryption.error.code, "E_COPY");
  // There was no row for alice's drive, so Sync inserted one.
  EXPECT_EQ(Status("personal_drive_encryptions", "policy_id", kProfileA), "unencrypted");
  EXPECT_TRUE(log_.Contains("there is a drive " + srv_ + "/Stray in storage but not record in db"));
  auto protected_rows = store_->GetDriveEncryptions({WithStoragePoolID("p1"), WithProtected()});
  EXPECT_EQ(protected_rows.shared.size(), 1u);
  EXPECT_TRUE(protected_rows.personal.empty());
  // Other belongs to p2 but has no encryption row, and the query returns status rows, not drives.
  EXPECT_EQ(store_->GetDriveEncryptions({WithStoragePoolID("p2")}).shared.size(), 0u);
}

TEST(DriveKeysMigrationTest, KeepsTheNewestOfDuplicateRows) {
  auto server = vask::database::testing::RequireServer();
  if (!server) return;
  vask::database::testing::TempDatabase temp(*server);
  // Stops at migration 48, where two rows for one drive are still accepted.
  temp.Migrate(SUNDREL_MIGRATIONS_DIR, 48);
  auto db = temp.Open();
  // The older row says encrypting and the newer one encrypted, so the status that survives tells
  // which row was kept.
  db->Exec("INSERT INTO shared_drive_encryptions (id, updated_at, status, shared_drive_id) VALUES "
           "(gen_random_uuid(), now() - interval '1 hour', 'encrypting', $1), (gen_random_uuid(), now(), 'encrypted', $1)",
           {kTeam.String()});
  temp.Migrate(SUNDREL_MIGRATIONS_DIR);
  auto rows = db->Query("SELECT status FROM shared_drive_encryptions");
  ASSERT_EQ(rows.Size(), 1u);
  EXPECT_EQ((*rows.begin()).Get<std::string>(0), "encrypted");
  // After the remaining migrations a second row for the same drive is refused. The store's ON
  // CONFLICT clause relies on that uniqueness.
  EXPECT_THROW(db->Exec("INSERT INTO shared_drive_encryptions (id, status, shared_drive_id) VALUES "
                        "(gen_random_uuid(), 'encrypted', $1)",
                        {kTeam.String()}),
               vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::encryption::drive
