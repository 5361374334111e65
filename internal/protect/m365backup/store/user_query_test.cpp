/*
 * Runs the tenant user query against a seeded database and checks the ids, totals and per-task
 * entries it returns. SetUp creates users and tasks through the fixture's helpers and then patches
 * single backup state columns with plain SQL to pin statuses, ages and priorities. Q() builds a
 * fresh queryer on the fixture's fixed `now`, and Ids() reduces a page to its user ids in page
 * order. The wanted lists depend on the seed as a whole, so a change to a seeded user, task or
 * state means going through them again.
 */
#include "internal/protect/m365backup/store/user_query.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "internal/protect/m365backup/store/store_testing.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {
namespace {

using namespace std::chrono_literals;
using testing::kTenant;

// Users (principal name = id + "@example.com"):
//   ann  in tasks one and two, succeeded in one, failed in two (newest)
//   bob  in task one, queued
//   cid  in task two, disabled
//   dee  no task
//   eve  in task one, cancelled; marked deleted
//   g1   a guest, in task one
//   50%off, axb, a_b  keyword probes, no task
class UserQueryTest : public testing::StoreTest {
 protected:
  // The order of steps matters: users and tasks first, then EnableUsers, then Set. Set only
  // updates existing rows, so a call for a state that is not there yet would change nothing and
  // raise no error.
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that call, so it has to be
    // checked here before the seeding touches the database.
    if (IsSkipped() || HasFatalFailure()) return;
    AddUsers({MakeUser("ann", "Ann"), MakeUser("bob", "Bob"), MakeUser("cid", "Cid"), MakeUser("dee", "Dee"),
              MakeUser("eve", "Eve"), MakeUser("g1", "Guest", "Guest"), MakeUser("50%off", "Fifty"),
              MakeUser("axb", "Xb"), MakeUser("a_b", "Ub")});
    // A user of a second tenant. No case wants this id, so a query that lost its tenant condition
    // would show up in the lists and totals.
    AddUsers({MakeUser("other", "Other", "Member", false, "tenant-b")}, "tenant-b");
    one = AddTask("one", false, {1}, kTenant, "pool-1");
    // Only task one gets a schedule, daily at 02:00 (120 minutes). Task two stays without one, so
    // the next backup times below can come from task one alone.
    one.schedule = schedule::Schedule{.type = "daily", .time = 120};
    store->UpdateTask(one);
    two = AddTask("two", false, {1}, kTenant, "pool-2");
    TaskDB(handle(), one.id).EnableUsers({"ann", "bob", "eve", "g1"});
    TaskDB(handle(), two.id).EnableUsers({"ann", "cid"});
    // The two ages make task two's state ann's newest: one hour old against two. The "failed" case
    // depends on that gap.
    Set(one.id, "ann", "status = 3, updated_at = now() - interval '2 hours'");
    Set(two.id, "ann", "status = 4, last_error = 'throttled', updated_at = now() - interval '1 hour'");
    Set(one.id, "bob", "trigger_priority = 10");
    Set(two.id, "cid", "enabled = false");
    Set(one.id, "eve", "status = 5");
    store->MarkUsersDeleted(kTenant, {"eve"});
    // Runs after MarkUsersDeleted, so eve's state is enabled whatever that call leaves in the
    // column. The next-backup case lists her ahead of users without a start time, which a disabled
    // state would not give her.
    Set(one.id, "eve", "enabled = true");
  }
  // `assignments` is spliced in as SQL text so that expressions such as now() - interval '1 hour'
  // work; only the two keys are bound as parameters.
  void Set(const std::string& task, const std::string& user, const std::string& assignments) {
    db().Exec("UPDATE m365_task_service_backup_states SET " + assignments +
                  " WHERE task_id = $1::uuid AND entity_id = $2",
              {task, user});
  }
  TenantUserQueryer Q() { return TenantUserQueryer(handle(), kTenant, date::locate_zone("UTC"), now); }
  static std::vector<std::string> Ids(const TenantUserPage& page) {
    std::vector<std::string> out;
    for (const TenantUser& u : page.users) out.push_back(u.user.user_id);
    return out;
  }

  // Fixed when the fixture is constructed, which gtest does anew for each test, so a query and the
  // bounds checked against it use the same instant.
  TimePoint now = std::chrono::system_clock::now();
  M365BackupTask one, two;
};

