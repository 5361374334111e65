/*
 * Builds backup, archive and restore notices through the fixture's manager_ and checks the event
 * names, recipients and JSON bodies they turn into. The first test runs the constructors as one
 * table; the second takes restoration statuses through the choice of event and then through the
 * status callback. The last two cover an administrator lookup that fails and the notifier used for
 * backup runs. The tests share the fixture's database, log capture and server, and where delivery
 * is checked the clients connect before anything is pushed.
 */
#include "internal/notification/backup.h"

#include "internal/model/schedule/remote_backup.h"
#include "internal/model/system/client_notification.h"
#include "internal/notification/families_testing.h"
#include "internal/remotebackup/run_events.h"
#include "vask/ctx/context.h"

namespace sundrel::notification {
namespace {

using nlohmann::json;
using namespace testing;

// Adds nothing to FamiliesTest; TEST_F takes the suite's name from the fixture class, so this
// gives the backup tests a suite of their own.
class BackupNotificationTest : public FamiliesTest {};

// Only the first test stores a row under this id. The others use it just as a value that must come
// back as taskID.
constexpr const char* kTask = "70000000-0000-4000-8000-000000000001";

TEST_F(BackupNotificationTest, EveryConstructorsNameRecipientsAndBody) {
  // The failed-run case reads its remote type from this row. Without it the body would say
  // "unknown", as the case with an unstored id shows.
  db().Exec("INSERT INTO remote_backup_tasks (id, name, user_id, remote_type, source_dirs) VALUES "
            "($1, 'nightly', $2, 'rsync', '{}')",
            {kTask, kAdmin});
  model::RemoteBackupTaskRun run;
  // Two codes, so that the expected bodies prove only the first one is sent as errorCode.
  run.run.error_codes = {"E_FIRST", "E_SECOND"};
  // The job started but did not succeed. Its last field is empty, and the expected report has no
  // key for it.
  run.report.jobs["docs"] = {true, false, {"E_FIRST"}, ""};
  // In a braced json value, a list made up of pairs that start with a string becomes an object,
  // while {"E_FIRST"} becomes an array of one. So errorCodes is ["E_FIRST"], not a plain string.
  const json report = {{"jobs", {{"docs", {{"started", true}, {"success", false}, {"errorCodes", {"E_FIRST"}}}}}}};
  // Left at its defaults, to show which keys vanish when a run has neither codes nor a report.
  model::RemoteBackupTaskRun bare;
  const auto ann = model::Uuid::MustParse(kAnn);
  const auto account = model::Uuid::MustParse("80000000-0000-4000-8000-000000000001");
  // The last two numbers are the restored and the total count, here 3 of 9. They differ so that a
  // swap would show in the body.
  Manager::M365RestoreOneDrive whole{"r1", "t1", "user", "ann@example.com", std::nullopt, 3, 9};
  Manager::M365RestoreOneDrive one{"r2", "t1", "file", "ann@example.com", "a.docx", 1, 1};
  // A missing file name leaves the fileName key out altogether; it is not sent as null.
  const json whole_body = {{"id", "r1"},       {"taskId", "t1"},     {"type", "user"},
                           {"userName", "ann@example.com"}, {"restoredCount", 3}, {"totalCount", 9}};
  json one_body = {{"id", "r2"}, {"taskId", "t1"},        {"type", "file"},     {"userName", "ann@example.com"},
                   {"fileName", "a.docx"}, {"restoredCount", 1}, {"totalCount", 1}};
  model::M365RestoreNCSNotif ncs{"r3", "t1", "v7", kAnn, "ann", {"E_X"}};

  struct Case {
    std::string what;
    NotificationPtr n;
    std::vector<Want> want;
  };
  std::vector<Case> cases;
  // A Want holds the event name, a flag that is false in all these cases, the recipients and the
  // expected body.
  cases.push_back({"run started: the administrators", manager_->NewRemoteBackupTaskRunStartedNotification(kTask, "nightly"),
                   {{"REMOTE_BACKUP_TASK_RUN_STARTED", false, {kAdmin}, {{"taskID", kTask}, {"taskName", "nightly"}}}}});
  // The eta goes out in seconds with its fraction kept: 2500 ms becomes 2.5, where a cast to whole
  // seconds would give 2.
  cases.push_back({"run progress",
                   manager_->NewRemoteBackupTaskRunProgressNotification(kTask, "nightly", std::chrono::milliseconds(2500),
                                                                         10.5, 40),
                   {{"REMOTE_BACKUP_TASK_RUN_PROGRESS",
                     false,
                     {kAdmin},
                     {{"taskID", kTask}, {"taskName", "nightly"}, {"eta", 2.5}, {"speed", 10.5}, {"progress", 40.0}}}}});
  // An empty task name drops the taskName key, so the body is left with the task id alone.
  cases.push_back({"run succeeded", manager_->NewRemoteBackupTaskRunSucceededNotification(kTask, ""),
                   {{"REMOTE_BACKUP_TASK_RUN_SUCCEEDED", false, {kAdmin}, {{"taskID", kTask}}}}});
  // The caller passes no remote type; "rsync" can only come from the row inserted above, looked up
  // by the task id.
  cases.push_back({"run failed: the first code and the task's remote type",
                   manager_->NewRemoteBackupTaskRunFailedNotification(kTask, "nightly", run),
                   {{"REMOTE_BACKUP_TASK_RUN_FAILED",
                     false,
                     {kAdmin},
                     {{"taskID", kTask},
                      {"taskName", "nightly"},
                      {"remoteType", "rsync"},
                      {"errorCode", "E_FIRST"},
                      {"report", report}}}}});
  // A task id without a row still yields a notice, with "unknown" as its remote type. With no
  // codes and no jobs, errorCode and report are left out.
  cases.push_back({"run failed without codes or report, of an unknown task",
                   manager_->NewRemoteBackupTaskRunFailedNotification("90000000-0000-4000-8000-000000000009", "x", bare),
                   {{"REMOTE_BACKUP_TASK_RUN_FAILED",
                     false,
                     {kAdmin},
                     {{"taskID", "90000000-0000-4000-8000-000000000009"}, {"taskName", "x"}, {"remoteType", "unknown"}}}}});
  // Takes the same run as the failed case, yet remoteType is present and empty although the row
  // says "rsync". Clients thus get the key in both events, but a value only on failure.
  cases.push_back({"run partially successful: no remote type",
                   manager_->NewRemoteBackupTaskRunPartiallySuccessfulNotification(kTask, "nightly", run),
                   {{"REMOTE_BACKUP_TASK_RUN_PARTIALLY_SUCCESSFUL",
                     false,
                     {kAdmin},
                     {{"taskID", kTask},
                      {"taskName", "nightly"},
                      {"remoteType", ""},
                      {"errorCode", "E_FIRST"},
                      {"report", report}}}}});
  // The two empty strings drop remoteID and oauth2Account from the body. The notice goes to the
  // user who asked for the authorisation, not to the administrators.
  cases.push_back({"device authorised: the user",
                   manager_->NewRemoteBackupDeviceAuthSucceededNotification(ann, "gdrive", "da1", "", "", account),
                   {{"REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED",
                     false,
                     {kAnn},
                     {{"remoteType", "gdrive"}, {"deviceAuthID", "da1"}, {"accountID", account.String()}}}}});
  // A nil account does not behave like an empty string: accountID stays in the body as the
  // all-zero UUID.
  cases.push_back({"device authorised, nil account",
                   manager_->NewRemoteBackupDeviceAuthSucceededNotification(ann, "gdrive", "da1", "r", "a@b", {}),
                   {{"REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED",
                     false,
                     {kAnn},
                     {{"remoteType", "gdrive"},
                      {"deviceAuthID", "da1"},
                      {"remoteID", "r"},
                      {"oauth2Account", "a@b"},
                      {"accountID", "00000000-0000-0000-0000-000000000000"}}}}});
  cases.push_back({"device authorisation failed",
                   manager_->NewRemoteBackupDeviceAuthFailedNotification(ann, "gdrive", "da1", "E_DENIED"),
                   {{"REMOTE_BACKUP_DEVICE_AUTH_FAILED",
                     false,
                     {kAnn},
                     {{"remoteType", "gdrive"}, {"deviceAuthID", "da1"}, {"errorCode", "E_DENIED"}}}}});
  // One notice can carry two events: here the third flag adds the skipped event beside the
  // succeeded one. The rename events have no content, so their expected body is JSON null.
  cases.push_back({"rename skipped for a task, done otherwise",
                   manager_->NewRemoteBackupDstDirRenameNotification(false, false, true),
                   {{"REMOTE_BACKUP_DST_DIR_RENAME_SKIPPED", false, {kAdmin}, nullptr},
                    {"REMOTE_BACKUP_DST_DIR_RENAME_SUCCEEDED", false, {kAdmin}, nullptr}}});
  // With the first flag set, the second chooses the event: true gives the conflict here, and false
  // gives the plain failure in the next case.
  cases.push_back({"rename conflict", manager_->NewRemoteBackupDstDirRenameNotification(true, true, false),
                   {{"REMOTE_BACKUP_DST_DIR_CONFLICT_DETECTED", false, {kAdmin}, nullptr}}});
  cases.push_back({"rename failed", manager_->NewRemoteBackupDstDirRenameNotification(true, false, false),
                   {{"REMOTE_BACKUP_DST_DIR_RENAME_FAILED", false, {kAdmin}, nullptr}}});
  // The last argument decides the outcome: an empty code means created and adds no errorCode key,
  // while "E_X" in the next case turns the same call into a failure.
  cases.push_back({"archive created", manager_->NewArchiveCreateCompletedNotification(kAnn, "ar1", "ar1/a.zip", ""),
                   {{"ARCHIVE_CREATED", false, {kAnn}, {{"id", "ar1"}, {"location", "ar1/a.zip"}}}}});
  cases.push_back({"archive failed", manager_->NewArchiveCreateCompletedNotification(kAnn, "ar1", "ar1/a.zip", "E_X"),
                   {{"ARCHIVE_CREATE_FAILED", false, {kAnn}, {{"id", "ar1"}, {"location", "ar1/a.zip"}, {"errorCode", "E_X"}}}}});
  cases.push_back({"archive progress",
                   manager_->NewArchiveCreateProgressNotification(kAnn, "ar1", std::chrono::seconds(3), 2048, 40),
                   {{"ARCHIVE_CREATE_PROGRESS",
                     false,
                     {kAnn},
                     {{"id", "ar1"}, {"eta", 3.0}, {"speed", 2048.0}, {"progress", 40.0}}}}});
  cases.push_back({"m365 archive created", manager_->NewM365ArchiveCompletedNotification(kAnn, "ma1", ""),
                   {{"M365_ARCHIVE_CREATED", false, {kAnn}, {{"id", "ma1"}}}}});
  // This family sends its failure as text under "error", where the plain archive above sends a
  // code under "errorCode".
  cases.push_back({"m365 archive failed", manager_->NewM365ArchiveCompletedNotification(kAnn, "ma1", "disk full"),
                   {{"M365_ARCHIVE_CREATE_FAILED", false, {kAnn}, {{"id", "ma1"}, {"error", "disk full"}}}}});
  cases.push_back({"m365 archive progress", manager_->NewM365ArchiveProgressNotification(kAnn, "ma1", 12),
                   {{"M365_ARCHIVE_CREATE_PROGRESS", false, {kAnn}, {{"id", "ma1"}, {"progress", 12.0}}}}});
  // Restores are reported to the administrators, although the body names ann as the user whose
  // data is restored.
  cases.push_back({"onedrive idle: no file name", manager_->NewM365RestoreOneDriveIdleNotification(whole),
                   {{"M365_RESTORE_ONEDRIVE_IDLE", false, {kAdmin}, whole_body}}});
  cases.push_back({"onedrive in progress", manager_->NewM365RestoreOneDriveInProgressNotification(one),
                   {{"M365_RESTORE_ONEDRIVE_IN_PROGRESS", false, {kAdmin}, one_body}}});
  cases.push_back({"onedrive successful", manager_->NewM365RestoreOneDriveSuccessfulNotification(one),
                   {{"M365_RESTORE_ONEDRIVE_SUCCESSFUL", false, {kAdmin}, one_body}}});
  cases.push_back({"onedrive partial", manager_->NewM365RestoreOneDrivePartiallySuccessfulNotification(one),
                   {{"M365_RESTORE_ONEDRIVE_PARTIALLY_SUCCESSFUL", false, {kAdmin}, one_body}}});
  cases.push_back({"onedrive failed", manager_->NewM365RestoreOneDriveFailedNotification(one),
                   {{"M365_RESTORE_ONEDRIVE_FAILED", false, {kAdmin}, one_body}}});
  cases.push_back({"onedrive cancelled", manager_->NewM365RestoreOneDriveCancelledNotification(one),
                   {{"M365_RESTORE_ONEDRIVE_CANCELLED", false, {kAdmin}, one_body}}});
  // The caller supplies the event name here, and it comes out unchanged. The userId in the body
  // does not make that user a recipient.
  cases.push_back({"cloud restore", manager_->NewM365RestoreNCSNotification("M365_RESTORE_NCS_IDLE", ncs),
                   {{"M365_RESTORE_NCS_IDLE",
                     false,
                     {kAdmin},
                     {{"id", "r3"}, {"taskId", "t1"}, {"version", "v7"}, {"userId", kAnn}, {"userName", "ann"},
                      {"reason", {"E_X"}}}}}});
  // Events() is called only now, once the whole table has been built, so the task row has to stay
  // in place until this loop.
  for (auto& c : cases) Expect(c.n->Events(), c.want, c.what);
}

TEST_F(BackupNotificationTest, TheRestorationStatusChoosesTheEventAndUnknownOnesReadAsFailed) {
  model::RestorationScope scope{"user", "ann@example.com", std::nullopt};
  // Plain integers, so that values outside the named statuses can be tried as well. 0 and 7 must
  // give the same event as 4, which is the failed status itself.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "M365_RESTORE_ONEDRIVE_IDLE"},       {2, "M365_RESTORE_ONEDRIVE_IN_PROGRESS"},
      {3, "M365_RESTORE_ONEDRIVE_SUCCESSFUL"}, {4, "M365_RESTORE_ONEDRIVE_FAILED"},
      {5, "M365_RESTORE_ONEDRIVE_CANCELLED"},  {6, "M365_RESTORE_ONEDRIVE_PARTIALLY_SUCCESSFUL"},
      {0, "M365_RESTORE_ONEDRIVE_FAILED"},     {7, "M365_RESTORE_ONEDRIVE_FAILED"},
  };
  for (const auto& [status, name] : cases) {
    // The counts are total first, then restored: {9, 4} must come out as totalCount 9 and
    // restoredCount 4, the reverse of the field order in M365RestoreOneDrive.
    model::Restoration r{"r" + std::to_string(status), "t1", static_cast<model::RestorationStatus>(status), {9, 4}};
    auto events = manager_->NewM365RestoreOneDriveNotification({&r, &scope})->Events();
    // An assertion that stops the test, since the lines below index events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, name) << status;
    EXPECT_EQ(json::parse(events[0].body)["restoredCount"], 4);
    EXPECT_EQ(json::parse(events[0].body)["totalCount"], 9);
  }
  // Falling back to the failed event must leave a trace in the log that names both the value and
  // the restoration.
  EXPECT_TRUE(log_.Contains("unknown restoration status 7 for restoration r7"));
  EXPECT_EQ(model::RestorationStatusText(model::RestorationStatus::kPartiallySuccessful), "partially-successful");
  EXPECT_EQ(model::RestorationStatusText(static_cast<model::RestorationStatus>(9)), "unknown");

