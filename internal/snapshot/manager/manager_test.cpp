#include "internal/snapshot/manager/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "internal/cron/manager.h"
#include "internal/shareddriveevent/event.h"
#include "internal/snapshot/core/core_fixture.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/schedule/schedule_manager.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::manager {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// A restore's registration can be held until released, or refused (a
// hybrid snapshot into a passphrase drive).
struct HeldOpCenter : task::OpCenter {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true, holding = false, refuse = false;
  std::function<void()> RegisterTakeDriveSnapshot(const std::string&, const Uuid&) override { return [] {}; }
  std::function<void()> RegisterRestoreFromSnapshot(const std::string&, const Uuid&) override {
    std::unique_lock lock(mu);
    if (refuse) throw vask::errors::Invalid("hybrid snapshot cannot be restored into a passphrase drive");
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return [] {};
  }
  void WaitHolding() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

// Drives are alice's (personal, pool "pool") and "team" (shared).
class ManagerTest : public core::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db().Exec("INSERT INTO policies (id, name, quota, enable, storage_pool_id) VALUES ($1, 'p', 10, true, 'pool')",
              {profile_.String()});
    db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'alice', $2)",
              {alice_.String(), profile_.String()});
    db().Exec("INSERT INTO shared_drives (id, name, storage_pool_id) VALUES ($1, 'team', 'pool')", {team_.String()});
    fs::create_directories(srv_ / ".snapshot/homes/alice");
    fs::create_directories(srv_ / ".snapshot/team");
    settings_.schedule_overview_max_past = 3;
    settings_.schedule_overview_max_future = 3;
    settings_.schedule_overview_past = 1;
    settings_.schedule_overview_future = 1;
  }
  void TearDown() override {
    ops_->Release();
    mgr_.reset();
    CoreFixture::TearDown();
  }
  std::shared_ptr<Manager>& Make() {
    manager::Deps d;
    d.db = handle();
    d.zdc = zdc_.get();
    d.cleaner = cleaner_;
    d.notifier = core::NewLoggingRestoreNotifier(log_.Logger());
    d.file_system_type = "Btrfs";
    d.logger = log_.Logger();
    d.service_paths = &Paths();
    d.is_setup = [this] { return setup_; };
    d.timezone = [this] { return zone_; };
    d.last_restore_succeeded = [this] { return restored_ok_; };
    d.pool_ids = [] { return std::vector<std::string>{"pool"}; };
    d.provision_state = [this](const std::string&) { return state_; };
    d.subvol_items = [this] { return DeletedEntries(); };
    d.user_full_names = [this] {
      return std::map<Uuid, model::UserFullName>{{alice_, {alice_, "Alice", "Doe", "Alice Doe"}}};
    };
    d.setup_retry_delay = std::chrono::milliseconds(1);
    d.cron = cron_;
    d.op_center = ops_;
    d.file_system_type = fs_type_;
    d.spawn = Deps().spawn;
    mgr_ = NewManager(d, settings_);
    return mgr_;
  }
  model::drivepath::PathHelper Alice() { return model::drivepath::NewPathHelperFromMyDriveSnapshot(Paths(), "alice", snap_, ""); }
  model::drivepath::PathHelper Team() { return model::drivepath::NewPathHelperFromSharedDriveSnapshot(Paths(), "team", snap_, ""); }
  const std::string snap_ = Uuid::NewRandom().String();
  void Schedule(bool personal, const Uuid& key, int max, bool enable, int interval = 60) {
    db().Exec(std::string("INSERT INTO ") +
                  (personal ? "personal_drive_snapshot_settings (id, user_id" : "shared_drive_snapshot_settings (id, shared_drive_id") +
                  ", max_snapshots, schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, "
                  "schedule_last_run_time, schedule_enable, paused) VALUES ($1, $2, $3, $4, '*', '', '00:00', '23:59', $5, true)",
              {Uuid::NewRandom().String(), key.String(), static_cast<std::int64_t>(max),
               static_cast<std::int64_t>(interval), enable});
  }
  bool Paused(bool personal, const Uuid& key) {
    return db().MustQueryRow(personal ? "SELECT paused FROM personal_drive_snapshot_settings WHERE user_id = $1"
                                      : "SELECT paused FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1",
                             {key.String()})
        .Get<bool>("paused");
  }
  bool HasJob(const Uuid& key, const model::SnapshotSchedule& s) {
    auto schedules = std::dynamic_pointer_cast<schedule::ScheduleManager>(mgr_->ScheduleManager());
    try {
      schedules->GetNextScheduledTime(key, s);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  model::SnapshotSchedule Every(int minutes) {
    model::SnapshotSchedule s;
    s.interval = minutes;
    s.weekdays = "*";
    s.first_run_time = "00:00";
    s.last_run_time = "23:59";
    s.enable = true;
    return s;
  }

  Settings settings_;
  std::shared_ptr<cron::Manager> cron_;  // empty: the manager makes one
  std::shared_ptr<Manager> mgr_;
  std::shared_ptr<HeldOpCenter> ops_ = std::make_shared<HeldOpCenter>();
  std::string fs_type_ = "Btrfs";
  bool setup_ = true, restored_ok_ = true;
  int state_ = kProvisioned;
  std::string zone_ = "UTC";
  Uuid alice_ = Uuid::NewRandom(), team_ = Uuid::NewRandom(), profile_ = Uuid::NewRandom();
};

TEST_F(ManagerTest, SettingsReadZeroForMissingKeys) {
  auto s = SettingsFromSection(vask::config::Section("snapshot", nlohmann::json::object()));
  EXPECT_EQ(s.run_max_history.count(), 0);
  EXPECT_FALSE(s.hard_retention);
  EXPECT_EQ(s.schedule_overview_max_past, 0);
  auto full = SettingsFromSection(vask::config::Section(
      "snapshot", nlohmann::json::parse(R"({"snapshotRunMaxHistory": "720h", "hardRetention": true,
        "scheduleOverview": {"pastDays": 7, "futureDays": 6, "maxPastDays": 31, "maxFutureDays": 30,
        "busyDayThreshold": 10}})")));
  EXPECT_EQ(full.run_max_history, std::chrono::hours(720));
  EXPECT_TRUE(full.hard_retention);
  EXPECT_EQ(full.schedule_overview_past, 7);
  EXPECT_EQ(full.schedule_overview_future, 6);
  EXPECT_EQ(full.schedule_overview_max_past, 31);
  EXPECT_EQ(full.schedule_overview_max_future, 30);
  EXPECT_EQ(full.schedule_busy_day_threshold, 10);
}

TEST_F(ManagerTest, ControllersByPath) {
  auto& m = Make();
  EXPECT_NO_THROW(m->DriveController(Alice()));
  EXPECT_NO_THROW(m->DriveSettingController(Team()));
  EXPECT_NO_THROW(m->DriveSummaryController(Alice()));
  try {
    m->DriveSummaryController(Team());
    FAIL() << "summary controller of a shared drive";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "invalid drive path");
  }
  EXPECT_THROW(m->DriveController(model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/")), std::exception);
  for (const auto& [ph, text] : {std::pair{model::drivepath::NewPathHelperFromMyDriveSnapshot(Paths(), "bob", snap_, ""), "user: not found"},
                                 std::pair{model::drivepath::NewPathHelperFromSharedDriveSnapshot(Paths(), "gone", snap_, ""),
                                           "shared drive: not found"}}) {
    try {
      m->DriveController(ph);
      FAIL() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeNotFound));
    }
  }
}

TEST_F(ManagerTest, ResetAppliesEverySchedulesAndClearsPauses) {
  Schedule(true, alice_, 3, true);
  Schedule(false, team_, 3, false);
  auto& m = Make();
  m->Reset();
  EXPECT_TRUE(HasJob(alice_, Every(60)));
  EXPECT_FALSE(Paused(true, alice_));
  EXPECT_FALSE(Paused(false, team_));

  // A time-zone change rebuilds the jobs and clears pauses again.
  db().Exec("UPDATE personal_drive_snapshot_settings SET paused = true");
  zone_ = "Europe/Berlin";
  m->OnTimezoneChanged();
  EXPECT_FALSE(Paused(true, alice_));
  EXPECT_TRUE(log_.Contains("all tasks have been updated to follow the schedule of the new timezone: Europe/Berlin"));
  db().Exec("UPDATE personal_drive_snapshot_settings SET paused = true");
  m->OnTimezoneChanged();  // the same zone: nothing happens
  EXPECT_TRUE(Paused(true, alice_));
  EXPECT_TRUE(log_.Contains("timezone has already been set to Europe/Berlin"));
}

TEST_F(ManagerTest, RoutinePrunesOnlyWithAHistoryAge) {
  auto old_run = [&] {
    db().Exec(
        "INSERT INTO personal_drive_snapshot_runs (id, created_at, updated_at, trigger, status, error_codes, user_id) "
        "VALUES ($1, now() - interval '2 hours', now(), 'schedule', 'succeeded', '', $2)",
        {Uuid::NewRandom().String(), alice_.String()});
  };
  auto runs = [&] {
    return db().MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshot_runs").Get<std::int64_t>("n");
  };
  old_run();
  Make()->Routine();
  EXPECT_EQ(runs(), 1);  // no age: nothing pruned
  EXPECT_EQ(log_.Count("snapshotRunMaxHistory is not set"), 1);

  settings_.run_max_history = std::chrono::hours(1);
  setup_ = false;
  Make()->Routine();
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(log_.Contains("system not setup, skip snapshot routine"));
  setup_ = true;
  restored_ok_ = false;
  mgr_->Routine();
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(log_.Contains("last restore was failed, skip snapshot routine"));
  restored_ok_ = true;
  mgr_->Routine();
  EXPECT_EQ(runs(), 0);
}

TEST_F(ManagerTest, PoolReadyRecoversUnlessTheConsoleRestoreFailed) {
  Schedule(false, team_, 1, false);
  auto ids = AddRows(false, team_, "UU");  // above its maximum
  db().Exec("DELETE FROM shared_drive_snapshots");  // the rows went with the console restore
  auto& m = Make();
  auto hook = m->OnStoragePoolReady();

  restored_ok_ = false;
  hook(vask::ctx::Background(), "pool", "", "");
  EXPECT_TRUE(Rows(false, team_).empty());
  EXPECT_TRUE(log_.Contains("last restore was failed, skip storage pool pool ready handle"));

  restored_ok_ = true;
  hook(vask::ctx::Background(), "pool", "", "");
  EXPECT_EQ(Rows(false, team_), (std::set<Uuid>{ids[0], ids[1]}));
  auto mismatches = m->GetMismatches();
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0].details.drive_id, team_);
  EXPECT_EQ(m->DismissMismatches(), 1u);
  EXPECT_EQ(m->DismissMismatches(), 0u);

  setup_ = false;
  hook(vask::ctx::Background(), "pool", "", "");
  EXPECT_TRUE(log_.Contains("system not setup, skip storage pool pool ready handle"));
}

