// The backup loop and the tenant user sync end to end: real PostgreSQL, the
// real repository and SQLite files, the Graph stand-in over real sockets,
// credentials sealed in the application row as onboarding stores them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/m365backup/service/backup_manager.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "vask/errors/codes.h"

namespace sundrel::protect::m365backup::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::testing::kTenant;
using testing::BackupLoopTest;
using testing::Eventually;
using testing::kSecret;

// The plain case from trigger to stored result, with two users of different size so that counts
// mixed up between them would show. Each user is checked in the state row, the snapshot rows, the
// database file and the repository bucket, because a run has to leave all four behind.
TEST_F(BackupLoopTest, RunsEveryEnabledUserIntoTheRepository) {
  AddUser("u1", 3);
  AddUser("u2", 5);
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  // Both users must be done before anything is read, since their runs may end in either order.
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1") && Finished(t, "u2"); }));

  for (const auto& [user, files] : std::vector<std::pair<std::string, int>>{{"u1", 3}, {"u2", 5}}) {
    model::BackupState s = State(t, user);
    EXPECT_EQ(s.status, model::Status::kSucceeded) << user << " " << s.last_error;
    EXPECT_EQ(s.latest_version, 1u);
    EXPECT_GE(s.item_count, files) << user;  // files, their folder and the root
    EXPECT_EQ(s.error_count, 0);
    EXPECT_EQ(s.error_file_path, "");
    // The expected sizes follow from 1000 bytes a file: 3000 for u1 and 5000 for u2.
    EXPECT_EQ(s.total_size, files * 1000) << user;
    EXPECT_TRUE(s.last_backup_time.has_value());
    EXPECT_EQ(Snapshots(t, user), 1);
    EXPECT_TRUE(std::filesystem::exists(TaskDir(t) + "/users/" + user + "-drive.db"));
    EXPECT_TRUE(task->Repo()->BucketExists(vask::ctx::Background(), "/users/" + user + "/drive"));
  }
  // Every Graph call of the run carried the task's tenant only.
  for (const auto& r : standin.Requests()) {
    // Requests without an authorization are passed over, as they carry no tenant to compare.
    if (r.origin == "graph" && r.authorization) EXPECT_EQ(r.tid, kTenant) << r.path;
  }

  // The next run is a new version that reads only the changes.
  task->TriggerBackup();
  // The version is part of the condition because the state is still finished from the first run;
  // Finished alone could hold before the second run is even claimed.
  ASSERT_TRUE(Eventually([&] { return State(t, "u1").latest_version == 2 && Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kSucceeded);
  EXPECT_EQ(Snapshots(t, "u1"), 2);
}

// Five users share a task that may run two at a time. The test watches the number of active runs
// while extra triggers arrive, then checks that each user ran exactly once.
TEST_F(BackupLoopTest, NeverRunsMoreThanTheConcurrencyAtOnce) {
  for (int i = 0; i < 5; ++i) {
    AddUser("c" + std::to_string(i), 1);
    // The delay of 300 ms on each delta call keeps runs open long enough to overlap and for the
    // polling below to see them.
    Fault(DeltaPath("c" + std::to_string(i)), "delay", 1, 200, 300);
  }
  model::M365BackupTask t = Ready(2);
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  std::size_t peak = 0;
  auto all_done = [&] {
    for (int i = 0; i < 5; ++i) {
      if (!Finished(t, "c" + std::to_string(i))) return false;
    }
    return true;
  };
  // A scheduled trigger and a manual one while runs go on start nothing twice.
  task->TriggerBackup(model::kPrioritySchedule);
  // The versions checked at the end show whether these extra triggers caused a second run: any
  // state run twice would stand at 2.
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] {
    // The peak is sampled inside the polled condition, before the check for completion, so each
    // poll contributes a reading.
    peak = std::max(peak, task->BackupManager()->ActiveBackups());
    return all_done();
  }));
  // Equality tests both directions: more than two breaks the limit, and fewer means the runs never
  // overlapped, so the limit was not put to the test.
  EXPECT_EQ(peak, 2u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(State(t, "c" + std::to_string(i)).status, model::Status::kSucceeded);
    EXPECT_EQ(State(t, "c" + std::to_string(i)).latest_version, 1u) << "no second run of a running state";
  }
}

