// The snapshot manager through the start-up wiring, on platformd's LVM/Btrfs
// stand-in over a real PostgreSQL: the routine's cron job is registered, and
// a personal drive scheduled every 60 minutes from 08:00 with a maximum of
// three gets its snapshots when the schedules' clock (a test clock) reaches
// 08:00, 09:00, 10:00 and 11:00, with their run rows, folders on the pool,
// system events, the system user's activity entries and their count in the
// personal-drive listing's summary, the fourth deleting the oldest; and the items of a snapshot read and
// taken back over the v1 routes.
#include <algorithm>
#include <any>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "cmd/sundrel/zfs_wiring_testing.h"
#include "internal/cron/clock.h"
#include "internal/model/drivepath/path.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/model/uuid/uuid.h"
#include "internal/shareddrive/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/snapshot/schedule/schedule_manager.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/model.h"
#include "platform/testing/eventually.h"
#include "vask/meta/meta.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class SnapshotWiringTest : public testing::WiringDrivesTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    auto c = WiringDrivesTest::ExtraConfig();
    c["snapshot"] = {{"schedule", "11 0 3 * * *"}, {"snapshotRunMaxHistory", "720h"}, {"hardRetention", true},
                     {"metadataDir", ".snapshot_metadata"}};
    return c;
  }

  // Legacy events reach the alarm service on threads of their own: a test
  // ends once these and the pool's creation are there, so that none is
  // still on its way when the program goes.
  // (The alarm service keeps what earlier tests of this process sent.)
  void MarkAlarmEvents() { alarm_base_ = AlarmEvents().size(); }
  nlohmann::json AlarmEvents() {
    return control().Call("GET", "/alarm/received").value("events", nlohmann::json::array());
  }
  void AwaitAlarmEvents(std::vector<std::string> types) {
    using namespace std::chrono_literals;
    types.push_back("storagePoolCreated");
    EXPECT_TRUE(Eventually([&] {
      const auto all = AlarmEvents();
      std::string got;
      for (std::size_t i = alarm_base_; i < all.size(); ++i) got += all[i].dump();
      for (const auto& t : types) {
        if (got.find("\\\"" + t + "\\\"") == std::string::npos) return false;
      }
      return true;
    }, 20s)) << control().Call("GET", "/alarm/received").dump();
  }
  std::size_t alarm_base_ = 0;

  // The owner's runs that ended, or that ended so.
  std::int64_t OwnerRunsEnded(const std::string& status = "") {
    return app_->RawDB()
        ->MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshot_runs WHERE user_id = $1 AND "
                       "status IN ('succeeded', 'failed') AND ($2 = '' OR status = $2)",
                       {owner_.basic.id.String(), status})
        .Get<std::int64_t>("n");
  }
};