TEST_F(ManagerTest, HardRetentionContinuesWhenItsDeletionCompletes) {
  settings_.hard_retention = true;
  Schedule(true, alice_, 2, false);
  db().Exec("UPDATE personal_drive_snapshot_settings SET paused = false");
  auto old = AddRows(true, alice_, "UU");
  auto& m = Make();
  model::Snapshot s;
  s.basic.id = Uuid::NewRandom();
  std::promise<std::string> done;
  m->DriveController(Alice())
      ->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s,
                     {interfaces::WithCallback([&](const std::exception_ptr& err, const std::vector<model::Snapshot>&) {
                       done.set_value(err ? "failed" : "");
                     })});
  EXPECT_TRUE(Paused(true, alice_));
  JoinBackground();
  auto deleted = DeletedEntries();
  ASSERT_EQ(deleted.size(), 1u);
  // The queued deletion counts against the drive in the overview.
  auto overview = m->GetPersonalDriveSnapshotOverview(vask::ctx::Background());
  ASSERT_EQ(overview.size(), 1u);
  EXPECT_EQ(overview[0].summary.total_count, 1);
  EXPECT_EQ(overview[0].summary.deletion_count, 1);

  m->OnSnapshotDeletionComplete("not-a-deletion");
  m->OnSnapshotDeletionComplete(zdc::snapshot::DeferredDeletionName(true, false, team_));
  EXPECT_TRUE(Paused(true, alice_));
  m->OnSnapshotDeletionComplete(deleted[0]);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), "");
  EXPECT_FALSE(Paused(true, alice_));
  EXPECT_EQ(Rows(true, alice_), (std::set<Uuid>{old[1], s.basic.id}));
}