// A cancelled run must end at once, leave no snapshot and not be reported as a failure, while the
// number it had claimed stays used up.
TEST_F(BackupLoopTest, CancellingARunningBackupEndsItCancelledWithoutAVersion) {
  AddUser("u1", 2);
  // Three seconds hold the run in its delta call, so the cancel below meets a run that is under
  // way and not one already finished.
  Fault(DeltaPath("u1"), "delay", 1, 200, 3000);
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return task->BackupManager()->ActiveBackups() == 1; }));
  const model::BackupID id{model::EntityType::kUser, "u1", model::M365Service::kDrive};
  svc->CancelBackup(t.id, id);
  // Read without polling: the cancelled status has to be stored by the time CancelBackup returns.
  model::BackupState s = State(t, "u1");
  EXPECT_EQ(s.status, model::Status::kCancelled);
  // The snapshot row may go slightly later than the status, hence a short wait here and none
  // above.
  EXPECT_TRUE(Eventually([&] { return Snapshots(t, "u1") == 0; }, 2s)) << "a cancelled version is offered nowhere";
  EXPECT_EQ(events->Count("M365UserBackupTaskFailedV1"), 0);
  // The next run takes a new version.
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kSucceeded);
  // Version 1 belonged to the cancelled run and is not handed out again, so the only snapshot left
  // is that of version 2.
  EXPECT_EQ(State(t, "u1").latest_version, 2u);
  EXPECT_EQ(Snapshots(t, "u1"), 1);
}

// Closing a task interrupts its run without ending it. The state stays in progress, and opening
// the task again carries the run on, in contrast to a cancel, which uses up the version.
TEST_F(BackupLoopTest, AClosedRunResumesTheSameVersionWhenTheTaskOpensAgain) {
  AddUser("u1", 2);
  Fault(DeltaPath("u1"), "delay", 1, 200, 1500);
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return task->BackupManager()->ActiveBackups() == 1; }));
  svc->CloseTask(t.id);
  // The test gives up its own reference as well, so it does not keep the closed task alive while a
  // new one is opened.
  task.reset();
  // Neither failed nor cancelled: this status is what the reopened task has to go on.
  EXPECT_EQ(State(t, "u1").status, model::Status::kInProgress);

  // No trigger follows; opening alone must bring the run back.
  svc->OpenTask(t.id);
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kSucceeded);
  EXPECT_EQ(State(t, "u1").latest_version, 1u);
  EXPECT_EQ(Snapshots(t, "u1"), 1);
}

// Imitates a crash: one run completes, the service stops, and the row is put back by hand to the
// state of an unfinished run. The new service must pick it up from Start alone, with no call to
// OpenTask or TriggerBackup.
TEST_F(BackupLoopTest, InterruptedRunsResumeAtStartUnasked) {
  AddUser("u1", 2);
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  // A run a crash left behind: claimed, never finalised.
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  svc->Stop();
  task.reset();
  // Done while the service is stopped, so no running loop can act on the row or overwrite it
  // before the restart.
  db().Exec("UPDATE m365_task_service_backup_states SET status = 2 WHERE task_id = $1::uuid", {t.id});
  Make();
  SealCredential(kSecret);
  svc->Start();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kSucceeded);
  EXPECT_EQ(State(t, "u1").latest_version, 1u) << "a resumed run continues its version";
  EXPECT_EQ(Snapshots(t, "u1"), 1) << "no new snapshot row";
}

TEST_F(BackupLoopTest, CancellingAStateQueuedForResumptionLeavesItCancelled) {
  AddUser("u1", 1);
  model::M365BackupTask t = Ready();
  svc->CloseTask(t.id);
  // Nothing claims while the pool is not ready.
  db().Exec("UPDATE m365_task_service_backup_states SET status = 6, trigger_priority = 100 WHERE task_id = $1::uuid",
            {t.id});
  // Goes straight to the store instead of through the service, which tests the stored transition
  // itself with no run there to be stopped.
  store::TaskDB(handle(), t.id).CancelBackup({model::EntityType::kUser, "u1", model::M365Service::kDrive});
  EXPECT_EQ(State(t, "u1").status, model::Status::kCancelled);
  // The update above set the priority to 100, so zero here proves that the cancel cleared the
  // request along with the status.
  EXPECT_EQ(State(t, "u1").trigger_priority, 0);
}