TEST_F(SnapshotWiringTest, AScheduledRunSnapshotsAPersonalDriveOnBtrfs) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  // Far enough before the first run for any zone the console may be in.
  const date::sys_days day = date::year{2030} / 3 / 5;
  auto clock = std::make_shared<sundrel::cron::FakeClock>(day - date::days{2});
  s_->snapshot_clock = clock;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->snapshot && s_->snapshot->Snapshots());
  s_->post_setup.Run(app_->Logger("app"));  // the system event service among them

  // The routine runs on the program's cron jobs at its own second.
  bool routine = false;
  for (const auto& e : s_->cron->Entries()) {
    routine |= e.next_run && std::chrono::duration_cast<std::chrono::seconds>(e.next_run->time_since_epoch()).count() % 60 == 11;
  }
  EXPECT_TRUE(routine) << "the routine's cron entry";

  // 08:00 in the zone the schedules run in; the clock waits just before it.
  auto* schedules =
      dynamic_cast<sundrel::snapshot::schedule::ScheduleManager*>(s_->snapshot->Snapshots()->ScheduleManager().get());
  ASSERT_NE(schedules, nullptr);
  const auto eight = schedules->Zone()->to_sys(date::local_days{date::year{2030} / 3 / 5} + 8h);
  clock->AdvanceTo(eight - 1min);

  // The schedule as a settings change leaves it, taken up by a reset.
  const auto user_id = owner_.basic.id.String();
  AddOwnerSnapshotSetting(3, "20:00", true);
  s_->snapshot->Snapshots()->Reset();
  EXPECT_EQ(app_->RawDB()->MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshot_runs").Get<std::int64_t>("n"),
            0);
  clock->AdvanceTo(eight);

  auto finished = [&]() -> std::optional<vask::database::Row> {
    return app_->RawDB()->QueryRow(
        "SELECT status, COALESCE(snapshot_id::text, '') AS snapshot_id, trigger FROM personal_drive_snapshot_runs "
        "WHERE user_id = $1 AND status IN ('succeeded', 'failed')",
        {user_id});
  };
  ASSERT_TRUE(Eventually([&] { return finished().has_value(); }, 30s)) << Logs();
  const auto run = *finished();
  EXPECT_EQ(run.Get<std::string>("status"), "succeeded") << Logs();
  EXPECT_EQ(run.Get<std::string>("trigger"), "schedule");
  const std::string snapshot_id = run.Get<std::string>("snapshot_id");
  ASSERT_FALSE(snapshot_id.empty());
  EXPECT_TRUE(app_->RawDB()
                  ->QueryRow("SELECT id FROM personal_drive_snapshots WHERE id = $1 AND user_id = $2",
                             {snapshot_id, user_id})
                  .has_value());
  const fs::path folder = fs::path("/volume") / pool_ / ".srv/.sundrel/.snapshot/homes/olga" / snapshot_id;
  EXPECT_TRUE(fs::is_directory(folder / ".data")) << folder;

  // Three more hours: a take each, and the fourth leaves the maximum of
  // three by deleting the oldest.
  auto succeeded = [&] {
    return app_->RawDB()
        ->MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshot_runs WHERE user_id = $1 AND "
                       "status = 'succeeded' AND snapshot_id IS NOT NULL",
                       {user_id})
        .Get<std::int64_t>("n");
  };
  auto events = [&] {
    return app_->RawDB()
        ->MustQueryRow("SELECT COUNT(*) AS n FROM system_events WHERE event_name = 'SnapshotCreatedScheduledV1'")
        .Get<std::int64_t>("n");
  };
  // A run's system event is stored after its task has ended; only then is
  // the next hour's run sure not to meet it.
  for (int hour = 1; hour <= 3; ++hour) {
    ASSERT_TRUE(Eventually([&] { return events() == hour; }, 20s)) << "the event of the run before\n" << Logs();
    clock->AdvanceTo(eight + std::chrono::hours(hour));
    ASSERT_TRUE(Eventually([&] { return succeeded() == hour + 1; }, 30s)) << "hour " << hour << "\n" << Logs();
  }
  auto kept = [&] {
    return app_->RawDB()
        ->MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshots WHERE user_id = $1", {user_id})
        .Get<std::int64_t>("n");
  };
  EXPECT_TRUE(Eventually([&] { return kept() == 3; }, 20s)) << kept() << " snapshots kept\n" << Logs();
  EXPECT_FALSE(app_->RawDB()->QueryRow("SELECT id FROM personal_drive_snapshots WHERE id = $1", {snapshot_id}))
      << "the oldest is the one deleted";
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder); }, 20s)) << "the oldest's folder is gone from the snapshots";
  EXPECT_TRUE(Eventually([&] { return events() == 4; }, 20s)) << "one system event per scheduled take\n" << Logs();

  // The system user's activity entries of the takes, once the journal writes them.
  EXPECT_TRUE(Eventually([&] {
    return app_->RawDB()
               ->MustQueryRow("SELECT COUNT(*) AS n FROM file_activities WHERE user_id = $1 AND NOT is_shared_drive",
                              {sundrel::model::Uuid().String()})
               .Get<std::int64_t>("n") == 4;
  }, 20s)) << Logs();

  // The personal-drive listing's summary counts it.
  std::optional<nlohmann::json> brief;
  for (const auto& d : s_->users->Service().GetPersonalDrives({sundrel::userservice::WithSnapshot()})) {
    if (d.storage_profile.basic.id == owner_.applied_policy_id) brief = nlohmann::json::parse(vask::meta::Marshal(d.snapshot));
  }
  ASSERT_TRUE(brief.has_value()) << "the owner's drive is listed";
  EXPECT_EQ(brief->value("totalCount", -1), 3) << brief->dump();
  EXPECT_EQ(brief->value("maxCount", -1), 3) << brief->dump();
  EXPECT_EQ(SnapshotRestoringDrive(s_->late_snapshots)(), sundrel::model::Uuid()) << "no restore runs";
}