TEST_F(ManagerTest, Overviews) {
  Schedule(false, team_, 5, true);
  AddRows(false, team_, "LU");
  // A user whose profile has no quota has no personal drive.
  Uuid bob = Uuid::NewRandom(), none = Uuid::NewRandom();
  db().Exec("INSERT INTO policies (id, name, quota) VALUES ($1, 'q0', 0)", {none.String()});
  db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'bob', $2)", {bob.String(), none.String()});
  AddRows(true, bob, "U");
  auto& m = Make();
  m->Reset();
  auto o = m->GetSnapshotOverview(vask::ctx::Background());
  ASSERT_EQ(o.personal_drives.size(), 1u);
  const auto& alice = o.personal_drives[0];
  EXPECT_EQ(alice.user_id, alice_);
  EXPECT_EQ(alice.storage_profile_id, profile_);
  EXPECT_TRUE(alice.summary.setting_id.IsNil());
  EXPECT_EQ(alice.summary.max_count, 0);
  EXPECT_EQ(alice.summary.total_count, 0);
  ASSERT_EQ(o.shared_drives.size(), 1u);
  const auto& team = o.shared_drives[0];
  EXPECT_EQ(team.shared_drive_name, "team");
  EXPECT_EQ(team.summary.total_count, 2);
  EXPECT_EQ(team.summary.locked_count, 1);
  EXPECT_EQ(team.summary.max_count, 5);
  EXPECT_NE(team.summary.next_snapshot_time, model::Time{});
  EXPECT_EQ(team.summary.coverage_size, 0);  // Btrfs
  EXPECT_FALSE(team.summary.restore_trigger_disabled);
  EXPECT_TRUE(m->WhoIsBeingRestored().IsNil());
}