// Two users run in the same task and only one may fail: a missing licence concerns that user alone
// and must not stop the other or count against the tenant's application.
TEST_F(BackupLoopTest, FailuresEndFailedWithTheirCodeAndLeaveNoVersion) {
  AddUser("licensed", 1);
  AddUser("unlicensed", 0, /*licensed=*/false);
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "licensed") && Finished(t, "unlicensed"); }));
  model::BackupState s = State(t, "unlicensed");
  EXPECT_EQ(s.status, model::Status::kFailed);
  EXPECT_EQ(s.last_error, "unlicensed");
  EXPECT_TRUE(Eventually([&] { return Snapshots(t, "unlicensed") == 0; }, 2s));
  EXPECT_EQ(State(t, "licensed").status, model::Status::kSucceeded);
  ASSERT_TRUE(Eventually([&] { return events->Count("M365UserAccountUnlicensedV1") == 1; }));
  // A licence problem is no sign-in problem, so the application, which every user of the tenant
  // shares, stays unmarked.
  EXPECT_EQ(store->GetTenantApplication(kTenant).auth_error, "");
}

TEST_F(BackupLoopTest, ARevokedSecretEndsUnauthorizedAndMarksTheApplication) {
  AddUser("u1", 1);
  model::M365BackupTask t = Ready();
  // Replaced after the set-up and before the trigger, so the users and the task exist and only the
  // backup meets the wrong secret.
  SealCredential("not-the-secret");
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  model::BackupState s = State(t, "u1");
  EXPECT_EQ(s.status, model::Status::kFailed);
  // Tested by class and not by one fixed code; the next check then ties the application's mark to
  // whichever code the run recorded.
  EXPECT_TRUE(model::IsAuthError(s.last_error)) << s.last_error;
  EXPECT_EQ(store->GetTenantApplication(kTenant).auth_error, s.last_error);
  EXPECT_TRUE(Eventually([&] { return Snapshots(t, "u1") == 0; }, 2s));
}

// A credential that cannot be opened fails earlier than a refused one, before any sign-in. The run
// must still be finalised, or its state would stay in progress for good.
TEST_F(BackupLoopTest, ACredentialThatDoesNotOpenEndsFailedNotInProgress) {
  AddUser("u1", 1);
  model::M365BackupTask t = Ready();
  model::M365Application app = store->GetTenantApplication(kTenant);
  app.credentials = R"({"type":"client_secret","data":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  store->CreateApplication(app);
  // Without this the run could use a client built from the earlier, working credential and never
  // read the new one.
  svc->DropGraphClient(kTenant);
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kFailed);
  // Reported as internal and not as an authorization error; the cause is only looked for in the
  // log, below.
  EXPECT_EQ(State(t, "u1").last_error, "internal");
  EXPECT_TRUE(Eventually([&] { return Snapshots(t, "u1") == 0; }, 2s));
  ASSERT_TRUE(Eventually([&] { return events->Count("M365UserBackupTaskFailedV1") == 1; }));
  EXPECT_TRUE(Eventually([&] { return log.Contains("backup system error"); }, 2s));
}

TEST_F(BackupLoopTest, ALockedPoolRefusesTheRunWithoutOpeningTheEngine) {
  AddUser("u1", 1);
  // The steps are spelled out here because the task has to be created encrypted, on a named pool.
  svc->Start();
  SyncUsers();
  model::M365BackupTask t = Create("enc", "pool-1", /*encrypted=*/true);
  auto task = svc->OpenTask(t.id);
  task->EnableUsers({});
  // Locked only after the users are enabled, so the run is the first step to meet the locked pool.
  keys->locked.insert("pool-1");
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kFailed);
  EXPECT_EQ(State(t, "u1").last_error, "storageLocked");
  EXPECT_TRUE(Eventually([&] { return Snapshots(t, "u1") == 0; }, 2s));
  // The user's database would exist if the engine had been opened, so its absence shows that the
  // refusal came first.
  EXPECT_FALSE(std::filesystem::exists(TaskDir(t) + "/users/u1-drive.db"));
  ASSERT_TRUE(Eventually([&] { return events->Count("M365UserBackupTaskFailedV1") == 1; }));
}