// A scheduled take on a full pool: its run fails with the pool-full code, the
// system event says why, and no activity entry journals a snapshot that is
// not there.
TEST_F(SnapshotWiringTest, AScheduledTakeOnAFullPoolFailsWithItsEvent) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  const date::sys_days day = date::year{2030} / 3 / 5;
  auto clock = std::make_shared<sundrel::cron::FakeClock>(day - date::days{2});
  s_->snapshot_clock = clock;
  MarkAlarmEvents();
  Start();
  if (HasFatalFailure()) return;
  s_->post_setup.Run(app_->Logger("app"));
  auto* schedules =
      dynamic_cast<sundrel::snapshot::schedule::ScheduleManager*>(s_->snapshot->Snapshots()->ScheduleManager().get());
  ASSERT_NE(schedules, nullptr);
  const auto eight = schedules->Zone()->to_sys(date::local_days{date::year{2030} / 3 / 5} + 8h);
  clock->AdvanceTo(eight - 1min);

  // The pool's service folder limited below what it holds: the daemon
  // reports the pool's global quota group as full.
  const std::string srv = (fs::path("/volume") / pool_ / ".srv/.sundrel").string();
  std::ofstream(Personal("olga", "/ballast.bin")) << std::string(4096, 'x');
  s_->zdc->DriveQuotaSet(srv, "1");
  const auto user_id = owner_.basic.id.String();
  AddOwnerSnapshotSetting(3, "20:00", true);
  s_->snapshot->Snapshots()->Reset();
  clock->AdvanceTo(eight);

  auto event = [&] {
    return app_->RawDB()
        ->MustQueryRow("SELECT COUNT(*) AS n FROM system_events WHERE event_name = "
                       "'SnapshotCreationFailedInsufficientStorageV1'")
        .Get<std::int64_t>("n");
  };
  ASSERT_TRUE(Eventually([&] { return event() == 1; }, 30s)) << Logs();
  const auto run = app_->RawDB()->MustQueryRow(
      "SELECT status, error_codes, trigger, snapshot_id IS NULL AS no_snapshot FROM personal_drive_snapshot_runs "
      "WHERE user_id = $1",
      {user_id});
  EXPECT_EQ(run.Get<std::string>("status"), "failed");
  EXPECT_EQ(run.Get<std::string>("error_codes"), "E_STORAGE_POOL_FULL");
  EXPECT_EQ(run.Get<std::string>("trigger"), "schedule");
  EXPECT_TRUE(run.Get<bool>("no_snapshot"));
  EXPECT_EQ(app_->RawDB()
                ->MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshots WHERE user_id = $1", {user_id})
                .Get<std::int64_t>("n"),
            0);
  EXPECT_EQ(app_->RawDB()
                ->MustQueryRow("SELECT COUNT(*) AS n FROM system_events WHERE event_name = 'SnapshotCreatedScheduledV1'")
                .Get<std::int64_t>("n"),
            0);
  // The journal writes on its own thread: a moment for an entry that must
  // not come.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app_->RawDB()
                ->MustQueryRow("SELECT COUNT(*) AS n FROM file_activities WHERE user_id = $1",
                               {sundrel::model::Uuid().String()})
                .Get<std::int64_t>("n"),
            0);
  AwaitAlarmEvents({"scheduledPersonalDriveSnapshotFailedStorageFull"});
  s_->zdc->DriveQuotaSet(srv, "none");
}