TEST_F(ManagerTest, OneRestoreInTheConsoleOnZFS) {
  fs_type_ = "ZFS";
  Schedule(true, alice_, 5, false);
  auto ids = AddRows(true, alice_, "UUU");
  auto& m = Make();
  std::promise<std::string> done;
  m->DriveController(Alice())->RestoreSnapshot(
      vask::ctx::Background(), ids[0],
      {interfaces::WithCallback([&](const std::exception_ptr& err, const std::vector<model::Snapshot>&) {
        done.set_value(err ? "failed" : "");
      })});
  ops_->WaitHolding();  // in the background, registered before anything is deleted
  EXPECT_EQ(m->WhoIsBeingRestored(), profile_);
  auto summary = m->DriveSummaryController(Alice())->GetSnapshotSummary(vask::ctx::Background());
  EXPECT_TRUE(summary.restoring_drive);
  EXPECT_TRUE(summary.restore_trigger_disabled);
  auto o = m->GetSnapshotOverview(vask::ctx::Background());
  ASSERT_EQ(o.personal_drives.size(), 1u);
  ASSERT_EQ(o.shared_drives.size(), 1u);
  EXPECT_TRUE(o.personal_drives[0].summary.restoring_drive);
  EXPECT_TRUE(o.personal_drives[0].summary.restore_trigger_disabled);
  EXPECT_FALSE(o.shared_drives[0].summary.restoring_drive);
  EXPECT_TRUE(o.shared_drives[0].summary.restore_trigger_disabled);
  // A restore of another drive's snapshot waits for none: it is refused.
  const auto team_ids = AddRows(false, team_, "U");
  try {
    m->DriveController(Team())->RestoreSnapshot(vask::ctx::Background(), team_ids[0]);
    FAIL() << "second restore accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeConcurrent)) << e.what();
  }
  EXPECT_EQ(Rows(true, alice_).size(), 3u);
  ops_->Release();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  f.get();
  for (int i = 0; i < 200 && !m->WhoIsBeingRestored().IsNil(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(m->WhoIsBeingRestored().IsNil());
}

TEST_F(ManagerTest, RefusedRestoreOnZFSDeletesNothing) {
  fs_type_ = "ZFS";
  ops_->refuse = true;
  Schedule(true, alice_, 5, false);
  auto ids = AddRows(true, alice_, "ULU");
  auto& m = Make();
  std::promise<std::string> done;
  m->DriveController(Alice())->RestoreSnapshot(
      vask::ctx::Background(), ids[0],
      {interfaces::WithCallback([&](const std::exception_ptr& err, const std::vector<model::Snapshot>&) {
        std::string text;
        try {
          if (err) std::rethrow_exception(err);
        } catch (const std::exception& e) {
          text = e.what();
        }
        done.set_value(text);
      })});
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get().rfind("register op: ", 0), 0u);
  JoinBackground();
  EXPECT_EQ(Rows(true, alice_), (std::set<Uuid>{ids[0], ids[1], ids[2]}));
  EXPECT_TRUE(DeletedEntries().empty());
}

// The cron manager on a clock of the test's own: a personal drive scheduled
// every 60 minutes from 08:00 with maximum 3 gets a snapshot at each run; the
// fourth run retains the oldest away through a deferred deletion.
TEST_F(ManagerTest, ScheduledRunsTakeAndRetain) {
  date::sys_days day = date::year{2026} / 3 / 2;
  auto clock = std::make_shared<cron::FakeClock>(day + std::chrono::hours(7) + std::chrono::minutes(59));
  cron_ = std::shared_ptr<cron::Manager>(cron::New(log_.Logger(), {cron::WithTimeWrapper(clock)}));
  try {
    cron_->ChangeTimezone("UTC");
  } catch (const std::exception& e) {
    ASSERT_TRUE(vask::errors::HasCode(e, vask::errors::codes::kCronTimezoneAlreadySet)) << e.what();
  }
  db().Exec(
      "INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots, schedule_interval, schedule_weekdays, "
      "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable) "
      "VALUES ($1, $2, 3, 60, '*', '', '08:00', '20:00', true)",
      {Uuid::NewRandom().String(), alice_.String()});
  auto& m = Make();
  m->Reset();
  auto finished = [&] {
    return db()
        .MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshot_runs WHERE status IN ('succeeded', 'failed')")
        .Get<std::int64_t>("n");
  };
  for (int hour = 8; hour <= 11; ++hour) {
    SCOPED_TRACE(hour);
    clock->AdvanceTo(day + std::chrono::hours(hour));
    for (int i = 0; i < 500 && finished() < hour - 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(finished(), hour - 7);
  }
  JoinBackground();
  std::int64_t with_snapshot = 0;
  for (const auto& r : db().Query("SELECT status, snapshot_id, trigger FROM personal_drive_snapshot_runs")) {
    EXPECT_EQ(r.Get<std::string>("status"), "succeeded");
    EXPECT_EQ(r.Get<std::string>("trigger"), "schedule");
    with_snapshot += !r.IsNull("snapshot_id");
  }
  EXPECT_EQ(with_snapshot, 4);
  EXPECT_EQ(Rows(true, alice_).size(), 3u);
  auto deleted = DeletedEntries();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].rfind("user_" + alice_.String() + "_", 0), 0u) << deleted[0];
}