  // The callback reaches the administrators' clients only.
  const auto admin = server_.Connect(kAdmin);
  // Ann is connected too, so that a notice sent to everyone would be noticed. Both connections
  // have to exist before the callback runs.
  const auto other = server_.Connect(kAnn);
  auto callback = OnRestorationStatusChanged(*manager_);
  model::Restoration done{"r9", "t1", model::RestorationStatus::kSucceeded, {2, 2}};
  callback(vask::ctx::Background(), done, scope);
  auto got = server_.Received(admin);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "M365_RESTORE_ONEDRIVE_SUCCESSFUL");
  EXPECT_EQ(got[0].second["id"], "r9");
  EXPECT_TRUE(server_.Received(other).empty());
}

TEST_F(BackupNotificationTest, UnreadableAdministratorsReachNobody) {
  // The administrators are read from this table, so dropping it makes the lookup throw.
  db().Exec("DROP TABLE groups_users CASCADE");
  // The run notice survives a failed lookup as one event with an empty recipient list, and the
  // error is only logged.
  auto started = manager_->NewRemoteBackupTaskRunStartedNotification(kTask, "n")->Events();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].to.empty());
  EXPECT_TRUE(log_.Contains("failed to get admin user ids: "));
  auto restore = manager_->NewM365RestoreOneDriveIdleNotification({})->Events();
  ASSERT_EQ(restore.size(), 1u);
  EXPECT_TRUE(restore[0].to.empty());
  // Differs from the run notices' message just in "IDs" against "ids", so each check matches its
  // own family's log line.
  EXPECT_TRUE(log_.Contains("failed to get admin user IDs: "));
  // A rename notice reacts differently to the same failure: it yields no event at all, rather than
  // one without recipients.
  EXPECT_TRUE(manager_->NewRemoteBackupDstDirRenameNotification(false, false, false)->Events().empty());
}

