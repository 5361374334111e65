/*
 * Checks the snapshot notifications against the fixture's users and its shared drive: who is told,
 * under which event name and with which body. The first test lists each constructor's outcomes as
 * rows and asks for the events only in a final loop. The second follows the deletion status
 * through its possible parts and its time stamp. The last breaks the audience read on purpose and
 * tells apart the notifications that vanish from the one that still goes out with no recipients.
 */
#include "internal/model/schedule/snapshot.h"
#include "internal/notification/families_testing.h"

namespace sundrel::notification {
namespace {

using nlohmann::json;
using namespace testing;

class SnapshotNotificationTest : public FamiliesTest {};

TEST_F(SnapshotNotificationTest, EveryConstructorsNameRecipientsAndBody) {
  const auto admin = model::Uuid::MustParse(kAdmin);
  const auto ann = model::Uuid::MustParse(kAnn);
  const auto cy = model::Uuid::MustParse(kCy);
  const auto docs = model::Uuid::MustParse(kDocs);
  // The drive has an id different from its owner's, so a body that confused the two would fail.
  const auto pd = model::Uuid::MustParse("40000000-0000-4000-8000-000000000001");
  // Both kinds of snapshot are built from this record. The description and the lock are left
  // unset, and the expected brief shows them as an empty string and false.
  model::Snapshot snap;
  snap.basic.id = model::Uuid::MustParse("50000000-0000-4000-8000-000000000001");
  snap.basic.created_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  snap.name = "daily";
  // The creation time is written with the same formatter as in the code under test, so its text
  // format is not what is checked here.
  const json brief = {{"id", snap.basic.id.String()},
                      {"name", "daily"},
                      {"description", ""},
                      {"locked", false},
                      {"createdAt", model::JSONTime(snap.basic.created_at)}};
  model::PersonalDriveSnapshot mine{snap, ann, "ann"};
  model::SharedDriveSnapshot theirs{snap, docs, "docs"};
  // The shared view is the personal one plus a reference to its drive. The personal brief names no
  // owner, even though the snapshot holds one.
  json shared_brief = brief;
  shared_brief["sharedDrive"] = {{"id", kDocs}, {"name", "docs"}};
  const json docs_ref = {{"id", kDocs}, {"name", "docs"}};
  // The text `rollback failed` turns up in no expected body: the error only selects the event
  // name.
  const std::exception_ptr failed = std::make_exception_ptr(std::runtime_error("rollback failed"));

  // `want` lists the events in the order they must come; an empty list means that the notification
  // yields none.
  struct Case {
    std::string what;
    NotificationPtr n;
    std::vector<Want> want;
  };
  std::vector<Case> cases;
  // An administrator triggers and Ann owns, so the row fails if the triggering user were made the
  // recipient.
  cases.push_back({"personal snapshot by an administrator: the owner hears, with who took it",
                   manager_->NewPDSnapshotCreateNotification(admin, mine, ""),
                   {{"MY_DRIVE_SNAPSHOT_CREATED", false, {kAnn}, {{"snapshot", brief}, {"triggeredBy", kAdmin}}}}});
  // The empty braces make a nil id, which has to read `schedule` in the body.
  cases.push_back({"scheduled personal snapshot failing",
                   manager_->NewPDSnapshotCreateNotification({}, mine, "E_SNAPSHOT_LIMIT"),
                   {{"MY_DRIVE_SNAPSHOT_CREATE_FAILED",
                     false,
                     {kAnn},
                     {{"errorCode", "E_SNAPSHOT_LIMIT"}, {"triggeredBy", "schedule"}}}}});
  cases.push_back({"shared snapshot by a member: the administrators",
                   manager_->NewSDSnapshotCreateNotification(cy, theirs, ""),
                   {{"SHARED_DRIVE_SNAPSHOT_CREATED",
                     false,
                     {kAdmin},
                     {{"snapshot", shared_brief}, {"triggeredBy", kCy}}}}});
  // Forms a pair with the next row. The error is the same, but a user's request is answered to
  // that user alone, while a scheduled run has nobody to answer and goes to the administrators.
  cases.push_back({"shared snapshot failing for a member: that member alone",
                   manager_->NewSDSnapshotCreateNotification(cy, theirs, "E_X"),
                   {{"SHARED_DRIVE_SNAPSHOT_CREATE_FAILED",
                     false,
                     {kCy},
                     {{"sharedDrive", docs_ref}, {"errorCode", "E_X"}, {"triggeredBy", kCy}}}}});
  cases.push_back({"scheduled shared snapshot failing: the administrators",
                   manager_->NewSDSnapshotCreateNotification({}, theirs, "E_X"),
                   {{"SHARED_DRIVE_SNAPSHOT_CREATE_FAILED",
                     false,
                     {kAdmin},
                     {{"sharedDrive", docs_ref}, {"errorCode", "E_X"}, {"triggeredBy", "schedule"}}}}});
  cases.push_back({"personal restore", manager_->NewPDSnapshotRestoreNotification(ann, pd, snap, nullptr),
                   {{"DRIVE_SNAPSHOT_RESTORE_SUCCEEDED",
                     false,
                     {kAnn},
                     {{"driveID", pd.String()}, {"snapshotID", snap.basic.id.String()}}}}});
  // The administrator comes first because the member list is appended to the administrators' list.
  cases.push_back({"shared restore failing: administrators, then members",
                   manager_->NewSDSnapshotRestoreNotification(docs, snap, failed),
                   {{"DRIVE_SNAPSHOT_RESTORE_FAILED",
                     false,
                     {kAdmin, kAnn},
                     {{"driveID", kDocs}, {"snapshotID", snap.basic.id.String()}}}}});
  // 75.5 is not what 4 and 1 would yield, as three of four is 75, so the row shows that the
  // progress is sent as given. The value is exact in binary and can be compared directly.
  cases.push_back({"personal clean-up progress",
                   manager_->NewPDSnapshotDeleteRestoreProgressNotification(ann, pd, 4, 1, 75.5),
                   {{"DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS",
                     false,
                     {kAnn},
                     {{"driveID", pd.String()}, {"totalDelCnt", 4}, {"deletingCnt", 1}, {"progress", 75.5}}}}});
  // The integer 0 becomes a double on the way in, hence the expected 0.0.
  cases.push_back({"shared clean-up progress", manager_->NewSDSnapshotDeleteRestoreProgressNotification(docs, 2, 2, 0),
                   {{"DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS",
                     false,
                     {kAdmin, kAnn},
                     {{"driveID", kDocs}, {"totalDelCnt", 2}, {"deletingCnt", 2}, {"progress", 0.0}}}}});
  cases.push_back({"3 deleted, none failed", manager_->NewPDSnapshotsDeletionNotification(ann, pd, 3, 0),
                   {{"DRIVE_SNAPSHOTS_DELETED", false, {kAnn}, {{"driveID", pd.String()}, {"count", 3}}}}});
  // With both counts at zero neither event is added, so the expected list is empty and not an
  // event with count 0.
  cases.push_back({"nothing deleted, nothing failed", manager_->NewPDSnapshotsDeletionNotification(ann, pd, 0, 0), {}});
  // One call gives two events, successes before failures, with the same recipients in both. Ann, a
  // member of the drive, is in neither.
  cases.push_back({"shared deletions: administrators only, both counts",
                   manager_->NewSDSnapshotsDeletionNotification(docs, 1, 2),
                   {{"DRIVE_SNAPSHOTS_DELETED", false, {kAdmin}, {{"driveID", kDocs}, {"count", 1}}},
                    {"DRIVE_SNAPSHOTS_DELETION_FAILED", false, {kAdmin}, {{"driveID", kDocs}, {"count", 2}}}}});
  // No recipients are listed because the flag addresses every client; the null body stands for the
  // empty text that the constructor passes.
  cases.push_back({"restore trigger off: every client", manager_->NewSnapshotRestoreTriggerNotification(true),
                   {{"DRIVE_SNAPSHOT_RESTORE_TRIGGER_DISABLED", true, {}, nullptr}}});
  cases.push_back({"restore trigger on", manager_->NewSnapshotRestoreTriggerNotification(false),
                   {{"DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED", true, {}, nullptr}}});
  // Events are requested only here, after all rows are built, so a change to the fixture between
  // the rows would affect the earlier ones too.
  for (auto& c : cases) Expect(c.n->Events(), c.want, c.what);
}

TEST_F(SnapshotNotificationTest, DeletionStatusGoesByItsPartAndStampsThePresentTime) {
  // Taken ahead of every call, so it is a lower bound for each time stamp checked below.
  const auto before = std::chrono::system_clock::now();
  model::SnapshotDeletionNotif personal;
  personal.personal_drive = model::PDSnapshotDeletion{1, 3, {model::Uuid::MustParse(kAdmin), "A", "D"}};
  model::SnapshotDeletionNotif shared;
  shared.shared_drive = model::SDSnapshotDeletion{2, 2, {model::Uuid::MustParse(kDocs), "docs"}};
  model::SnapshotDeletionNotif system;
  system.system = 5;
  // No part is set. The status is still sent, with only the time in its body and nobody to receive
  // it.
  model::SnapshotDeletionNotif none;
  // `keys` lists the complete set of top-level body keys, so a part that was not set but appeared
  // anyway would fail.
  struct Case {
    model::SnapshotDeletionNotif notif;
    std::vector<std::string> to;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      // The drive's user is an administrator: listed once.
      {personal, {kAdmin}, {"personalDrive", "timestamp"}},
      {shared, {kAdmin, kAnn}, {"sharedDrive", "timestamp"}},
      {system, {kAdmin}, {"system", "timestamp"}},
      {none, {}, {"timestamp"}},
  };
  for (const auto& c : cases) {
    auto events = manager_->NewSnapshotDeletionNotification(c.notif)->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "SNAPSHOT_DELETION_STATUS");
    EXPECT_EQ(events[0].to, c.to);
    const json body = json::parse(events[0].body);
    std::vector<std::string> keys;
    // nlohmann's default object iterates in key order, which is why the expected lists are
    // alphabetical, such as `sharedDrive` before `timestamp`.
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    // Compares text against a shortened form of the earlier time. A prefix never sorts after the
    // string it was cut from, so a stamp from the same instant passes.
    EXPECT_GE(body["timestamp"].get<std::string>(), model::JSONTime(before).substr(0, 19));
  }
  // Runs the personal case again to look at the part itself, since the loop only compared its key.
  auto pd = json::parse(manager_->NewSnapshotDeletionNotification(personal)->Events()[0].body)["personalDrive"];
  EXPECT_EQ(pd, json({{"count", 1}, {"total", 3}, {"user", {{"id", kAdmin}, {"firstName", "A"}, {"lastName", "D"}}}}));
}

TEST_F(SnapshotNotificationTest, UnreadableAudiencesReachNobody) {
  model::SnapshotDeletionNotif system;
  system.system = 1;
  // Without this table the administrators cannot be read, which is the first step for each of the
  // three notifications below.
  db().Exec("DROP TABLE groups_users CASCADE");
  EXPECT_TRUE(manager_->NewSnapshotDeletionNotification(system)->Events().empty());
  // One success would normally produce an event, so the empty result comes from the failed read
  // and not from the counts.
  EXPECT_TRUE(manager_->NewSDSnapshotsDeletionNotification(model::Uuid::MustParse(kDocs), 1, 0)->Events().empty());
  EXPECT_TRUE(log_.Contains("failed to get drive admin IDs: "));
  // The shared snapshot-created event still goes out, to nobody.
  model::SharedDriveSnapshot s{{}, model::Uuid::MustParse(kDocs), "docs"};
  // Success of a shared snapshot is the case that accepts an empty audience: one event is
  // expected, and its recipient list has to be empty.
  auto created = manager_->NewSDSnapshotCreateNotification({}, s, "")->Events();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].to.empty());
  EXPECT_TRUE(log_.Contains("failed to get drive manager: "));
}

}  // namespace
}  // namespace sundrel::notification
