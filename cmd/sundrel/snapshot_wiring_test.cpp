// The snapshot manager through the start-up wiring, on platformd's LVM/Btrfs
// stand-in over a real PostgreSQL: the routine's cron job is registered, and
// a personal drive scheduled every 60 minutes from 08:00 with a maximum of
// three gets its snapshots when the schedules' clock (a test clock) reaches
// 08:00, 09:00, 10:00 and 11:00, with their run rows, folders on the pool,
// system events, the system user's activity entries and their count in the
// personal-drive listing's summary, the fourth deleting the oldest; and the items of a snapshot read and
// taken back over the v1 routes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/cron/clock.h"
#include "internal/model/uuid/uuid.h"
#include "internal/shareddrive/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/snapshot/schedule/schedule_manager.h"
#include "internal/userservice/service.h"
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
  ASSERT_TRUE(s_->snapshots);
  s_->post_setup.Run(app_->Logger("app"));  // the system event service among them

  // The routine runs on the program's cron jobs at its own second.
  bool routine = false;
  for (const auto& e : s_->cron->Entries()) {
    routine |= e.next_run && std::chrono::duration_cast<std::chrono::seconds>(e.next_run->time_since_epoch()).count() % 60 == 11;
  }
  EXPECT_TRUE(routine) << "the routine's cron entry";

  // 08:00 in the zone the schedules run in; the clock waits just before it.
  auto* schedules = dynamic_cast<sundrel::snapshot::schedule::ScheduleManager*>(s_->snapshots->ScheduleManager().get());
  ASSERT_NE(schedules, nullptr);
  const auto eight = schedules->Zone()->to_sys(date::local_days{date::year{2030} / 3 / 5} + 8h);
  clock->AdvanceTo(eight - 1min);

  // The schedule as a settings change leaves it, taken up by a reset.
  const auto user_id = owner_.basic.id.String();
  app_->RawDB()->Exec(
      "INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots, schedule_interval, schedule_weekdays, "
      "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable) "
      "VALUES ($1, $2, 3, 60, '*', '', '08:00', '20:00', true)",
      {sundrel::model::Uuid::NewRandom().String(), user_id});
  s_->snapshots->Reset();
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
  for (const auto& d : s_->users->GetPersonalDrives({sundrel::userservice::WithSnapshot()})) {
    if (d.storage_profile.basic.id == owner_.applied_policy_id) brief = nlohmann::json::parse(vask::meta::Marshal(d.snapshot));
  }
  ASSERT_TRUE(brief.has_value()) << "the owner's drive is listed";
  EXPECT_EQ(brief->value("totalCount", -1), 3) << brief->dump();
  EXPECT_EQ(brief->value("maxCount", -1), 3) << brief->dump();
  EXPECT_EQ(SnapshotRestoringDrive(*s_)(), sundrel::model::Uuid()) << "no restore runs";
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

  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  // The drive's settings row, which takes need.
  app_->RawDB()->Exec(
      "INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots, schedule_interval, schedule_weekdays, "
      "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable) "
      "VALUES ($1, $2, 10, 60, '*', '', '08:00', '18:00', false)",
      {sundrel::model::Uuid::NewRandom().String(), owner_.basic.id.String()});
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
    if (r.status == 404) EXPECT_EQ(got.body, "null");
  }

  auto restore = [&](const std::string& url_path) {
    return Send("POST", "/api/v1/snapshot-resource-restorations", owner_, h, json{{"urlPath", url_path}}.dump());
  };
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
  EXPECT_EQ(restore(in_snapshot + "/Projects/none.txt").status, 500);
  EXPECT_EQ(Send("POST", "/api/v1/snapshot-resource-restorations", owner_, h, R"({"urlPath": "  "})").status, 400);
}

}  // namespace
}  // namespace sundrel::cmd