TEST_F(UserQueryTest, FiltersOrdersAndPages) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(TenantUserQueryer&)> setup;
    V want;
    std::int64_t total = -1;  // -1: the number of wanted users
  };
  // In byte order '_' sorts before letters, hence a_b before ann. By name the keys are Ann, Bob,
  // Cid, Dee, Eve, Fifty, Ub, Xb, which puts 50%off sixth. WithDesc turns the tie-break round as
  // well: among the users without a task, dee comes before axb. A total of 8 is the tenant's nine
  // users less the guest.
  const std::vector<Case> cases = {
      {"default order by principal name, guests left out", [](auto&) {},
       V{"50%off", "a_b", "ann", "axb", "bob", "cid", "dee", "eve"}},
      {"paging counts users, total ignores it", [](auto& q) { q.WithOffset(2).WithLimit(2); }, V{"ann", "axb"}, 8},
      {"by name", [](auto& q) { q.WithOrderByName(); }, V{"ann", "bob", "cid", "dee", "eve", "50%off", "a_b", "axb"}},
      {"by name, reversed", [](auto& q) { q.WithOrderByName().WithDesc().WithLimit(2); }, V{"axb", "a_b"}, 8},
      {"task one", [this](auto& q) { q.WithTaskIDs({one.id}).WithTaskAssignedOnly(); }, V{"ann", "bob", "eve"}},
      {"pool two", [](auto& q) { q.WithStoragePoolIDs({"pool-2"}).WithTaskAssignedOnly(); }, V{"ann", "cid"}},
      {"unassigned", [](auto& q) { q.WithTaskUnassignedOnly(); }, V{"50%off", "a_b", "axb", "dee"}},
      {"deleted only", [](auto& q) { q.WithDeletedUsersOnly(); }, V{"eve"}},
      {"active and assigned", [](auto& q) { q.WithActiveUsersOnly().WithTaskAssignedOnly(); }, V{"ann", "bob", "cid"}},
      // ann's newest state (task two) failed; over task one alone she succeeded.
      {"failed", [](auto& q) { q.WithStatuses({"failed"}); }, V{"ann"}},
      {"success in task one", [this](auto& q) { q.WithTaskIDs({one.id}).WithStatuses({"success"}); }, V{"ann"}},
      {"queued", [](auto& q) { q.WithStatuses({"queued"}); }, V{"bob"}},
      {"cancelled is unknown", [](auto& q) { q.WithStatuses({"unknown"}); }, V{"eve"}},
      {"two names", [](auto& q) { q.WithStatuses({"queued", "unknown"}); }, V{"bob", "eve"}},
      {"unknown name selects nobody", [](auto& q) { q.WithStatuses({"bogus"}); }, V{}},
      {"by status", [](auto& q) { q.WithOrderByStatus().WithLimit(4); }, V{"bob", "ann", "cid", "50%off"}, 8},
      {"by task: more tasks first", [](auto& q) { q.WithOrderByTask().WithLimit(3); }, V{"ann", "bob", "eve"}, 8},
      {"by task reversed: fewer first", [](auto& q) { q.WithOrderByTask().WithDesc().WithLimit(2); },
       V{"dee", "axb"}, 8},
      {"by next backup time", [](auto& q) { q.WithOrderByNextBackupTime().WithLimit(3); }, V{"ann", "bob", "eve"}, 8},
      {"keyword percent is literal", [](auto& q) { q.WithKeyword("50%"); }, V{"50%off"}},
      {"keyword underscore is any character", [](auto& q) { q.WithKeyword("a_b"); }, V{"a_b", "axb"}},
      {"keyword in the display name, case-sensitive", [](auto& q) { q.WithKeyword("Fif"); }, V{"50%off"}},
      {"keyword case differs", [](auto& q) { q.WithKeyword("fif"); }, V{}},
      {"keyword with a backslash", [](auto& q) { q.WithKeyword("\\"); }, V{}},
      {"keyword that looks like SQL", [](auto& q) { q.WithKeyword("'; DROP TABLE m365_users; --"); }, V{}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. The checks are EXPECTs, so one failing case does not
    // hide the later ones.
    SCOPED_TRACE(c.name);
    TenantUserQueryer q = Q();
    c.setup(q);
    TenantUserPage page = q.Execute(vask::ctx::Background());
    EXPECT_EQ(Ids(page), c.want);
    EXPECT_EQ(page.total, c.total < 0 ? static_cast<std::int64_t>(c.want.size()) : c.total);
  }
  // Nine users of the first tenant plus one of the second. The count also shows that the DROP
  // TABLE keyword was treated as text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_users"), 10);
}