TEST_F(BackupNotificationTest, ARunsNoticesReachTheAdministratorsClientsOnly) {
  const auto admin = server_.Connect(kAdmin);
  const auto other = server_.Connect(kAnn);
  // The notifier gets a plain pointer, so manager_ has to outlive it.
  auto runs = NewRemoteBackupRunNotifier(manager_.get());
  model::RemoteBackupTaskRun run;
  run.run.error_codes = {"E_X"};
  runs->Started(kTask, "nightly");
  runs->Progress(kTask, "nightly", std::chrono::seconds(1), 2, 50);
  runs->Succeeded(kTask, "nightly");
  runs->PartiallySuccessful(kTask, "nightly", run);
  runs->Failed(kTask, "nightly", run);
  std::vector<std::string> names;
  for (const auto& [name, body] : server_.Received(admin)) {
    names.push_back(name);
    EXPECT_EQ(body["taskID"], kTask) << name;
  }
  // Compares the whole list, so the clients must see the events in the order of the calls, with
  // none missing or doubled.
  EXPECT_EQ(names, (std::vector<std::string>{"REMOTE_BACKUP_TASK_RUN_STARTED", "REMOTE_BACKUP_TASK_RUN_PROGRESS",
                                             "REMOTE_BACKUP_TASK_RUN_SUCCEEDED",
                                             "REMOTE_BACKUP_TASK_RUN_PARTIALLY_SUCCESSFUL",
                                             "REMOTE_BACKUP_TASK_RUN_FAILED"}));
  EXPECT_TRUE(server_.Received(other).empty());
  // A notifier without a manager has to accept calls and do nothing. The count below stays at the
  // five events from above, where a sixth would mean that this call had reached the clients.
  NewRemoteBackupRunNotifier(nullptr)->Started(kTask, "nightly");
  EXPECT_EQ(server_.Received(admin).size(), 5u);
}

}  // namespace
}  // namespace sundrel::notification
