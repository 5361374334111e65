/*
 * Runs the cloud storage backup notifiers against the fixture's test server and compares what two
 * connected clients, the administrator and ann, receive. A table pairs a notifier call with the
 * one client that should hear it, the event name and the exact JSON body. The loop makes the call
 * and then drains both clients, so one row's events don't leak into the next row's check. A second
 * test covers notifiers built on a null manager, and an administrator lookup that fails because
 * its table is gone.
 */
#include "internal/notification/ncsbackup.h"

#include "internal/notification/families_testing.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/ncs/ncs.h"

namespace sundrel::notification {
namespace {

using nlohmann::json;
using namespace testing;

// Adds a read cursor per connection to the base fixture, so a test can look at the events of its
// latest step alone although the server hands back the connection's list from the start.
class NCSBackupNotifierTest : public FamiliesTest {
 protected:
  // What the administrator's and ann's clients received since the last call.
  std::vector<std::pair<std::string, json>> Take(const std::string& key) {
    auto all = server_.Received(key);
    // The first `seen_[key]` entries were handed out earlier. A key not asked for before is
    // inserted as 0, so its whole list is fresh; with 3 events of which 2 are seen, just the third
    // is copied.
    std::vector<std::pair<std::string, json>> fresh(all.begin() + static_cast<long>(seen_[key]), all.end());
    // Moves the cursor past what was just read; without it the next row would see this event again
    // and fail its count of one.
    seen_[key] = all.size();
    return fresh;
  }
  // Number of events already handed out by Take, per connection key.
  std::map<std::string, std::size_t> seen_;
};

// Archive calls name their user and are expected at ann alone; delete and restore calls take no
// user and are expected at the administrator alone.
TEST_F(NCSBackupNotifierTest, EachCallPushesItsEventToItsRecipients) {
  const auto admin = server_.Connect(kAdmin);
  const auto ann = server_.Connect(kAnn);
  // Three different ids, so a body that mixed up id, taskId and driveId would fail the comparison.
  const auto id = model::Uuid::MustParse("a0000000-0000-4000-8000-000000000001");
  const auto task = model::Uuid::MustParse("a0000000-0000-4000-8000-000000000002");
  const auto drive = model::Uuid::MustParse("a0000000-0000-4000-8000-000000000003");
  auto archives = NewNCSBackupArchiveNotifier(manager_.get());
  auto deletes = NewNCSBackupDeleteNotifier(manager_.get());
  auto restores = NewNCSBackupRestoreNotifier(manager_.get());
  // Both errors are passed by address in the rows, so they are locals that outlive the loop. The
  // first carries its own code, the second is a plain runtime_error that has to come out as
  // E_UNKNOWN.
  const auto quota = ncs::ErrQuotaExceeded();
  const std::runtime_error odd("something odd");

  // `call` is deferred: building the table pushes nothing, the loop does. The lambdas capture by
  // reference, which holds because the table lives in the same scope as what they use.
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string key;  // the connection that hears it; the other hears nothing
    std::string name;
    json body;
  };
  const std::string i = id.String(), t = task.String(), d = drive.String();
  // Bodies are compared whole, so a key left out of a row asserts its absence. An empty drive
  // type, reason list or error list path drops its key, and so does a null error. Progress 0 is
  // still sent, and a restore without a drive sends driveId as an empty string. The item rows pass
  // "shared" and still expect no driveType.
  const std::vector<Case> cases = {
      {"archive created", [&] { archives->OnCreated(id, "a.zip", kAnn); }, ann, "REMOTE_BACKUP_NCS_ARCHIVE_CREATED",
       {{"id", i}, {"archiveName", "a.zip"}}},
      {"archive failed: the reason code, never the text",
       [&] { archives->OnFailed(id, "a.zip", kAnn, &quota); }, ann, "REMOTE_BACKUP_NCS_ARCHIVE_CREATE_FAILED",
       {{"id", i}, {"archiveName", "a.zip"}, {"errorCode", "E_NCS_QUOTA_EXCEEDED"}}},
      {"archive progress", [&] { archives->OnProgress(id, "a.zip", kAnn, 40); }, ann,
       "REMOTE_BACKUP_NCS_ARCHIVE_CREATE_PROGRESS", {{"id", i}, {"archiveName", "a.zip"}, {"progress", 40}}},
      {"delete idle", [&] { deletes->OnIdle(id, task, "nightly"); }, admin, "REMOTE_BACKUP_NCS_DELETE_IDLE",
       {{"id", i}, {"taskId", t}, {"taskName", "nightly"}}},
      {"delete in progress", [&] { deletes->OnInProgress(id, task, "nightly"); }, admin,
       "REMOTE_BACKUP_NCS_DELETE_IN_PROGRESS", {{"id", i}, {"taskId", t}, {"taskName", "nightly"}}},
      {"delete successful", [&] { deletes->OnSuccessful(id, task, "nightly"); }, admin,
       "REMOTE_BACKUP_NCS_DELETE_SUCCESSFUL", {{"id", i}, {"taskId", t}, {"taskName", "nightly"}}},
      {"delete failed, unknown cause", [&] { deletes->OnFailed(id, task, "nightly", &odd); }, admin,
       "REMOTE_BACKUP_NCS_DELETE_FAILED", {{"id", i}, {"taskId", t}, {"taskName", "nightly"}, {"errorCode", "E_UNKNOWN"}}},
      {"delete failed without an error", [&] { deletes->OnFailed(id, task, "nightly", nullptr); }, admin,
       "REMOTE_BACKUP_NCS_DELETE_FAILED", {{"id", i}, {"taskId", t}, {"taskName", "nightly"}}},
      {"restore idle of a whole task: no drive", [&] { restores->OnIdle(id, task, {}, "personal", "all", "3"); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_IDLE",
       {{"id", i}, {"taskId", t}, {"type", "drive"}, {"driveId", ""}, {"name", "all"}, {"version", "3"},
        {"driveType", "personal"}}},
      {"restore in progress at 0", [&] { restores->OnInProgress(id, task, drive, "shared", "docs", "3", 0); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_IN_PROGRESS",
       {{"id", i}, {"taskId", t}, {"type", "drive"}, {"driveId", d}, {"name", "docs"}, {"version", "3"},
        {"driveType", "shared"}, {"progress", 0}}},
      {"drive restored", [&] { restores->OnDriveSuccessful(id, task, drive, "", "docs", "3"); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_SUCCESSFUL",
       {{"id", i}, {"taskId", t}, {"type", "drive"}, {"driveId", d}, {"name", "docs"}, {"version", "3"}}},
      {"drive partly restored",
       [&] { restores->OnDrivePartiallySuccessful(id, task, drive, "shared", "docs", "3", {"E_X"}, "/e/1.log"); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_PARTIALLY_SUCCESSFUL",
       {{"id", i}, {"taskId", t}, {"type", "drive"}, {"driveId", d}, {"name", "docs"}, {"version", "3"},
        {"driveType", "shared"}, {"reason", {"E_X"}}, {"errorListPath", "/e/1.log"}}},
      {"drive restore failed, no reasons",
       [&] { restores->OnDriveFailed(id, task, drive, "shared", "docs", "3", {}, ""); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_FAILED",
       {{"id", i}, {"taskId", t}, {"type", "drive"}, {"driveId", d}, {"name", "docs"}, {"version", "3"},
        {"driveType", "shared"}}},
      {"drive restore cancelled", [&] { restores->OnDriveCancelled(id, task, drive, "shared", "docs", "3"); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_CANCELLED",
       {{"id", i}, {"taskId", t}, {"type", "drive"}, {"driveId", d}, {"name", "docs"}, {"version", "3"},
        {"driveType", "shared"}}},
      {"item in progress: no drive type, no progress",
       [&] { restores->OnItemInProgress(id, task, drive, "shared", "folder", "a", "3"); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_IN_PROGRESS",
       {{"id", i}, {"taskId", t}, {"type", "folder"}, {"driveId", d}, {"name", "a"}, {"version", "3"}}},
      {"item restored", [&] { restores->OnItemSuccessful(id, task, drive, "shared", "file", "a", "3"); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_SUCCESSFUL",
       {{"id", i}, {"taskId", t}, {"type", "file"}, {"driveId", d}, {"name", "a"}, {"version", "3"}}},
      {"item partly restored",
       [&] { restores->OnItemPartiallySuccessful(id, task, drive, "shared", "folder", "a", "3", {"E_Y"}, "/e"); },
       admin, "REMOTE_BACKUP_NCS_RESTORE_PARTIALLY_SUCCESSFUL",
       {{"id", i}, {"taskId", t}, {"type", "folder"}, {"driveId", d}, {"name", "a"}, {"version", "3"},
        {"reason", {"E_Y"}}, {"errorListPath", "/e"}}},
      {"item restore failed",
       [&] { restores->OnItemFailed(id, task, drive, "shared", "folder", "a", "3", {"E_Z"}, ""); }, admin,
       "REMOTE_BACKUP_NCS_RESTORE_FAILED",
       {{"id", i}, {"taskId", t}, {"type", "folder"}, {"driveId", d}, {"name", "a"}, {"version", "3"},
        {"reason", {"E_Z"}}}},
  };
  for (const auto& c : cases) {
    c.call();
    auto heard = Take(c.key);
    // The other client is drained on each row too, so a stray event is blamed on the row that
    // caused it.
    auto other = Take(c.key == admin ? ann : admin);
    // ASSERT because `heard[0]` below needs an element; a wrong count ends the test, and the
    // remaining rows don't run.
    ASSERT_EQ(heard.size(), 1u) << c.what;
    EXPECT_EQ(heard[0].first, c.name) << c.what;
    EXPECT_EQ(heard[0].second, c.body) << c.what;
    EXPECT_TRUE(other.empty()) << c.what;
  }
}

TEST_F(NCSBackupNotifierTest, WithoutAManagerCallsAreDroppedAndUnreadableAdministratorsReachNobody) {
  const auto admin = server_.Connect(kAdmin);
  // The factories still return a usable notifier for a null manager. The archive call is addressed
  // to the connected administrator, so an event that slipped through would show up in the check
  // below.
  NewNCSBackupDeleteNotifier(nullptr)->OnIdle({}, {}, "t");
  NewNCSBackupArchiveNotifier(nullptr)->OnCreated({}, "a", kAdmin);
  NewNCSBackupRestoreNotifier(nullptr)->OnIdle({}, {}, {}, "", "", "");
  EXPECT_TRUE(server_.Received(admin).empty());

  // Makes the administrator lookup throw. It breaks the schema for whatever follows in this test,
  // so it comes after the checks that need no failure.
  db().Exec("DROP TABLE groups_users CASCADE");
  // Reads the events straight from the notification instead of pushing them, since a client could
  // not show an event that has no recipients.
  auto events = manager_->NewNCSBackupRestoreNotification({}, "REMOTE_BACKUP_NCS_RESTORE_IDLE")->Events();
  ASSERT_EQ(events.size(), 1u);
  // The failed lookup keeps the event and empties its recipient list; the cause goes to the log,
  // where the text after the colon is left unchecked.
  EXPECT_TRUE(events[0].to.empty());
  EXPECT_TRUE(log_.Contains("ncsbackup restore notification: failed to get admin user ids: "));
}

}  // namespace
}  // namespace sundrel::notification