// Hard retention at the console's limit of 4096 snapshots: another user's
// 4094 recorded snapshots and two of the owner's on the pool. A take pauses
// the drive, deletes its oldest snapshot first and takes the new one once
// that deletion is done; a prioritised deletion that fails leaves the drive
// un-paused with no pending retention, so the next take starts anew.
TEST_F(SnapshotWiringTest, HardRetentionAtTheConsolesLimitMakesRoomFirst) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  using nlohmann::json;
  Start();
  if (HasFatalFailure()) return;
  const auto user_id = owner_.basic.id.String();
  AddOwnerSnapshotSetting(10, "18:00", false);
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  auto count = [&] {
    return app_->RawDB()
        ->MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshots WHERE user_id = $1", {user_id})
        .Get<std::int64_t>("n");
  };
  auto ids = [&] { return OwnerSnapshots(); };
  auto paused = [&] {
    return app_->RawDB()
        ->MustQueryRow("SELECT paused FROM personal_drive_snapshot_settings WHERE user_id = $1", {user_id})
        .Get<bool>("paused");
  };
  auto take = [&] { return Send("POST", "/api/v1/snapshots/mydrive", owner_, h, json{{"description", "t"}}.dump()); };
  auto finished_runs = [&] { return OwnerRunsEnded(); };
  for (int i = 1; i <= 2; ++i) {
    auto r = take();
    ASSERT_EQ(r.status, 200) << r.body << Logs();
    ASSERT_TRUE(Eventually([&] { return count() == i && finished_runs() == i; }, 30s)) << Logs();
  }
  const auto before = ids();
  const fs::path snapshots = fs::path("/volume") / pool_ / ".srv/.sundrel/.snapshot/homes/olga";
  ASSERT_TRUE(fs::is_directory(snapshots / before[0])) << "the oldest is on the pool";

  // Another user's drive holds the rest of the console's 4096.
  const auto ben = AddUser("ben", false);
  app_->RawDB()->Exec("UPDATE policies SET quota = 1073741824 WHERE id = $1", {ben.applied_policy_id.String()});
  app_->RawDB()->Exec(
      "INSERT INTO personal_drive_snapshots (id, created_at, name, user_id) "
      "SELECT gen_random_uuid(), now() - interval '1 day', 'filler-' || g, $1 FROM generate_series(1, 4094) g",
      {ben.basic.id.String()});

  // The prioritised deletion fails: the database refuses to delete the
  // owner's snapshot rows.
  app_->RawDB()->Exec(
      "CREATE FUNCTION refuse_snapshot_delete() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'snapshot rows are kept'; END $$");
  app_->RawDB()->Exec(
      "CREATE TRIGGER refuse_snapshot_delete BEFORE DELETE ON personal_drive_snapshots FOR EACH ROW "
      "EXECUTE FUNCTION refuse_snapshot_delete()");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = take();
    EXPECT_NE(refused.status, 200) << refused.body;
    EXPECT_EQ(refused.body.find("paused already"), std::string::npos) << "attempt " << attempt << ": " << refused.body;
    EXPECT_FALSE(paused()) << "the rollback un-paused the drive";
    EXPECT_EQ(ids(), before);
  }
  EXPECT_EQ(finished_runs(), 2) << "no run of a take that never started";
  EXPECT_NE(Logs().find("snapshot rows are kept"), std::string::npos) << "refused for the failed deletion";
  app_->RawDB()->Exec("DROP TRIGGER refuse_snapshot_delete ON personal_drive_snapshots");

  // Now the retention goes through: the oldest goes first, then the take.
  auto r = take();
  ASSERT_EQ(r.status, 200) << r.body << Logs();
  ASSERT_TRUE(Eventually([&] { return finished_runs() == 3; }, 30s)) << Logs();
  const auto after = ids();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[1]);
  EXPECT_NE(after[1], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_FALSE(paused());
  EXPECT_TRUE(fs::is_directory(snapshots / after[1] / ".data")) << "the new snapshot exists";
  EXPECT_TRUE(Eventually([&] { return !fs::exists(snapshots / before[0]); }, 20s)) << "the oldest's folder is gone";
  EXPECT_NE(Logs().find("system snapshot limit reached, do hard retention"), std::string::npos);
  EXPECT_NE(Logs().find("doing hard retention for"), std::string::npos);
}

