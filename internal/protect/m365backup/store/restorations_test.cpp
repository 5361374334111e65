/*
 * Runs the task store against a real PostgreSQL database and checks what it reads back. The
 * fixture puts one task in place before each test, and restorations, backup states, snapshots and
 * locks hang off that task or off further tasks a test adds. Where a test needs exact statuses or
 * timestamps it writes the rows with raw SQL, then calls the store's queries on them. Expected
 * failures are caught as exceptions and checked by error kind or message text.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/protect/m365backup/store/store_testing.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;

class RestorationTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. The store pointer
    // may still be null then, so AddTask must not run.
    if (IsSkipped() || HasFatalFailure()) return;
    task = AddTask("t");
  }
  // Leaves service, status and the times at their defaults. The status test later lists such rows
  // under kDrive, so it relies on the default service.
  Restoration Add(const std::string& id) {
    Restoration r;
    r.id = id;
    r.task_id = task.id;
    r.source_user_id = "a";
    r.target_user_id = "a";
    r.version = 3;
    r.items = {"item-1", "item-2"};
    r.conflict_resolution = "skip";
    store->CreateRestoration(r);
    return r;
  }
  M365BackupTask task;
};

TEST_F(RestorationTest, ClaimsOldestFirstAndSkipsLockedRows) {
  Add("r1");
  // The pauses keep the creation times apart, so the order r1, r2, r3 does not hang on a tie.
  std::this_thread::sleep_for(5ms);
  Add("r2");
  std::this_thread::sleep_for(5ms);
  Add("r3");
  // Another claimer holds the oldest row: this one takes the next without waiting.
  std::promise<void> locked, release;
  // The lock needs its own open transaction, so it is held on a second thread while this one
  // claims.
  std::thread holder([&] {
    db().Transaction([&](vask::database::Executor& tx) {
      // FOR UPDATE keeps r1 locked until the transaction ends, which is why the lambda waits
      // before it returns.
      tx.Exec("SELECT id FROM m365_restorations WHERE id = 'r1' FOR UPDATE");
      // Signalled only after the SELECT has returned, so the claim below cannot run before r1 is
      // locked.
      locked.set_value();
      release.get_future().wait();
    });
  });
  locked.get_future().wait();
  Restoration got = store->FetchIdleRestoration(vask::ctx::Background());
  release.set_value();
  // Joining waits for the transaction to end and drop its lock. Without it the next claim could
  // still skip r1 and return r3.
  holder.join();
  EXPECT_EQ(got.id, "r2");
  EXPECT_EQ(got.status, RestorationStatus::kInProgress);
  EXPECT_TRUE(got.started_at);
  EXPECT_EQ(got.items, (std::vector<std::string>{"item-1", "item-2"}));
  // r1 is free again and is the oldest idle row. r2 is already in progress and must not be handed
  // out twice.
  EXPECT_EQ(store->FetchIdleRestoration(vask::ctx::Background()).id, "r1");
  EXPECT_EQ(store->FetchIdleRestoration(vask::ctx::Background()).id, "r3");
  // With nothing left to claim, the store throws a record-not-found error instead of returning an
  // empty restoration.
  try {
    store->FetchIdleRestoration(vask::ctx::Background());
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound));
  }
}

TEST_F(RestorationTest, StatusStampsAndStaleFailures) {
  const auto ctx = vask::ctx::Background();
  for (const char* id : {"idle", "running", "done", "partial"}) Add(id);
  store->UpdateRestorationStatus(ctx, "running", RestorationStatus::kInProgress);
  store->UpdateRestorationStatus(ctx, "done", RestorationStatus::kSucceeded);
  store->UpdateRestorationStatus(ctx, "partial", RestorationStatus::kPartiallySuccessful);
  // Writing kIdle must stamp neither time, while kInProgress stamps the start and a finished
  // status stamps the completion.
  store->UpdateRestorationStatus(ctx, "idle", RestorationStatus::kIdle);
  EXPECT_TRUE(store->GetRestoration(ctx, "running").started_at);
  EXPECT_FALSE(store->GetRestoration(ctx, "running").completed_at);
  EXPECT_TRUE(store->GetRestoration(ctx, "partial").completed_at);
  EXPECT_FALSE(store->GetRestoration(ctx, "idle").started_at);
  EXPECT_FALSE(store->GetRestoration(ctx, "idle").completed_at);
  store->UpdateRestorationProgress("done", {10, 9, 1});
  EXPECT_EQ(store->GetRestoration(ctx, "done").progress.failed_items, 1);
  // Both the idle and the in-progress row are failed with the same message, while the succeeded
  // one keeps its status.
  store->FailStaleRestorations(task.id);
  for (const char* id : {"idle", "running"}) {
    Restoration r = store->GetRestoration(ctx, id);
    EXPECT_EQ(r.status, RestorationStatus::kFailed) << id;
    EXPECT_EQ(r.error, "restoration interrupted by service restart");
  }
  EXPECT_EQ(store->GetRestoration(ctx, "done").status, RestorationStatus::kSucceeded);
  EXPECT_EQ(store->ListRestorations(ctx, task.id, M365Service::kDrive).size(), 4u);
  store->DeleteRestoration("done");
  // ErrorOf gives an empty string if nothing is thrown, so a row that still exists makes this
  // check fail too.
  EXPECT_NE(ErrorOf([&] { store->GetRestoration(ctx, "done"); }).find("record not found"), std::string::npos);
}

TEST_F(RestorationTest, UserStatusCounts) {
  AddUsers({MakeUser("ok", "1"), MakeUser("partial", "2"), MakeUser("queued", "3"), MakeUser("failed", "4"),
            MakeUser("resumed", "5"), MakeUser("fresh", "6")});
  M365BackupTask two = AddTask("two services", false, {1, 2});
  // The empty list enables all the users just added, one state row per service. The updates below
  // need those rows, since an UPDATE that matches nothing changes nothing.
  TaskDB(handle(), two.id).EnableUsers({});
  // Sets one user's state for one service directly. It also fills last_backup_time, so "fresh",
  // which is never passed here, is the one user without a backup time.
  auto set = [&](const std::string& user, int service, int status, int priority, int errors, const std::string& code) {
    db().Exec("UPDATE m365_task_service_backup_states SET status = $1, trigger_priority = $2, error_count = $3, "
              "last_error = $4, last_backup_time = now() WHERE task_id = $5::uuid AND entity_id = $6 AND service = $7",
              {status, priority, errors, code, two.id, user, service});
  };
  set("ok", 1, 3, 0, 0, "");
  set("ok", 2, 3, 0, 0, "");
  set("partial", 1, 3, 0, 0, "");
  set("partial", 2, 4, 0, 0, "throttled");
  set("queued", 1, 4, 10, 0, "");
  set("queued", 2, 4, 10, 0, "");
  set("failed", 1, 4, 0, 0, "");
  set("failed", 2, 1, 0, 0, "");
  set("resumed", 1, 6, 100, 0, "");
  set("resumed", 2, 6, 100, 0, "");
  // Each user is counted once, from both services together. Statuses 3 and 3 make a success and 3
  // and 4 a partial success. Status 4 with priority 10 counts as queued, but with priority 0
  // beside a status 1 it counts as failed.
  auto counts = store->GetUserStatusCount({two.id});
  ASSERT_EQ(counts.size(), 1u);
  UserStatusCount want;
  want.success = 1;
  want.partial_success = 1;
  // "resumed" has both services in status 6, which counts as running.
  want.in_progress = 1;
  want.queued = 1;
  // Failures are grouped by error code, and the empty code of "failed" is reported as "internal".
  want.failed = {{"internal", 1}};
  want.no_backup_yet = 1;
  EXPECT_EQ(counts[two.id], want);
  EXPECT_EQ(store->GetLastBackupTime({two.id}).count(two.id), 1u);
  // A task without states gets no entry at all, not an entry of zeros.
  EXPECT_TRUE(store->GetUserStatusCount({"00000000-0000-0000-0000-000000000000"}).empty());
}

TEST_F(RestorationTest, TimeBucketsAndLocks) {
  AddUsers({MakeUser("a", "A"), MakeUser("b", "B")});
  TaskDB tdb(handle(), task.id);
  tdb.EnableUsers({});
  std::string sid = tdb.GetUserBackupState("a", M365Service::kDrive).id;
  std::string sid_b = tdb.GetUserBackupState("b", M365Service::kDrive).id;
  auto snap = [&](const std::string& state, int version, const char* at) {
    db().Exec("INSERT INTO m365_snapshots (backup_state_id, version, created_at) VALUES ($1::uuid, $2, $3::timestamptz)",
              {state, version, at});
  };
  snap(sid, 1, "2026-03-10 23:30:00+00");
  snap(sid, 2, "2026-03-10 23:45:00+00");
  snap(sid, 3, "2026-03-10 21:59:00+00");
  snap(sid_b, 1, "2026-03-11 10:00:00+00");
  const TimePoint from = vask::database::ParseTime("2026-03-01 00:00:00+00");
  const TimePoint to = vask::database::ParseTime("2026-03-31 00:00:00+00");
  // Buckets are 3600 seconds wide and the last argument shifts them by two hours. 21:59 falls in
  // the 21:00 bucket, 23:30 and 23:45 share 23:00, and 10:00 of the next day is the third. Empty
  // hours are left out.
  auto hourly = store->GetBackupStatistics(task.id, 3600, from, to, 7200);
  ASSERT_EQ(hourly.size(), 3u);
  EXPECT_EQ(hourly[0].time, vask::database::ParseTime("2026-03-10 21:00:00+00"));
  EXPECT_EQ(hourly[1].time, vask::database::ParseTime("2026-03-10 23:00:00+00"));
  EXPECT_EQ(hourly[1].backup_count, 2);
  // With the two-hour shift a day starts at 22:00 UTC. 21:59 is 23:59 local on the 10th, while
  // 23:30, 23:45 and the next day's 10:00 all fall on the 11th, giving counts of 1 and 3.
  auto daily = store->GetBackupStatistics(task.id, 86400, from, to, 7200);
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(daily[0].time, vask::database::ParseTime("2026-03-09 22:00:00+00"));  // local midnight of the 10th
  EXPECT_EQ(daily[0].backup_count, 1);
  EXPECT_EQ(daily[1].backup_count, 3);
  for (std::int64_t bad : {0, -60, 7}) {
    EXPECT_THROW(store->GetBackupStatistics(task.id, bad, from, to, 0), vask::errors::Error) << bad;
  }

  store->CreateProtectionLock(task.id, vask::database::ParseTime("2026-03-01 00:00:00+00"));
  store->CreateProtectionLock(task.id, vask::database::ParseTime("2026-03-11 00:00:00+00"));
  store->CreateProtectionLock(task.id, vask::database::ParseTime("2026-03-12 00:00:00+00"));
  store->CreateProtectionLock(task.id, vask::database::ParseTime("2026-03-12 00:00:00+00"));  // conflict: nothing
  auto locks = store->GetProtectionLocksWithUserCounts(task.id);
  ASSERT_EQ(locks.size(), 3u);
  EXPECT_EQ(locks[0].protected_user_count, 0);
  // Counts users, not snapshots: by midnight of the 11th "a" has three snapshots and "b" none. The
  // lock of the 12th covers both.
  EXPECT_EQ(locks[1].protected_user_count, 1);
  EXPECT_EQ(locks[2].protected_user_count, 2);
  EXPECT_EQ(store->GetProtectedUserCount(task.id, locks[2].lock.time), 2);
  // A second task with a lock at the same time shows that the deletions below stay within one
  // task.
  M365BackupTask other = AddTask("other");
  store->CreateProtectionLock(other.id, vask::database::ParseTime("2026-03-12 00:00:00+00"));
  store->DeleteProtectionLocks(task.id, {locks[0].lock.id});
  EXPECT_EQ(store->ListProtectionLocks(task.id).size(), 2u);
  // An empty id list deletes every lock of the task, whereas a list with ids removes just those.
  store->DeleteProtectionLocks(task.id, {});
  EXPECT_TRUE(store->ListProtectionLocks(task.id).empty());
  EXPECT_EQ(store->ListProtectionLocks(other.id).size(), 1u);

  EXPECT_TRUE(store->HasUserSnapshot(task.id, "a", M365Service::kDrive, 2));
  EXPECT_FALSE(store->HasUserSnapshot(task.id, "a", M365Service::kDrive, 9));
  auto versions = store->ListUserVersions("a", M365Service::kDrive);
  ASSERT_EQ(versions.size(), 3u);
  // Newest by creation time comes first, not the highest number: version 2 is from 23:45, version
  // 3 from 21:59.
  EXPECT_EQ(versions[0].version, 2u);
  EXPECT_EQ(versions[0].task_name, "t");
}

TEST_F(RestorationTest, DisabledStatesWithTheirUsers) {
  AddUsers({MakeUser("a", "A"), MakeUser("b", "B")});
  TaskDB tdb(handle(), task.id);
  tdb.EnableUsers({});
  auto [none, no_users] = store->ListDisabledBackupStatesWithEntities(vask::ctx::Background(), task.id);
  EXPECT_TRUE(none.empty());
  tdb.DisableUsers({"b"});
  auto [states, users] = store->ListDisabledBackupStatesWithEntities(vask::ctx::Background(), task.id);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(users.at("b").display_name, "B");
  // The message must name the task, entity and service that were looked up. The entity type and
  // service appear as numbers, both 1 here.
  EXPECT_EQ(ErrorOf([&] {
              store->GetBackupState(vask::ctx::Background(), task.id, EntityType::kUser, "zz", M365Service::kDrive);
            }),
            "get backup state (task=" + task.id + " entity=1/zz service=1): record not found");
}

}  // namespace
}  // namespace sundrel::protect::m365backup::store
