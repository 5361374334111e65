// The registry on the main road: the drive lookup and the permission
// decision with 1,000 users and 1,000 drives on a throwaway PostgreSQL.
#include <benchmark/benchmark.h>

#include "internal/drives/drive.h"
#include "internal/model/store.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace {

using namespace sundrel;
namespace db = vask::database;

// One seeded database for all benchmarks. handle stays null when no server is configured, which
// each benchmark tests before it reads the lists. personal holds policy ids, which serve as the
// ids of personal drives.
struct Fixture {
  std::unique_ptr<db::testing::TempDatabase> temp;
  std::shared_ptr<db::DB> handle;
  std::vector<std::string> users, drives, personal;
};

// Built on the first call and then shared, so migration and seeding stay outside the timed loops.
// In the direct roles, user number 1 by id gets drives 99, 199 and so on to 999, ten in all, which
// makes 10,000 rows for 1,000 users.
Fixture& Setup() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    auto server = db::testing::ServerFromEnv();
    if (!server) return fx;
    fx->temp = std::make_unique<db::testing::TempDatabase>(*server);
    db::migrator::Runner runner(std::string("file://") + SUNDREL_MIGRATIONS_DIR, fx->temp->Settings().Url());
    runner.Up();
    runner.Close();
    fx->handle = fx->temp->Open();
    auto& e = *fx->handle;
    e.Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) "
           "SELECT gen_random_uuid(), 'p' || i, 5, 'pool', true, 'personal' FROM generate_series(1, 1000) i");
    // Each policy gets its own user: substr drops the leading "p", so "p17" belongs to "user17".
    e.Exec("INSERT INTO users (id, username, applied_policy_id) "
           "SELECT gen_random_uuid(), 'user' || substr(p.name, 2), p.id FROM policies p");
    e.Exec("INSERT INTO shared_drives (id, name, storage_pool_id) "
           "SELECT gen_random_uuid(), 'drive' || i, 'pool' FROM generate_series(1, 1000) i");
    // Every user holds a role on ten drives; one group of 100 users holds roles on 100 drives.
    e.Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
           "SELECT d.id, u.id, $1 FROM (SELECT id, row_number() OVER (ORDER BY id) n FROM shared_drives) d "
           "JOIN (SELECT id, row_number() OVER (ORDER BY id) n FROM users) u ON (d.n + u.n) % 100 = 0",
           {model::RoleEditorID.String()});
    e.Exec("INSERT INTO groups (id, name, type) VALUES ('11111111-1111-4111-8111-111111111111', 'g', 'custom')");
    e.Exec("INSERT INTO groups_users (group_id, user_id) SELECT '11111111-1111-4111-8111-111111111111', id FROM users "
           "ORDER BY id LIMIT 100");
    e.Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) "
           "SELECT '11111111-1111-4111-8111-111111111111', id, $1 FROM shared_drives ORDER BY id LIMIT 100",
           {model::RoleViewerID.String()});
    // Refreshes the planner's statistics after the bulk inserts, so that query plans fit the real
    // table sizes.
    e.Exec("ANALYZE");
    // The order by id matches the numbering used for the roles: users[0] is user number 1, and the
    // first 100 entries are the group's members.
    for (const auto& r : e.Query("SELECT id::text FROM users ORDER BY id")) fx->users.push_back(r.Get<std::string>(0));
    for (const auto& r : e.Query("SELECT id::text FROM shared_drives ORDER BY id")) fx->drives.push_back(r.Get<std::string>(0));
    for (const auto& r : e.Query("SELECT id::text FROM policies ORDER BY id")) fx->personal.push_back(r.Get<std::string>(0));
    return fx;
  }();
  return *f;
}

void BM_GetDrive(benchmark::State& state) {
  auto& f = Setup();
  if (!f.handle) return state.SkipWithError("no PostgreSQL (SUNDREL_TEST_PG_*)");
  drives::Drives reg(f.handle);
  std::size_t i = 0;
  for (auto _ : state) {
    // Even rounds take a shared drive and odd ones a personal drive; i / 2 moves both lists on
    // together, so rounds 0 to 3 read drives[0], personal[0], drives[1], personal[1].
    const auto& list = (i % 2 == 0) ? f.drives : f.personal;
    benchmark::DoNotOptimize(reg.GetDrive(list[(i / 2) % list.size()]));
    ++i;
  }
}
// Wall-clock time is measured because much of the work happens in the server process, which this
// process's CPU time would leave out.
BENCHMARK(BM_GetDrive)->UseRealTime();

void BM_CheckUserPermission(benchmark::State& state) {
  auto& f = Setup();
  if (!f.handle) return state.SkipWithError("no PostgreSQL (SUNDREL_TEST_PG_*)");
  drives::Drives reg(f.handle);
  std::size_t i = 0, allowed = 0;
  // Since 7 and 1,000 share no factor, 1,000 rounds visit every drive once. A direct role would
  // need 8i + 2 to be divisible by 100, which no i meets, so only the group can grant access: in
  // rounds 0 to 14 both the user and the drive (up to index 98) are among its first 100.
  for (auto _ : state) {
    // Mostly users without a role of their own on the drive: the longest road.
    allowed += reg.CheckUserPermission(f.users[i % f.users.size()], f.drives[(i * 7) % f.drives.size()], false,
                                       model::PermissionView);
    ++i;
  }
  // A plain total, so it grows with the number of iterations and is not a rate.
  state.counters["allowed"] = static_cast<double>(allowed);
}
BENCHMARK(BM_CheckUserPermission)->UseRealTime();

void BM_ListUserDrives(benchmark::State& state) {
  auto& f = Setup();
  if (!f.handle) return state.SkipWithError("no PostgreSQL (SUNDREL_TEST_PG_*)");
  drives::Drives reg(f.handle);
  std::size_t i = 0;
  // The rounds cycle through all users, so one in ten is a group member with roles on 100 further
  // drives or overlapping ones, and the time is an average over both kinds.
  for (auto _ : state) benchmark::DoNotOptimize(reg.ListUserDrives(f.users[i++ % f.users.size()]));
}
BENCHMARK(BM_ListUserDrives)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