// A snapshot of the owner's drive taken over the route, then its items read
// and taken back: in place while their folder exists, else at the top of
// the drive under a free name; a link inside the snapshot never brings back
// what it points at outside the drive.
TEST_F(SnapshotWiringTest, ItemsOfASnapshotAreReadAndTakenBack) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  using nlohmann::json;
  Start();
  if (HasFatalFailure()) return;
  fs::create_directories(Personal("olga", "/Projects/2024"));
  std::ofstream(Personal("olga", "/Projects/2024/plan.txt")) << "first plan";
  fs::create_symlink("/etc/hostname", Personal("olga", "/Projects/host"));
  fs::create_directory_symlink("/etc", Personal("olga", "/Projects/etc"));

  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  // The drive's settings row, which takes need.
  AddOwnerSnapshotSetting(10, "18:00", false);
  auto taken = Send("POST", "/api/v1/snapshots/mydrive", owner_, h, json{{"description", "before"}}.dump());
  ASSERT_EQ(taken.status, 200) << taken.body << Logs();
  auto snapshot_of = [&]() -> std::string {
    auto row = app_->RawDB()->QueryRow("SELECT id::text AS id FROM personal_drive_snapshots WHERE user_id = $1",
                                       {owner_.basic.id.String()});
    return row ? row->Get<std::string>("id") : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !snapshot_of().empty(); }, 30s)) << Logs();
  const std::string id = snapshot_of();
  const std::string in_snapshot = "/snapshot/mydrive/" + id;
  std::ofstream(Personal("olga", "/Projects/2024/plan.txt"), std::ios::trunc) << "second plan";

  // Reading: a folder with its items, paths in the snapshot form.
  auto listed = Send("GET", "/api/v1/snapshot-resources" + in_snapshot + "/Projects/2024", owner_);
  ASSERT_EQ(listed.status, 200) << listed.body << Logs();
  const json folder = json::parse(listed.body)["data"];
  ASSERT_EQ(folder["items"].size(), 1u) << folder.dump();
  EXPECT_EQ(folder["items"][0].value("path", ""), in_snapshot + "/Projects/2024/plan.txt") << folder.dump();
  struct Read {
    std::string path;
    int status;
  };
  for (const Read& r : {Read{in_snapshot + "/Projects/missing.txt", 404}, Read{"/snapshot/mydrive", 400},
                        Read{"/mydrive/Projects", 400}, Read{in_snapshot, 200}}) {
    auto got = Send("GET", "/api/v1/snapshot-resources" + r.path, owner_);
    EXPECT_EQ(got.status, r.status) << r.path << ": " << got.body;
    if (r.status == 404) {
      EXPECT_EQ(got.body, "null");
    }
  }

  auto restore = [&](const std::string& url_path) {
    return Send("POST", "/api/v1/snapshot-resource-restorations", owner_, h, json{{"urlPath", url_path}}.dump());
  };
  // Nothing is taken back through a link of the snapshot that leaves it.
  EXPECT_EQ(restore(in_snapshot + "/Projects/etc/hostname").status, 403) << Logs();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Personal("olga", "/hostname"))));
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // In place while the folder is there.
  auto back = restore(in_snapshot + "/Projects/2024/plan.txt");
  ASSERT_EQ(back.status, 200) << back.body << Logs();
  EXPECT_EQ(back.body, "null");
  EXPECT_EQ(read(Personal("olga", "/Projects/2024/plan.txt")), "first plan");
  // Its folder gone: at the top, then under a free name.
  fs::remove_all(Personal("olga", "/Projects/2024"));
  ASSERT_EQ(restore(in_snapshot + "/Projects/2024/plan.txt").status, 200);
  ASSERT_EQ(restore(in_snapshot + "/Projects/2024/plan.txt").status, 200);
  EXPECT_EQ(read(Personal("olga", "/plan.txt")), "first plan");
  EXPECT_EQ(read(Personal("olga", "/plan (1).txt")), "first plan");

  // A link comes back as a link or not at all, never as the file it names.
  const fs::path live_link = Personal("olga", "/Projects/host");
  fs::remove(live_link);
  auto link = restore(in_snapshot + "/Projects/host");
  if (link.status == 200) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(live_link))) << "a copied link stays a link";
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(live_link))) << "a refused link leaves nothing";
  }

  // Refusals: no item below the snapshot's top, an item the snapshot lacks,
  // a blank body.
  EXPECT_EQ(restore(in_snapshot).status, 400);
  EXPECT_EQ(restore(in_snapshot + "/").status, 400);
  EXPECT_EQ(restore(in_snapshot + "/Projects/none.txt").status, 404);
  EXPECT_EQ(Send("POST", "/api/v1/snapshot-resource-restorations", owner_, h, R"({"urlPath": "  "})").status, 400);
}