TEST_F(UserQueryTest, EntriesPerTaskWithNextBackupTimes) {
  TenantUserPage page = Q().WithKeyword("ann").Execute(vask::ctx::Background());
  ASSERT_EQ(page.users.size(), 1u);
  const TenantUser& ann = page.users[0];
  EXPECT_EQ(ann.user.display_name, "Ann");
  ASSERT_EQ(ann.backup_states.size(), 2u);
  EXPECT_EQ(ann.backup_states[0].task_name, "one");
  EXPECT_EQ(ann.backup_states[0].backup_state.status, Status::kSucceeded);
  // ASSERT rather than EXPECT, since the next checks dereference the optional.
  ASSERT_TRUE(ann.backup_states[0].next_backup_time);
  // A start up to 15 minutes back still counts as due (the look-back of a
  // task created just after its start time), so near 02:00 it may be past.
  EXPECT_GT(*ann.backup_states[0].next_backup_time, now - 15min);
  EXPECT_LE(*ann.backup_states[0].next_backup_time, now + 24h);
  EXPECT_EQ(ann.backup_states[1].task_name, "two");
  EXPECT_FALSE(ann.backup_states[1].next_backup_time);  // no schedule
  EXPECT_EQ(ann.backup_states[1].backup_state.last_error, "throttled");

  // A disabled state has no next backup time.
  Set(one.id, "bob", "enabled = false");
  page = Q().WithKeyword("bob").Execute(vask::ctx::Background());
  ASSERT_EQ(page.users.size(), 1u);
  // The disabled state is still listed; only its next backup time is gone.
  ASSERT_EQ(page.users[0].backup_states.size(), 1u);
  EXPECT_FALSE(page.users[0].backup_states[0].next_backup_time);
  // A user without states has an empty list.
  page = Q().WithKeyword("dee").Execute(vask::ctx::Background());
  ASSERT_EQ(page.users.size(), 1u);
  EXPECT_TRUE(page.users[0].backup_states.empty());

  // Without a computable next start, next-backup ordering falls back to names.
  one.schedule.reset();
  // Now neither task has a schedule, so all users tie and the principal name decides: 50%off, a_b,
  // ann.
  store->UpdateTask(one);
  EXPECT_EQ(Ids(Q().WithOrderByNextBackupTime().WithLimit(3).Execute(vask::ctx::Background())),
            (std::vector<std::string>{"50%off", "a_b", "ann"}));
}

TEST_F(UserQueryTest, DeltaReturnsChangesInVersionOrder) {
  // Taken after SetUp's own writes, so the delta below holds only what this test changes. The
  // bound is exclusive: asking from v itself returns nobody.
  const std::int64_t v = GetMaxUserChangeVersion(db(), vask::ctx::Background());
  EXPECT_GT(v, 0);
  EXPECT_TRUE(Q().WithDelta(v).Execute(vask::ctx::Background()).users.empty());
  store->SyncUsers(kTenant, {MakeUser("dee", "Dee 2")}, false);
  store->SyncUsers(kTenant, {MakeUser("bob", "Bob 2")}, false);
  // Were this repeat written, dee's version would move past bob's and the expected order below
  // would be bob, dee.
  store->SyncUsers(kTenant, {MakeUser("dee", "Dee 2")}, false);  // unchanged: not written
  // The name order is asked for on purpose: it would put Bob 2 before Dee 2, but a delta keeps the
  // order of the changes.
  TenantUserPage page = Q().WithDelta(v).WithOrderByName().Execute(vask::ctx::Background());
  EXPECT_EQ(Ids(page), (std::vector<std::string>{"dee", "bob"}));
  EXPECT_EQ(page.total, 2);
  EXPECT_GT(GetMaxUserChangeVersion(db(), vask::ctx::Background()), v);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::store