// Two backups leave the user's database at version 2, then the state row is set back to 0. The
// next run claims too low a number, fails and lifts the state to 2; the one after it takes 3 and
// succeeds. One failed run is the price of the repair, and the user's data is not overwritten
// under an old number.
TEST_F(BackupLoopTest, AUserDatabaseAheadOfTheStateFailsOnceAndTheNextRunGetsAHigherVersion) {
  AddUser("u1", 1);
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  for (int v = 1; v <= 2; ++v) {
    task->TriggerBackup();
    ASSERT_TRUE(Eventually([&] { return State(t, "u1").latest_version == static_cast<std::uint64_t>(v) && Finished(t, "u1"); }));
  }
  // The state lost its versions (as after a restore of older rows).
  db().Exec("DELETE FROM m365_snapshots WHERE backup_state_id = $1::uuid", {State(t, "u1").id});
  db().Exec("UPDATE m365_task_service_backup_states SET latest_version = 0 WHERE id = $1::uuid", {State(t, "u1").id});
  task->TriggerBackup();
  // The status is awaited too, because the state still reads as finished from the second backup
  // until the new run is claimed.
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1") && State(t, "u1").status == model::Status::kFailed; }));
  EXPECT_EQ(State(t, "u1").latest_version, 2u) << "raised to the user database's version";
  EXPECT_TRUE(Eventually([&] { return Snapshots(t, "u1") == 0; }, 2s));
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return State(t, "u1").latest_version == 3 && Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kSucceeded);
  EXPECT_EQ(Snapshots(t, "u1"), 1);
}

TEST_F(BackupLoopTest, AThrottledDeltaWaitsForRetryAfterAndSucceeds) {
  AddUser("u1", 1);
  // One answer of 429 with a Retry-After of 2 seconds; the following call goes through.
  Fault(DeltaPath("u1"), "status", 1, 429, 0, "2");
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  const auto start = std::chrono::steady_clock::now();
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  // A client that retried on a shorter schedule of its own would also succeed, so the elapsed time
  // is what proves the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(State(t, "u1").status, model::Status::kSucceeded);
}

TEST_F(BackupLoopTest, AScheduledBackupRunsWhenItsTimeComes) {
  AddUser("u1", 1);
  // The scheduler's clock stands before today's 02:00 from the start: a check
  // that read the clock before it was set could otherwise find the schedule
  // below already due.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  wall = day + 1h;
  model::M365BackupTask t = Ready();
  model::M365BackupTask rec = store->GetTask(t.id);
  rec.schedule = schedule::Schedule{.type = "daily", .time = 120};
  // Yesterday at 02:00, which makes today's 02:00 the next start. With no last trigger the
  // reference would instead follow the clock, less the look-back.
  rec.last_trigger_time = day - 24h + 2h;
  store->UpdateTask(rec);
  // Gives the scheduler time to check at 01:00, so that the idle state means "looked and not due",
  // not "not looked yet".
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(State(t, "u1").status, model::Status::kIdle) << "not yet due";
  // Ten seconds past the start; no trigger is called, so the run can only come from the schedule.
  wall = day + 2h + 10s;
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  EXPECT_EQ(State(t, "u1").status, model::Status::kSucceeded);
  EXPECT_EQ(State(t, "u1").latest_version, 1u);
}

TEST_F(BackupLoopTest, DeletingAUsersDataRemovesFilesBucketAndSnapshots) {
  AddUser("u1", 2);
  model::M365BackupTask t = Ready();
  auto task = svc->OpenTask(t.id);
  task->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
  task->DeleteUserData("nobody");  // an unknown user changes nothing
  task->DeleteUserData("u1");
  // The deletion goes on after the call returns, and the flag on the state tells when it is over.
  ASSERT_TRUE(Eventually([&] { return !State(t, "u1").data_deleting; }));
  model::BackupState s = State(t, "u1");
  // The state row itself survives, reset to idle with no items.
  EXPECT_EQ(s.status, model::Status::kIdle);
  EXPECT_EQ(s.item_count, 0);
  EXPECT_TRUE(Eventually([&] { return Snapshots(t, "u1") == 0; }, 2s));
  EXPECT_FALSE(std::filesystem::exists(TaskDir(t) + "/users/u1-drive.db"));
  EXPECT_FALSE(task->Repo()->BucketExists(vask::ctx::Background(), "/users/u1/drive"));
}

// ---- progress writer ----