struct WindowCase {
  const char* name;
  int past, future;
  const char* error;  // empty: accepted
};

class ScheduleWindow : public ManagerTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ScheduleWindow, Limits) {
  const auto& c = GetParam();
  auto& m = Make();
  try {
    m->GetScheduleOverview(vask::ctx::Background(), {interfaces::WithPastDays(c.past), interfaces::WithFutureDays(c.future)});
    EXPECT_STREQ(c.error, "");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), c.error);
    EXPECT_TRUE(log_.Contains("invalid schedule overview parameter: "));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheduleWindow,
                         ::testing::Values(WindowCase{"atLimits", 3, 3, ""}, WindowCase{"zero", 0, 0, ""},
                                           WindowCase{"pastNegative", -1, 0, "past days -1 is lower than 0"},
                                           WindowCase{"pastAbove", 4, 0, "past days 4 exceeds limit 3"},
                                           WindowCase{"futureNegative", 0, -1, "future days -1 is lower than 0"},
                                           WindowCase{"futureAbove", 0, 4, "future days 4 exceeds limit 3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, ScheduleOverviewAndBusyDays) {
  Schedule(true, alice_, 5, true, 60);
  Schedule(false, team_, 5, true, 720);
  for (int i = 0; i < 2; ++i)
    db().Exec(
        "INSERT INTO personal_drive_snapshot_runs (id, created_at, updated_at, trigger, status, error_codes, user_id) "
        "VALUES ($1, now(), now(), 'schedule', 'succeeded', '', $2)",
        {Uuid::NewRandom().String(), alice_.String()});
  auto& m = Make();
  auto o = m->GetScheduleOverview(vask::ctx::Background(), {interfaces::WithPastDays(0), interfaces::WithFutureDays(1)});
  ASSERT_EQ(o.occurred_runs.size(), 2u);
  for (const auto& r : o.occurred_runs) {
    ASSERT_TRUE(r.user);
    EXPECT_EQ(r.user->full_name, "Alice Doe");
  }
  // Tomorrow is a whole day: 24 hourly runs and two of the shared drive.
  const auto now = std::chrono::system_clock::now();
  int alice_runs = 0, team_runs = 0;
  for (const auto& r : o.scheduled_runs) {
    EXPECT_GE(r.scheduled_at, now - std::chrono::seconds(5));
    (r.user ? alice_runs : team_runs)++;
  }
  EXPECT_GE(alice_runs, 24);
  EXPECT_LE(alice_runs, 48);
  EXPECT_GE(team_runs, 2);
  EXPECT_TRUE(std::is_sorted(o.scheduled_runs.begin(), o.scheduled_runs.end(),
                             [](const auto& a, const auto& b) { return a.scheduled_at < b.scheduled_at; }));

  settings_.schedule_busy_day_threshold = 26;
  auto busy = Make()->GetScheduleBusyDays(vask::ctx::Background(), {interfaces::WithPastDays(0),
                                                                    interfaces::WithFutureDays(1)});
  ASSERT_EQ(busy.size(), 1u);  // only tomorrow has all of its runs
  EXPECT_EQ(busy[0].scheduled_runs, 26);
}

TEST_F(ManagerTest, SharedDriveStatusTurnsTheScheduleOnAndOff) {
  Schedule(false, team_, 3, false);
  auto& m = Make();
  auto enabled = [&] {
    return db().MustQueryRow("SELECT schedule_enable FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1",
                             {team_.String()})
        .Get<bool>("schedule_enable");
  };
  // Through the change subject: a rename does nothing, a status change does.
  shareddriveevent::ChangeSubject changes;
  OnSharedDriveChanged(m, changes);
  model::SharedDrive team;
  team.basic.id = team_;
  team.name = "team";
  team.status = "active";
  changes.Publish(shareddriveevent::NewUpdateEvent(team, {.update_name = shareddriveevent::UpdateName{}}));
  EXPECT_FALSE(enabled());
  changes.Publish(shareddriveevent::NewUpdateEvent(team, {.update_status = shareddriveevent::UpdateStatus{"deactivated"}}));
  EXPECT_TRUE(enabled());
  m->OnSharedDriveStatusChanged(team_, "team", "active");
  EXPECT_TRUE(enabled());
  m->OnSharedDriveStatusChanged(team_, "team", "deactivated");
  EXPECT_FALSE(enabled());
  m->OnSharedDriveStatusChanged(team_, "team", "unknown");
  EXPECT_FALSE(enabled());
  m->OnSharedDriveStatusChanged(Uuid::NewRandom(), "gone", "active");
  EXPECT_TRUE(log_.Contains("on update shared drive status: get shared drive ["));
}

}  // namespace
}  // namespace sundrel::snapshot::manager
