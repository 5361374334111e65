/*
 * Tests shared drives and their encryption records, both as database rows and as JSON views. The
 * store tests migrate a fresh schema in the fixture, write records through the create functions or
 * table descriptors, load them into new objects and compare. The view tests need no database: they
 * build records in memory and inspect the marshalled JSON, mainly for which keys are present,
 * empty or null.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/encryption.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "vask/database/testing/pgtest.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

// Goes through the marshalled text, so the tests see the JSON that a reader would get rather than
// the View's own values.
nlohmann::json Json(const View& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

class SharedDriveStoreTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
  }
};

TEST_F(SharedDriveStoreTest, RoundTripWithMembersAndGroups) {
  SharedDrive d;
  d.name = "team";
  d.settings = {5, "pool-1"};
  d.nfs_isolated = true;
  CreateSharedDrive(db(), d);
  ASSERT_FALSE(d.basic.id.IsNil());

  SharedDrive usb;
  usb.basic.id = Uuid::NewRandom();
  usb.type.value = "usb";
  usb.name = "stick";
  usb.usb = DriveUSBInfo{"S1", "vol-1", "exfat", 1234, "rw"};
  CreateSharedDrive(db(), usb);

  User u;
  u.username = "ann";
  CreateUser(db(), u);
  // The order is drive, user, role. The role is given by id here and comes back as the name
  // "editor" through the join in FillMembers.
  SharedDrivesUsersRoles r{d.basic.id, u.basic.id, RoleEditorID};
  CreateSharedDrivesUsersRoles(db(), r);
  Group g;
  g.name = "g";
  CreateGroup(db(), g);
  GroupsDrivesRoles gdr{g.basic.id, d.basic.id, "shared", RoleViewerID};
  CreateGroupsDrivesRoles(db(), gdr);

  SharedDrive loaded;
  // A new object is loaded, so the values checked below come from the row and not from what was
  // set above.
  db().First(SharedDrivesTable(), loaded, {"id = $1", {d.basic.id.String()}});
  EXPECT_EQ(loaded.name, "team");
  // No type was set on this drive; "shared" is the default that the column writer puts in.
  EXPECT_EQ(loaded.type.value, "shared");
  EXPECT_EQ(loaded.status, "active");
  EXPECT_EQ(loaded.settings.quota, 5);
  EXPECT_TRUE(loaded.nfs_isolated);
  // The record had no USB data, so the cell is NULL and must not turn into an empty DriveUSBInfo.
  EXPECT_FALSE(loaded.usb.has_value());
  loaded.FillMembers(db());
  loaded.FillGroups(db());
  ASSERT_EQ(loaded.members->size(), 1u);
  EXPECT_EQ(loaded.members->at(0).user.username, "ann");
  EXPECT_EQ(loaded.members->at(0).role, "editor");
  ASSERT_EQ(loaded.groups->size(), 1u);
  EXPECT_EQ(loaded.groups->at(0).role, "viewer");

  SharedDrive lusb;
  db().First(SharedDrivesTable(), lusb, {"id = $1", {usb.basic.id.String()}});
  ASSERT_TRUE(lusb.usb);
  EXPECT_EQ(*lusb.usb, *usb.usb);
}

TEST(SharedDrive, DetailViews) {
  SharedDrive d;
  d.basic.id = Uuid::NewRandom();
  d.name = "x";
  d.remote_backup_tasks = {vask::meta::Any(View{{"id", "t1"}})};
  // No encryption status is set yet, so the detail view must throw rather than show a guess.
  EXPECT_THROW(d.ToDetail(), vask::errors::Error);
  try {
    d.GetSecurity();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrMissingEncryptionInfo));
  }
  struct Case {
    EncryptionStatus status;
    const char* security;
  } cases[] = {{EncryptionStatus::kEncrypted, "encryption"}, {EncryptionStatus::kEncrypting, "encryption"},
               {EncryptionStatus::kDecrypting, "encryption"}, {EncryptionStatus::kUnknown, "none"},
               {EncryptionStatus::kUnencrypted, "none"}};
  for (const auto& c : cases) {
    d.encryption_status = c.status;
    EXPECT_EQ(d.GetSecurity(), c.security);
  }
  // The last case of the loop left the status at unencrypted, which is what lets the detail view
  // be built here.
  auto j = Json(d.ToDetail());
  EXPECT_EQ(j["remoteBackupTasks"].size(), 1u);
  EXPECT_FALSE(j.contains("quota"));
  EXPECT_FALSE(j.contains("usage"));
  EXPECT_FALSE(j.contains("groups"));
  EXPECT_TRUE(j["members"].empty());
  d.nfs_isolated = true;
  // Zero is a known usage, so quota and usage must both appear, each as 0.
  d.usage = 0;
  d.members = std::vector<Member>{};
  j = Json(d.ToDetail());
  // The array check is needed because empty() is also true for null, which is what a missing key
  // would give.
  EXPECT_TRUE(j["remoteBackupTasks"].is_array());
  EXPECT_TRUE(j["remoteBackupTasks"].empty());
  EXPECT_EQ(j["quota"], 0);
  EXPECT_EQ(j["usage"], 0);
  auto b = Json(d.ToBrief());
  EXPECT_TRUE(b.contains("usage"));
  // The pool id stays in the brief form as an empty string when unset.
  EXPECT_EQ(b["storagePoolId"], "");
}

TEST_F(SharedDriveStoreTest, EncryptionRowsAndJSONMap) {
  SharedDriveEncryption e;
  e.basic.id = Uuid::NewRandom();
  e.shared_drive_id = Uuid::NewRandom();
  e.encryption.status = EncryptionStatus::kEncrypting;
  e.encryption.error.code = "E1";
  e.encryption.error.metadata.Set("need", "42");
  db().Create(SharedDriveEncryptionsTable(), e);
  SharedDriveEncryption got;
  db().First(SharedDriveEncryptionsTable(), got, {"id = $1", {e.basic.id.String()}});
  EXPECT_EQ(got.encryption.status, EncryptionStatus::kEncrypting);
  EXPECT_EQ(got.encryption.error.code, "E1");
  EXPECT_EQ(got.encryption.error.metadata.Get("need"), "42");

  // A NULL cell is no bytes; a text that is not an object fails to decode.
  auto row = db().QueryRow("SELECT NULL::json AS m, '[1]'::json AS a");
  try {
    JSONMap::FromColumn(*row, 0);
    FAIL();
  } catch (const vask::errors::Error& err) {
    EXPECT_STREQ(err.what(), "type assertion to []byte failed");
  }
  EXPECT_THROW(JSONMap::FromColumn(*row, 1), vask::errors::Error);

  EncryptionError empty_meta;
  // An empty metadata object counts as no metadata, so an error with neither code nor entries is
  // still empty.
  empty_meta.metadata = JSONMap::FromJSON("{}");
  EXPECT_TRUE(empty_meta.IsEmpty());
}

TEST(Encryption, BriefForms) {
  PersonalDriveStorageEncryption p;
  p.storage_profile.basic.id = Uuid::NewRandom();
  auto j = Json(p.ToBrief());
  // No user is attached, yet the brief form shows a user object with four empty strings instead of
  // null or a missing key.
  EXPECT_EQ(j["user"], nlohmann::json({{"id", ""}, {"status", ""}, {"firstName", ""}, {"lastName", ""}}));
  EXPECT_FALSE(j["storageProfile"].contains("quota"));

  DriveMigrationSummary s;
  // A missing last migration shows as null; once one is set, its list of failed drives is there
  // even when empty.
  EXPECT_TRUE(Json(s.ToBrief())["lastMigration"].is_null());
  s.last_migration = std::make_shared<LastDriveMigration>(LastDriveMigration{true, {}, {}});
  j = Json(s.ToBrief());
  EXPECT_TRUE(j["lastMigration"]["failedPersonalDrives"].empty());
  EXPECT_TRUE(j["lastMigration"]["success"]);

  EXPECT_EQ(Json(EncryptionStoragePoolLockInfo{{true}, "p"}.ToBrief()), nlohmann::json({{"storagePoolId", "p"}, {"locked", true}}));
  EXPECT_EQ(EncryptionStatusFromPhase("decrypt-preparing"), EncryptionStatus::kDecrypting);
  // A finished decryption maps to unencrypted; only the phases on the way there count as
  // decrypting.
  EXPECT_EQ(EncryptionStatusFromPhase("decrypted"), EncryptionStatus::kUnencrypted);

  StorageEncryptionQueryResult q;
  // A null entry must keep its key with a null value, so that a drive asked about does not vanish
  // from the answer.
  q.personal["a"] = nullptr;
  EXPECT_TRUE(Json(q.ToBrief())["personal"]["a"].is_null());
}

}  // namespace
}  // namespace sundrel::model