// The same wiring on a console forced to ZFS: a mirror pool of the pool
// tool's stand-in with the owner's personal drive on it.
class ZfsSnapshotWiringTest : public sundrel::cmd::testing::ZfsWiring<SnapshotWiringTest> {};

// On ZFS a restore runs in the background, one in the whole console: a
// hybrid snapshot is refused for a passphrase drive before anything is
// deleted; a valid one deletes the newer snapshots, restores the drive and
// reports its progress to the owner's clients up to 100 with the restore
// trigger enabled again; meanwhile it names the drive being restored and
// refuses a second restore.
TEST_F(ZfsSnapshotWiringTest, ARestoreRemovesTheNewerSnapshotsAndRestoresTheDrive) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  using nlohmann::json;
  MarkAlarmEvents();
  StartZfs();
  if (HasFatalFailure()) return;
  const auto user_id = owner_.basic.id.String();
  AddOwnerSnapshotSetting(10, "18:00", false);
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  auto ids = [&] { return OwnerSnapshots(); };
  const fs::path plan = Personal("olga", "/plan.txt");
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(plan, std::ios::trunc) << "plan " << i;
    auto r = Send("POST", "/api/v1/snapshots/mydrive", owner_, h, json{{"description", "s"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << Logs();
    ASSERT_TRUE(Eventually([&] { return ids().size() == static_cast<std::size_t>(i); }, 30s)) << Logs();
    // The take's task ends after its row is there.
    ASSERT_TRUE(Eventually([&] { return OwnerRunsEnded("succeeded") == i; }, 30s)) << Logs();
  }
  std::ofstream(plan, std::ios::trunc) << "plan 4";
  const auto taken = ids();
  const fs::path snapshots = fs::path(sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, "olga")->RootSnapshotPath());
  for (const auto& id : taken) ASSERT_TRUE(fs::is_directory(snapshots / id)) << snapshots / id;

  struct Outcome {
    std::mutex mu;
    bool done = false;
    std::string error;
  };
  auto restore = [&](const std::string& id, const std::shared_ptr<Outcome>& out) {
    auto ctl = s_->snapshot->Snapshots()->DriveController(
        sundrel::model::drivepath::NewPathHelperFromMyDriveSnapshot(s_->console.service_paths, "olga", id, ""));
    ctl->RestoreSnapshot(vask::ctx::Background(), sundrel::model::Uuid::MustParse(id),
                         {sundrel::snapshot::interfaces::WithCallback(
                             [out](const std::exception_ptr& err, const std::vector<sundrel::model::Snapshot>&) {
                               std::lock_guard lock(out->mu);
                               out->done = true;
                               if (err) {
                                 try {
                                   std::rethrow_exception(err);
                                 } catch (const std::exception& e) {
                                   out->error = e.what();
                                 }
                               }
                             })});
  };
  auto finished = [](const std::shared_ptr<Outcome>& out) {
    std::lock_guard lock(out->mu);
    return out->done;
  };

  // The oldest snapshot is hybrid and the drive is not: refused, nothing deleted.
  // (The pool's list is made anew from what Init is given.)
  const auto profile = owner_.applied_policy_id;
  auto modes = [&](std::vector<sundrel::encryption::migration::mode::PersonalSnapshot> hybrid) {
    std::error_code ec;
    fs::remove(s_->encryption->Modes().ListFile(pool_), ec);
    s_->encryption->Modes().Init(pool_, {}, {}, hybrid, {{owner_.basic.id, profile}}, {});
  };
  modes({{owner_.basic.id, sundrel::model::Uuid::MustParse(taken[0])}});
  auto refused = std::make_shared<Outcome>();
  restore(taken[0], refused);
  ASSERT_TRUE(Eventually([&] { return finished(refused); }, 20s)) << Logs();
  EXPECT_NE(refused->error.find("hybrid"), std::string::npos) << refused->error;
  EXPECT_EQ(ids(), taken) << "every newer snapshot is still there";
  for (const auto& id : taken) EXPECT_TRUE(fs::is_directory(snapshots / id)) << id;
  EXPECT_EQ(testing::ReadFile(plan), "plan 4");
  modes({});

  // A valid restore, slowed at the daemon so that it can be watched.
  auto client = testing::DialClientEvents(app_->InternalAddr(), owner_);
  sundrel::platform::control::ZdcdFault slow;
  slow.delay = 1500ms;
  slow.times = 1;
  control().SetZdcdFault("OP_DRIVE_SNAPSHOT_RESTORE", slow);
  auto valid = std::make_shared<Outcome>();
  restore(taken[0], valid);
  EXPECT_TRUE(Eventually([&] { return SnapshotRestoringDrive(s_->late_snapshots)() == profile; }, 10s))
      << "the drive being restored is named by its storage profile";
  auto second = std::make_shared<Outcome>();
  try {
    restore(taken[0], second);
    ADD_FAILURE() << "a second restore was taken";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("concurrent snapshot operation"), std::string::npos) << e.what();
  }
  ASSERT_TRUE(Eventually([&] { return finished(valid); }, 30s)) << Logs();
  EXPECT_EQ(valid->error, "") << Logs();
  EXPECT_FALSE(finished(second)) << "the refused restore has no callback";
  EXPECT_EQ(ids(), std::vector<std::string>{taken[0]});
  EXPECT_EQ(testing::ReadFile(plan), "plan 1");
  EXPECT_TRUE(fs::is_directory(snapshots / taken[0]));
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_FALSE(fs::exists(snapshots / taken[i])) << taken[i];
  EXPECT_EQ(SnapshotRestoringDrive(s_->late_snapshots)(), sundrel::model::Uuid());

  const auto events = testing::ReadClientEvents(*client, 10s, [](const std::vector<testing::ClientEvent>& got) {
    return !got.empty() && got.back().first == "DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED";
  });
  std::vector<double> progress;
  bool disabled = false;
  for (const auto& [name, body] : events) {
    if (name == "DRIVE_SNAPSHOT_RESTORE_TRIGGER_DISABLED") disabled = true;
    if (name == "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS") {
      EXPECT_EQ(body.value("driveID", ""), profile.String()) << body.dump();
      EXPECT_EQ(body.value("totalDelCnt", -1), 2) << body.dump();
      progress.push_back(body.value("progress", -1.0));
    }
  }
  EXPECT_TRUE(disabled);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
  EXPECT_EQ(progress.back(), 100.0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED");
  AwaitAlarmEvents({});
}

}  // namespace
}  // namespace sundrel::cmd