TEST(RunContextTest, WritesChangedCountersOnlyAndStopsOnCancel) {
  std::stop_source manager;
  model::BackupState state;
  state.id = "s1";
  RunContext run(manager.get_token(), state);
  // The callback and the test both touch the saved list, so each access takes this lock.
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> saved;
  run.StartProgressWriter(20ms, [&](const model::BackupState& s) {
    std::lock_guard lock(mu);
    saved.emplace_back(s.item_count, s.error_count);
  });
  // Four periods of the writer: it has had the chance to write and must have held back.
  std::this_thread::sleep_for(80ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(saved.empty()) << "nothing changed";
  }
  run.IncrementItems(3);
  run.IncrementErrors(1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !saved.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(saved.back(), std::make_pair(std::int64_t{3}, std::int64_t{1}));
  }
  EXPECT_FALSE(run.Context().Done());
  // The two ways a run can end are told apart: the manager's stop finishes the context but is not
  // a cancel by the user, so CancelledByUser turns true only after Cancel.
  manager.request_stop();
  EXPECT_TRUE(run.Context().Done()) << "the manager's end reaches the run";
  EXPECT_FALSE(run.CancelledByUser());
  run.Cancel();
  EXPECT_TRUE(run.CancelledByUser());
  run.Close();
}

// ---- tenant user sync ----

class UserSyncTest : public BackupLoopTest {
 protected:
  std::string DeltaLink() { return store->GetTenantApplication(kTenant).users_delta_link; }
  // The condition is pasted into the SQL text, so it must be a literal of the test. The default
  // counts every row of the tenant, including users marked deleted.
  std::int64_t Users(const std::string& where = "true") {
    return Count("SELECT COUNT(*) FROM m365_users WHERE tenant_id = $1 AND " + where, {std::string(kTenant)});
  }
  std::int64_t EnabledStates() {
    return Count("SELECT COUNT(*) FROM m365_task_service_backup_states WHERE enabled = true");
  }
  int DeltaRequests() {
    int n = 0;
    // The comparison adds 1 for each match; the query is not part of the path, so first and later
    // pages count alike.
    for (const auto& r : standin.Requests()) n += r.origin == "graph" && r.path == "/v1.0/users/delta";
    return n;
  }
};

