/*
 * Checks the encryption notifications by building them through the fixture's manager and comparing
 * the events they give with the expected name, broadcast flag, recipients and JSON body. The first
 * test gathers its cases in a table and asks for the events in one loop at the end, so the
 * fixture's owner and data must stay unchanged until that loop has run. The second test breaks the
 * lookups one after another and expects no event plus a logged reason. Its steps build on each
 * other, because a dropped table stays dropped for those that follow.
 */
#include "internal/notification/families_testing.h"

namespace sundrel::notification {
namespace {

using nlohmann::json;
using namespace testing;
using std::chrono::milliseconds;

class EncryptionNotificationTest : public FamiliesTest {};

TEST_F(EncryptionNotificationTest, EveryConstructorsNameRecipientsAndBody) {
  // The owner is neither the administrator nor the profile's user, so each expected list shows
  // exactly which lookups took part.
  owner_ = model::Uuid::MustParse(kCy);
  const auto admin = model::Uuid::MustParse(kAdmin);
  const auto docs = model::Uuid::MustParse(kDocs);
  // Well formed, but no user has this profile, so its lookup gives the nil id and not an error.
  const auto unused_profile = model::Uuid::MustParse("60000000-0000-4000-8000-000000000001");
  // Only copied into bodies; nothing looks the snapshot up, so any valid id would do.
  const auto snap = model::Uuid::MustParse("50000000-0000-4000-8000-000000000001");
  const std::string profile = ann_profile_.String();
  // Its text "no key" must not turn up in any expected body; only the presence of an exception
  // matters.
  const auto failed = std::make_exception_ptr(std::runtime_error("no key"));
  // One row of the table: a label that identifies the row when it fails, the notification, and the
  // events it must give.
  struct Case {
    std::string what;
    NotificationPtr n;
    std::vector<Want> want;
  };
  std::vector<Case> cases;
  // The expected event reads in the order name, broadcast flag, recipients, body. One failed drive
  // out of four does not change the name.
  cases.push_back({"drives encrypted", manager_->NewEncryptionCompletedNotification(admin, "pool-1", "encrypt", 3, 1),
                   {{"DRIVE_ENCRYPTION_COMPLETED",
                     false,
                     {kAdmin},
                     {{"storagePoolID", "pool-1"}, {"action", "encrypt"}, {"succeededCnt", 3}, {"failedCnt", 1}}}}});
  // This row and the next differ only in the flag, which pins that it changes the name and leaves
  // the body alone.
  cases.push_back({"key updated", manager_->NewEncryptionKeyUpdateNotification(admin, "pool-1", true),
                   {{"ENCRYPTION_KEY_UPDATED", false, {kAdmin}, {{"storagePoolID", "pool-1"}}}}});
  cases.push_back({"key update failed", manager_->NewEncryptionKeyUpdateNotification(admin, "pool-1", false),
                   {{"ENCRYPTION_KEY_UPDATE_FAILED", false, {kAdmin}, {{"storagePoolID", "pool-1"}}}}});
  cases.push_back({"all decrypted", manager_->NewAllResourcesDecryptionNotification(admin, "pool-1", true),
                   {{"ALL_RESOURCES_DECRYPTION_SUCCEEDED", false, {kAdmin}, {{"storagePoolID", "pool-1"}}}}});
  cases.push_back({"all decryption failed", manager_->NewAllResourcesDecryptionNotification(admin, "pool-1", false),
                   {{"ALL_RESOURCES_DECRYPTION_FAILED", false, {kAdmin}, {{"storagePoolID", "pool-1"}}}}});
  // A broadcast has the flag set and an empty recipient list; both are checked.
  cases.push_back({"unlocking: every client", manager_->NewAllEncryptedDrivesUnlockingNotification("pool-1", 4, 1),
                   {{"ALL_ENCRYPTED_DRIVES_UNLOCK_PROGRESS",
                     true,
                     {},
                     {{"storagePoolID", "pool-1"}, {"total", 4}, {"unlocked", 1}}}}});
  cases.push_back({"unlocked", manager_->NewAllEncryptedDrivesUnlockedNotification("pool-1"),
                   {{"ALL_ENCRYPTED_DRIVES_UNLOCK_SUCCEEDED", true, {}, {{"storagePoolID", "pool-1"}}}}});
  cases.push_back({"unlock failed", manager_->NewAllEncryptedDrivesUnlockFailedNotification("pool-1"),
                   {{"ALL_ENCRYPTED_DRIVES_UNLOCK_FAILED", true, {}, {{"storagePoolID", "pool-1"}}}}});
  cases.push_back({"pool locked", manager_->NewStoragePoolLockedNotification("pool-1"),
                   {{"STORAGE_POOL_ENCRYPTION_LOCKED", true, {}, {{"storagePoolID", "pool-1"}}}}});
  // The expected order is owner, then profile user. 1500 ms must come out as the fraction 1.5,
  // which whole seconds would lose.
  cases.push_back({"personal start: the owner and the profile's user",
                   manager_->NewPDEncryptionStartedNotification(ann_profile_, "encrypt", milliseconds(1500)),
                   {{"PERSONAL_DRIVE_ENCRYPTION_STARTED",
                     false,
                     {kCy, kAnn},
                     {{"storageProfileID", profile}, {"action", "encrypt"}, {"eta", 1.5}}}}});
  // The nil user must be left out and not listed. The {} duration is zero, and the eta key is
  // still expected, as 0.0.
  cases.push_back({"personal start of a profile nobody has: the owner alone",
                   manager_->NewPDEncryptionStartedNotification(unused_profile, "decrypt", {}),
                   {{"PERSONAL_DRIVE_ENCRYPTION_STARTED",
                     false,
                     {kCy},
                     {{"storageProfileID", unused_profile.String()}, {"action", "decrypt"}, {"eta", 0.0}}}}});
  // The null metadata passed in must not appear, since the empty code keeps both error keys out.
  cases.push_back({"personal end without error: no error keys",
                   manager_->NewPDEncryptionFinishedNotification(ann_profile_, "encrypt", "", json()),
                   {{"PERSONAL_DRIVE_ENCRYPTION_SUCCEEDED",
                     false,
                     {kCy, kAnn},
                     {{"storageProfileID", profile}, {"action", "encrypt"}}}}});
  // A default json() is null, and with an error code the key is kept with that null value.
  cases.push_back({"personal end failed, no metadata: null",
                   manager_->NewPDEncryptionFinishedNotification(ann_profile_, "encrypt", "E_NO_SPACE", json()),
                   {{"PERSONAL_DRIVE_ENCRYPTION_FAILED",
                     false,
                     {kCy, kAnn},
                     {{"storageProfileID", profile},
                      {"action", "encrypt"},
                      {"errorCode", "E_NO_SPACE"},
                      {"errorMetadata", nullptr}}}}});
  // Ann has the profile but is not expected here, unlike in the start and end rows. 250 ms becomes
  // 0.25.
  cases.push_back({"personal progress: the owner only",
                   manager_->NewPDEncryptionProgressNotification(ann_profile_, "encrypt", 12.5, milliseconds(250)),
                   {{"PERSONAL_DRIVE_ENCRYPTION_PROGRESS",
                     false,
                     {kCy},
                     {{"storageProfileID", profile}, {"action", "encrypt"}, {"progress", 12.5}, {"eta", 0.25}}}}});
  // The console owner is absent: shared drives address the administrator and then the member, Ann.
  cases.push_back({"shared start: administrators and members",
                   manager_->NewSDEncryptionStartedNotification(docs, "encrypt", milliseconds(2000)),
                   {{"SHARED_DRIVE_ENCRYPTION_STARTED",
                     false,
                     {kAdmin, kAnn},
                     {{"sharedDriveID", kDocs}, {"action", "encrypt"}, {"eta", 2.0}}}}});
  // The metadata is an object with a nested list and must arrive unchanged under its key.
  cases.push_back({"shared end failed with metadata",
                   manager_->NewSDEncryptionFinishedNotification(docs, "decrypt", "E_X", json{{"names", {"a"}}}),
                   {{"SHARED_DRIVE_ENCRYPTION_FAILED",
                     false,
                     {kAdmin, kAnn},
                     {{"sharedDriveID", kDocs},
                      {"action", "decrypt"},
                      {"errorCode", "E_X"},
                      {"errorMetadata", {{"names", {"a"}}}}}}}});
  cases.push_back({"shared end", manager_->NewSDEncryptionFinishedNotification(docs, "decrypt", "", json()),
                   {{"SHARED_DRIVE_ENCRYPTION_SUCCEEDED",
                     false,
                     {kAdmin, kAnn},
                     {{"sharedDriveID", kDocs}, {"action", "decrypt"}}}}});
  // Neither the administrator nor the member is expected for progress. The whole number 50 is
  // converted to a double by the parameter.
  cases.push_back({"shared progress: the owner only",
                   manager_->NewSDEncryptionProgressNotification(docs, "encrypt", 50, {}),
                   {{"SHARED_DRIVE_ENCRYPTION_PROGRESS",
                     false,
                     {kCy},
                     {{"sharedDriveID", kDocs}, {"action", "encrypt"}, {"progress", 50.0}, {"eta", 0.0}}}}});
  cases.push_back({"personal migration start", manager_->NewEncryptedPDMigrationStartedNotif(ann_profile_),
                   {{"ENCRYPTED_PERSONAL_DRIVE_MIGRATION_STARTED", false, {kCy, kAnn}, {{"storageProfileID", profile}}}}});
  // Zero is a valid figure here and must not be treated as absent, unlike a zero eta in the task
  // progress below.
  cases.push_back({"personal migration failed: required space also when 0",
                   manager_->NewEncryptedPDMigrationFinishedNotif(ann_profile_, "E_SPACE", 0),
                   {{"ENCRYPTED_PERSONAL_DRIVE_MIGRATION_FAILED",
                     false,
                     {kCy, kAnn},
                     {{"storageProfileID", profile}, {"errorCode", "E_SPACE"}, {"requiredSpace", 0}}}}});
  // The 9 is passed on purpose without an error code, to show that the figure is dropped on
  // success.
  cases.push_back({"personal migration done", manager_->NewEncryptedPDMigrationFinishedNotif(ann_profile_, "", 9),
                   {{"ENCRYPTED_PERSONAL_DRIVE_MIGRATION_SUCCEEDED",
                     false,
                     {kCy, kAnn},
                     {{"storageProfileID", profile}}}}});
  // Migration progress reaches Ann as well, where encryption progress stopped at the owner.
  cases.push_back({"personal migration progress", manager_->NewEncryptedPDMigrationProgressNotif(ann_profile_, 0.5),
                   {{"ENCRYPTED_PERSONAL_DRIVE_MIGRATION_PROGRESS",
                     false,
                     {kCy, kAnn},
                     {{"storageProfileID", profile}, {"progress", 0.5}}}}});
  cases.push_back({"shared migration start", manager_->NewEncryptedSDMigrationStartedNotif(docs),
                   {{"ENCRYPTED_SHARED_DRIVE_MIGRATION_STARTED", false, {kAdmin, kAnn}, {{"sharedDriveID", kDocs}}}}});
  cases.push_back({"shared migration failed", manager_->NewEncryptedSDMigrationFinishedNotif(docs, "E_X", 100),
                   {{"ENCRYPTED_SHARED_DRIVE_MIGRATION_FAILED",
                     false,
                     {kAdmin, kAnn},
                     {{"sharedDriveID", kDocs}, {"errorCode", "E_X"}, {"requiredSpace", 100}}}}});
  // Passes the same 100 as the failed row above; only the empty code makes it disappear.
  cases.push_back({"shared migration done", manager_->NewEncryptedSDMigrationFinishedNotif(docs, "", 100),
                   {{"ENCRYPTED_SHARED_DRIVE_MIGRATION_SUCCEEDED", false, {kAdmin, kAnn}, {{"sharedDriveID", kDocs}}}}});
  // Goes to the administrator and the member, in contrast to the owner-only progress of shared
  // drive encryption.
  cases.push_back({"shared migration progress", manager_->NewEncryptedSDMigrationProgressNotif(docs, 7),
                   {{"ENCRYPTED_SHARED_DRIVE_MIGRATION_PROGRESS",
                     false,
                     {kAdmin, kAnn},
                     {{"sharedDriveID", kDocs}, {"progress", 7.0}}}}});
  // The body carries no profile id, and the owner is not told.
  cases.push_back({"personal snapshot migration failed: the profile's user",
                   manager_->NewEncryptedPDSnapshotMigrationFailedNotif(ann_profile_, "E_X", 5),
                   {{"ENCRYPTED_MY_DRIVE_SNAPSHOT_MIGRATION_FAILED",
                     false,
                     {kAnn},
                     {{"errorCode", "E_X"}, {"requiredSpace", 5}}}}});
  // Ann is a member of this drive and still not expected, since only administrators hear of it.
  cases.push_back({"shared snapshot migration failed: the administrators",
                   manager_->NewEncryptedSDSnapshotMigrationFailedNotif(docs, "E_X", 5),
                   {{"ENCRYPTED_SHARED_DRIVE_SNAPSHOT_MIGRATION_FAILED",
                     false,
                     {kAdmin},
                     {{"sharedDriveID", kDocs}, {"errorCode", "E_X"}, {"requiredSpace", 5}}}}});
  // Addressed by user id and not by profile. The nullptr becomes an empty exception_ptr, which
  // selects the success name.
  cases.push_back({"personal restored from the snapshot",
                   manager_->NewEncryptedPDSnapshotMigrationRestorationNotif(model::Uuid::MustParse(kAnn), snap, nullptr),
                   {{"MY_DRIVE_RESTORED_FROM_SNAPSHOT", false, {kAnn}, {{"snapshotID", snap.String()}}}}});
  cases.push_back({"personal restore failed: the error's text is not sent",
                   manager_->NewEncryptedPDSnapshotMigrationRestorationNotif(model::Uuid::MustParse(kAnn), snap, failed),
                   {{"MY_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT", false, {kAnn}, {{"snapshotID", snap.String()}}}}});
  // The body equals that of the success row below, so the name is the only sign of the failure.
  cases.push_back({"shared restore failed",
                   manager_->NewEncryptedSDSnapshotMigrationRestorationNotif(docs, snap, failed),
                   {{"SHARED_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT",
                     false,
                     {kAdmin},
                     {{"sharedDriveID", kDocs}, {"snapshotID", snap.String()}}}}});
  cases.push_back({"shared restored", manager_->NewEncryptedSDSnapshotMigrationRestorationNotif(docs, snap, nullptr),
                   {{"SHARED_DRIVE_RESTORED_FROM_SNAPSHOT",
                     false,
                     {kAdmin},
                     {{"sharedDriveID", kDocs}, {"snapshotID", snap.String()}}}}});
  // This eta is a whole number of seconds and is expected back as the same number.
  cases.push_back({"task migration progress with an eta",
                   manager_->NewM365EncryptionMigrationProgressNotif("t1", 30, "running", "encrypt", 60),
                   {{"M365_ENCRYPTION_MIGRATION_PROGRESS",
                     true,
                     {},
                     {{"taskId", "t1"}, {"progress", 30.0}, {"status", "running"}, {"targetState", "encrypt"},
                      {"eta", 60}}}}});
  // Zero means no estimate is sent, so the whole key must be missing.
  cases.push_back({"task migration progress without an eta",
                   manager_->NewM365EncryptionMigrationProgressNotif("t1", 30, "running", "decrypt", 0),
                   {{"M365_ENCRYPTION_MIGRATION_PROGRESS",
                     true,
                     {},
                     {{"taskId", "t1"}, {"progress", 30.0}, {"status", "running"}, {"targetState", "decrypt"}}}}});
  cases.push_back({"task migration completed", manager_->NewM365EncryptionMigrationCompletedNotif("t1", "encrypt"),
                   {{"M365_ENCRYPTION_MIGRATION_COMPLETED", true, {}, {{"taskId", "t1"}, {"targetState", "encrypt"}}}}});
  // The message is expected word for word under "error".
  cases.push_back({"task migration failed", manager_->NewM365EncryptionMigrationFailedNotif("t1", "encrypt", "boom"),
                   {{"M365_ENCRYPTION_MIGRATION_FAILED",
                     true,
                     {},
                     {{"taskId", "t1"}, {"targetState", "encrypt"}, {"error", "boom"}}}}});
  // Recipients are read only now, which is why owner_ may be changed after this loop but not
  // before it. The label goes along so that a mismatch can be traced to its row.
  for (auto& c : cases) Expect(c.n->Events(), c.want, c.what);

  // The profile's user is the console owner: listed once.
  owner_ = model::Uuid::MustParse(kAnn);
  // The owner lookup and the profile lookup both give Ann here, yet the event must name her a
  // single time.
  Expect(manager_->NewEncryptedPDMigrationStartedNotif(ann_profile_)->Events(),
         {{"ENCRYPTED_PERSONAL_DRIVE_MIGRATION_STARTED", false, {kAnn}, {{"storageProfileID", profile}}}}, "owner");
}

// Each step takes away one more source and looks for a log prefix that no earlier step has
// produced, so an old entry cannot satisfy a later check. The tables go in an order that leaves
// each failure reachable.
TEST_F(EncryptionNotificationTest, AFailedLookupGivesNoEvent) {
  // No console owner.
  EXPECT_TRUE(manager_->NewPDEncryptionProgressNotification(ann_profile_, "encrypt", 1, {})->Events().empty());
  // The prefix ends in ": " because the error's own text follows it in the log. These prefixes
  // must match those in Recipients word for word.
  EXPECT_TRUE(log_.Contains("failed to get console owner ID list: "));
  // Only the members become unreadable. The administrators are read first and must still be found,
  // or the member lookup would not be reached.
  db().Exec("DROP TABLE shared_drives_users_roles CASCADE");
  // The administrators were read without trouble, but the event is dropped all the same, as a
  // partial audience is not allowed.
  EXPECT_TRUE(manager_->NewSDEncryptionStartedNotification(model::Uuid::MustParse(kDocs), "encrypt", {})->Events().empty());
  EXPECT_TRUE(log_.Contains("failed to get shared drive member IDs: "));
  // With the users gone the profile lookup raises an error, which is different from a profile
  // nobody has: that one would give an empty list and no log entry.
  db().Exec("DROP TABLE users CASCADE");
  EXPECT_TRUE(manager_->NewEncryptedPDSnapshotMigrationFailedNotif(ann_profile_, "E", 0)->Events().empty());
  EXPECT_TRUE(log_.Contains("failed to get personal drive owner ID: "));
  // Left until last: without this table the administrators cannot be read, and the shared drive
  // check above would have stopped there instead of at the members.
  db().Exec("DROP TABLE groups_users CASCADE");
  // The member table is gone as well, but the administrators are read first, so theirs is the
  // failure to be logged.
  EXPECT_TRUE(manager_->NewEncryptedSDMigrationProgressNotif(model::Uuid::MustParse(kDocs), 1)->Events().empty());
  EXPECT_TRUE(log_.Contains("failed to get drive admin IDs: "));
}

}  // namespace
}  // namespace sundrel::notification