TEST_F(UserSyncTest, ABaselineStoresEveryPageAndEnablesNobody) {
  // 1200 users at 500 a page make three pages, 500, 500 and 200, so the sync has to follow two
  // next links.
  for (int i = 0; i < 1200; ++i) {
    standin.AddUser(kTenant, {{"id", fmt::format("user-{:04}", i)}, {"displayName", fmt::format("User {}", i)},
                              {"userPrincipalName", fmt::format("user{}@a.example", i)}, {"userType", "Member"}});
  }
  model::M365BackupTask auto_task = AddTask("auto", /*auto_enable=*/true);
  // Drops whatever was recorded before, so that the page count below covers this sync alone.
  standin.ClearRequests();
  SyncUsers();
  EXPECT_EQ(Users(), 1200);
  EXPECT_EQ(EnabledStates(), 0) << "the first sync is a baseline";
  EXPECT_FALSE(DeltaLink().empty());
  int pages = 0;
  for (const auto& r : standin.Requests()) {
    if (r.origin != "graph" || r.path != "/v1.0/users/delta") continue;
    ++pages;
    if (pages == 1) {
      EXPECT_NE(r.query.find("top=500"), std::string::npos) << r.query;
      EXPECT_NE(r.query.find("select=id"), std::string::npos) << r.query;
    }
  }
  EXPECT_EQ(pages, 3);

  // Later changes: a new member is enabled on the auto-enable task, a guest
  // is not, a removed user is marked deleted.
  standin.AddUser(kTenant, {{"id", "new-member"}, {"displayName", "New"}, {"userPrincipalName", "n@a.example"},
                            {"userType", "Member"}});
  standin.AddUser(kTenant, {{"id", "new-guest"}, {"displayName", "Guest"}, {"userPrincipalName", "g@a.example"},
                            {"userType", "Guest"}});
  standin.RemoveUser(kTenant, "user-0007");
  const std::string first_link = DeltaLink();
  SyncUsers();
  // 1200 plus the two new ones: the removed user keeps its row and is only marked.
  EXPECT_EQ(Users(), 1202);
  EXPECT_EQ(Users("deleted = true"), 1);
  EXPECT_EQ(Users("deleted = true AND user_id = 'user-0007'"), 1);
  // The member alone; the guest is stored but gets no enabled state.
  EXPECT_EQ(EnabledStates(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_backup_states WHERE entity_id = 'new-member' AND enabled"), 1);
  EXPECT_NE(DeltaLink(), first_link);
}

// Once the delta link has expired, the directory no longer reports what was removed. The full sync
// has to find it by comparison: users it did not see are marked deleted and their backups switched
// off.
TEST_F(UserSyncTest, AnExpiredDeltaLinkGivesAFullSyncThatMarksMissingUsersDeleted) {
  standin.AddUser(kTenant, {{"id", "kept"}, {"displayName", "Kept"}, {"userPrincipalName", "k@a.example"}});
  SyncUsers();
  // A user the directory no longer returns, with an enabled state.
  store->SyncUsers(kTenant, {MakeUser("gone", "Gone")}, false);
  model::M365BackupTask t = AddTask("t");
  store::TaskDB(handle(), t.id).EnableUsers({"gone", "kept"});
  // Only the first call gets 410; the retry reaches the real listing, which knows "kept" and not
  // "gone".
  Fault("/v1.0/users/delta", "status", 1, 410);
  SyncUsers();
  EXPECT_EQ(Users("deleted = true AND user_id = 'gone'"), 1);
  EXPECT_EQ(Users("deleted = false AND user_id = 'kept'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_backup_states WHERE entity_id = 'gone' AND enabled"), 0);
  EXPECT_TRUE(log.Contains("delta link expired, retrying"));
  EXPECT_FALSE(DeltaLink().empty());
}

TEST_F(UserSyncTest, AForbiddenDirectoryIsTriedFiveTimesThenLogged) {
  // Ten refusals outlast the five attempts, so the sync stops by its own limit and not because the
  // fault ran out.
  Fault("/v1.0/users/delta", "status", 10, 403);
  standin.ClearRequests();
  SyncUsers();
  EXPECT_EQ(DeltaRequests(), 5);
  EXPECT_TRUE(log.Contains("background user sync failed for tenant"));
  // One entry fewer than the attempts: the fifth failure ends the sync and shows up as the final
  // message instead.
  EXPECT_EQ(log.Count("auth error during user sync"), 4);
}

TEST_F(UserSyncTest, TriggersDuringASyncShareIt) {
  // Half a second keeps the first sync running while the second trigger arrives.
  Fault("/v1.0/users/delta", "delay", 1, 200, 500);
  std::shared_ptr<SyncDone> a = svc->UserSync().Trigger(kTenant);
  std::shared_ptr<SyncDone> b = svc->UserSync().Trigger(kTenant);
  EXPECT_EQ(a.get(), b.get());
  std::stop_source gone;
  // Stopped before the call, so the caller gives up waiting at once. The sync it would have joined
  // belongs to others as well and has to run to its end, which the wait on it afterwards confirms.
  gone.request_stop();
  vask::errors::Error e =
      testing::Caught([&] { svc->SyncTenantUsers(vask::ctx::Background().WithStopToken(gone.get_token()), kTenant); });
  EXPECT_TRUE(e.Has(vask::errors::codes::kContextCanceled)) << e.what();
  a->Wait();
  EXPECT_TRUE(b->Closed());
}

TEST_F(UserSyncTest, ANextLinkToAnotherOriginFailsTheSyncAndIsNeverCalled) {
  // Non-blocking, so that the accept at the end returns immediately when nobody has connected,
  // instead of hanging the test.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which lets the system choose a free one; it is read back below to
  // build the link.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  platform::msgraph::FaultRule r;
  r.path = "/v1.0/users/delta";
  r.kind = "status";
  r.status = 200;
  r.body = json{{"value", json::array({{{"id", "x1"}, {"displayName", "X"}}})},
                {"@odata.nextLink", fmt::format("http://127.0.0.1:{}/v1.0/users/delta?$skiptoken=1", port)}}
               .dump();
  standin.AddFault(r);
  SyncUsers();
  EXPECT_TRUE(log.Contains("background user sync failed for tenant"));
  EXPECT_TRUE(DeltaLink().empty()) << "no delta link from a failed sync";
  // The kernel completes and queues connections on a listening socket by itself, so even a brief
  // attempt would be found here.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "the other origin got a connection";
  ::close(fd);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
