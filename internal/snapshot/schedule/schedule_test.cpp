/*
 * Tests schedules at two levels. The first fixture puts ScheduleManager on a cron manager, without
 * a database, and checks run times, errors and whether a job exists. The second calls the job
 * functions by hand against a migrated database, with a fake controller that finishes its takes on
 * the spot. Notices and journal entries land in plain lists that can be read once the job returns.
 * Events pass through an EventCenter to a recorder, and tests have to wait for those.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <date/tz.h>

#include "internal/cron/manager.h"
#include "internal/model/shared_drive.h"
#include "internal/model/testing/users.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/schedule/jobs.h"
#include "internal/snapshot/schedule/schedule_manager.h"
#include "internal/zdpath/service_path.h"
#include "proto/sysevent/settings_snapshots.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::snapshot::schedule {
namespace {

using namespace std::chrono_literals;
using model::Uuid;

// Weekdays come before days of the month, and these tests fill one of the two and leave the other
// empty. The interval is in minutes.
model::SnapshotSchedule Schedule(std::string weekdays, std::string monthdays, std::string first, std::string last,
                                 std::int64_t interval, bool enable = true) {
  model::SnapshotSchedule s;
  s.weekdays = std::move(weekdays);
  s.monthdays = std::move(monthdays);
  s.first_run_time = std::move(first);
  s.last_run_time = std::move(last);
  s.interval = interval;
  s.enable = enable;
  return s;
}

class Schedules : public ::testing::Test {
 protected:
  void SetUp() override {
    cron_ = cron::New(log_.Logger());
    // At builds UTC instants and Clock prints them in UTC, so the jobs have to run in that zone
    // too for "08:00" to mean the same in all three.
    cron_->ChangeTimezone("UTC");
    schedules_ = std::make_shared<ScheduleManager>(cron_, log_.Logger());
  }
  static model::Time At(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    using namespace date;
    return sys_days{year{y} / month{m} / day{d}} + std::chrono::hours(h) + std::chrono::minutes(min);
  }
  // The day is part of the text ("02 08:00"), so a run that lands on the wrong date fails the
  // comparison.
  static std::vector<std::string> Clock(const std::vector<model::Time>& times) {
    std::vector<std::string> out;
    for (auto t : times) out.push_back(date::format("%d %H:%M", std::chrono::floor<std::chrono::minutes>(t)));
    return out;
  }
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<cron::Manager> cron_;
  std::shared_ptr<ScheduleManager> schedules_;
  Uuid drive_ = Uuid::NewRandom();
};

// Runs step from the first time by the interval, up to and including the last. 08:00 in steps of
// 240 minutes reaches 20:00 exactly; in steps of 300 it gives 08:00, 13:00 and 18:00 and stops, as
// 23:00 is past the end.
TEST_F(Schedules, DaysOfASchedule) {
  struct Case {
    const char* name;
    model::SnapshotSchedule schedule;
    // Carries a time as well as a date: asked at 10:30, an hourly schedule from 08:00 to 11:00 has
    // just the 11:00 run left.
    model::Time day;
    // Empty when the date is not listed: 3 March 2026 is a Tuesday, which "1,3" leaves out, and
    // the 16th is not in "1,15,L". L stands for the month's last day, here 28 February.
    std::vector<std::string> runs;
  };
  // 2026-03-01 is a Sunday.
  const std::vector<Case> cases = {
      {"every 240 min", Schedule("*", "", "08:00", "20:00", 240), At(2026, 3, 2), {"02 08:00", "02 12:00", "02 16:00", "02 20:00"}},
      {"every 300 min", Schedule("*", "", "08:00", "20:00", 300), At(2026, 3, 2), {"02 08:00", "02 13:00", "02 18:00"}},
      {"hourly from 10:30", Schedule("1", "", "08:00", "11:00", 60), At(2026, 3, 2, 10, 30), {"02 11:00"}},
      {"not a listed weekday", Schedule("1,3", "", "08:00", "20:00", 60), At(2026, 3, 3), {}},
      {"monthly 1st", Schedule("", "1,15,L", "09:00", "09:00", 60), At(2026, 3, 1), {"01 09:00"}},
      {"monthly 15th", Schedule("", "1,15,L", "09:00", "09:00", 60), At(2026, 3, 15), {"15 09:00"}},
      {"monthly last day", Schedule("", "1,15,L", "09:00", "09:00", 60), At(2026, 2, 28), {"28 09:00"}},
      {"monthly other day", Schedule("", "1,15,L", "09:00", "09:00", 60), At(2026, 3, 16), {}},
  };
  // No job is applied for the drive beforehand; the runs come from the schedule alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Clock(schedules_->ScheduleOfDay(drive_, c.day, c.schedule)), c.runs);
  }
}

TEST_F(Schedules, DisabledScheduleHasNoRunsAndNoJob) {
  auto off = Schedule("*", "", "08:00", "20:00", 60, false);
  for (auto fn : {std::function<void()>([&] { schedules_->ScheduleOfDay(drive_, At(2026, 3, 2), off); }),
                  std::function<void()>([&] { schedules_->GetNextScheduledTime(drive_, off); })}) {
    try {
      fn();
      // Does not end the test, unlike FAIL, so the second query is still tried when the first one
      // wrongly succeeds.
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeScheduleNotEnabled));
    }
  }
  // One run a minute all day long, so a next run is close whatever time the test starts.
  auto on = Schedule("*", "", "00:00", "23:59", 1);
  schedules_->ApplySchedule(drive_, on, [] {});
  EXPECT_NO_THROW(schedules_->GetNextScheduledTime(drive_, on));
  // Off removes the job again.
  schedules_->ApplySchedule(drive_, off, [] {});
  // Asks with `on`, because `off` would throw for being disabled even if the job were still there.
  EXPECT_THROW(schedules_->GetNextScheduledTime(drive_, on), std::exception);
}

TEST_F(Schedules, BadDayListsAreRefusedWithTheDrive) {
  try {
    // The day 1 is listed twice, which fails while the job is being built; the cron manager's Set
    // is not reached.
    schedules_->ApplySchedule(drive_, Schedule("", "1,1", "08:00", "09:00", 60), [] {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to get cronjob for " + drive_.String())) << e.what();
  }
  try {
    // The day list is valid here, so the job is built. It is the cron manager that refuses an end
    // before the start, hence the other prefix.
    schedules_->ApplySchedule(drive_, Schedule("*", "", "09:00", "08:00", 60), [] {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to set cronjob for " + drive_.String())) << e.what();
  }
}

// The events a scheduled run reported.
struct Recorder : eventcenter::EventService, eventcenter::EventHandler {
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lock(mu);
    // Message name, a space and the one-line text form, as the expected strings below spell it.
    messages.push_back(m->GetDescriptor()->name() + " " + m->ShortDebugString());
    cv.notify_all();
  }
  void HandleEvents(const std::vector<eventcenter::SysEvent>& events) override {
    std::lock_guard lock(mu);
    for (const auto& e : events) legacy.push_back(e.type);
    cv.notify_all();
  }
  // Waits for both lists, since an outcome is reported in the new and in the legacy form and the
  // two need not arrive together. False after five seconds. Locks `mu` itself, so the caller must
  // not hold it.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return messages.size() >= n && legacy.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages, legacy;
};

// A controller whose take ends at once with the chosen error.
struct FakeController : interfaces::DriveController {
  // Handed to the callback as the take's result; null means success.
  std::exception_ptr outcome;
  // If set, thrown before the take is recorded: the take never starts and no callback runs.
  std::exception_ptr refuse;
  // Points to the fixture's list, which SetUp fills in before a job runs.
  std::vector<std::string>* takes;
  void DeleteSnapshot(const interfaces::Ctx&, const Uuid&, const interfaces::Options&) override {}
  void DeleteSnapshots(const interfaces::Ctx&, const interfaces::Options&) override {}
  std::vector<model::Snapshot> GetSnapshots(const interfaces::Ctx&, interfaces::Pagination*,
                                            const interfaces::Options&) override {
    return {};
  }
  void RestoreSnapshot(const interfaces::Ctx&, const Uuid&, const interfaces::Options&) override {}
  void TakeSnapshot(const interfaces::Ctx&, std::string_view trigger, model::Snapshot& s,
                    const interfaces::Options& options) override {
    if (refuse) std::rethrow_exception(refuse);
    takes->push_back(std::string(trigger) + " " + s.description);
    // Goes into the snapshot that the callback hands on, not into the copy the job captured before
    // the call.
    s.basic.created_at = std::chrono::system_clock::now();
    auto c = interfaces::Apply(options);
    // Called before TakeSnapshot returns, on failure too, so notices and journal entries are
    // complete once the job function is back.
    c.callback(outcome, {s});
  }
  void UpdateSnapshot(const interfaces::Ctx&, const Uuid&, const model::SnapshotUpdate&,
                      const interfaces::Options&) override {}
};

struct FakeFactory : interfaces::DriveControllerFactory {
  std::shared_ptr<FakeController> ctl = std::make_shared<FakeController>();
  std::vector<std::string> paths;
  std::shared_ptr<interfaces::DriveController> DriveController(const model::drivepath::PathHelper& ph) override {
    // Notes the kind of drive and its name, so a test can tell which path the job built.
    paths.push_back(ph.IsMyDriveSnapshot() ? "my " + ph.Username() : "shared " + ph.SharedDriveName());
    return ctl;
  }
};

class ScheduledRuns : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // As in any fixture on top of this base, a skip there does not stop this function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    cron_ = cron::New(log_.Logger());
    schedules_ = std::make_shared<ScheduleManager>(cron_, log_.Logger());
    factory_->ctl->takes = &takes_;
    // The recorder plays two parts: as the center's service it gets the protobuf messages, as an
    // attached handler the legacy events.
    center_ = std::make_shared<eventcenter::EventCenter>(recorder_);
    recorder_handle_ = center_->Attach(recorder_);
    alice_ = model::testing::CreateUserWithPersonalDrive(db(), "alice");
    model::SharedDrive team;
    team.name = "team";
    model::CreateSharedDrive(db(), team);
    team_ = team.basic.id;
  }
  // The functions write to the fixture's members, so a getter made from them must not outlive the
  // test. Results of separate calls share the same cron manager, controller factory and event
  // center.
  JobDeps Deps() {
    JobDeps d;
    d.service_paths = &paths_;
    d.controllers = factory_;
    d.schedules = schedules_;
    d.db = handle();
    d.notify_personal = [this](const model::PersonalDriveSnapshot& s, const std::string& code) {
      notices_.push_back("personal " + s.username + " [" + code + "]");
    };
    d.notify_shared = [this](const model::SharedDriveSnapshot& s, const std::string& code) {
      notices_.push_back("shared " + s.shared_drive_name + " [" + code + "]");
    };
    d.journal = [this](const std::string& drive, const std::string&, model::Time, bool shared) {
      journal_.push_back(std::string(shared ? "shared " : "personal ") + drive);
    };
    // Gives a fixed first and last name that differ from the username, so a test can tell whether
    // a text came from the directory or from the database.
    d.directory_user = [](const std::string& id) {
      model::NosUser u;
      u.id = Uuid::MustParse(id);
      u.first_name = "Alice";
      u.last_name = "Ames";
      return u;
    };
    d.events = center_;
    d.logger = log_.Logger();
    return d;
  }
  // Expected twice for a personal drive: as the journal's drive id and as the panel id of its
  // events.
  std::string PolicyOf(const Uuid& user) {
    return db().MustQueryRow("SELECT applied_policy_id::text FROM users WHERE id = $1", {user.String()})
        .Get<std::string>(0);
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<cron::Manager> cron_;
  std::shared_ptr<ScheduleManager> schedules_;
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  zdpath::ServicePaths paths_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle recorder_handle_;
  std::vector<std::string> takes_, notices_, journal_;
  Uuid alice_, team_;
};

// The pool-full case wraps its error, so the code has to be found below the wrapper. The timeout
// case has a code for clients but no event that belongs to it.
TEST_F(ScheduledRuns, PersonalOutcomes) {
  struct Case {
    const char* name;
    std::exception_ptr outcome;
    std::string code;
    bool journaled;
    std::string legacy;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"taken", nullptr, "", true, "scheduledPersonalDriveSnapshotTaken", "SnapshotCreatedScheduledV1"},
      {"pool full", std::make_exception_ptr(vask::errors::Error("take", errors::ErrStoragePoolFull())),
       "E_STORAGE_POOL_FULL", false, "scheduledPersonalDriveSnapshotFailedStorageFull",
       "SnapshotCreationFailedInsufficientStorageV1"},
      {"all locked", std::make_exception_ptr(errors::ErrFailedRetentionCond()), "E_FAILED_RETENTION_COND", false,
       "scheduledPersonalDriveSnapshotFailedAllLocked", "SnapshotCreationFailedSnapshotsLockedV1"},
      {"timeout", std::make_exception_ptr(errors::ErrTimeout()), "E_SNAPSHOT_TIMEOUT", false, "", ""},
  };
  auto getter = NewPersonalDriveScheduleJobGetter(Deps());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    takes_.clear();
    notices_.clear();
    journal_.clear();
    {
      // The block releases the lock before the job runs: the recorder takes the same non-recursive
      // mutex when an event comes in.
      std::lock_guard lock(recorder_->mu);
      recorder_->messages.clear();
      recorder_->legacy.clear();
    }
    factory_->ctl->outcome = c.outcome;
    getter->GetScheduleJobFn(alice_)();
    // One entry, made of the trigger and the description the job gave the snapshot. The failing
    // cases have it too, since they fail after the take began.
    EXPECT_EQ(takes_, std::vector<std::string>{"schedule Scheduled Snapshot"});
    EXPECT_EQ(notices_, std::vector<std::string>{"personal alice [" + c.code + "]"});
    EXPECT_EQ(journal_, c.journaled ? std::vector<std::string>{"personal " + PolicyOf(alice_)}
                                    : std::vector<std::string>{});
    if (c.legacy.empty()) {
      // An event may arrive after the job has returned, so its absence can be checked only after a
      // short wait.
      std::this_thread::sleep_for(50ms);
      std::lock_guard lock(recorder_->mu);
      EXPECT_TRUE(recorder_->messages.empty());
      continue;
    }
    ASSERT_TRUE(recorder_->WaitFor(1));
    std::lock_guard lock(recorder_->mu);
    EXPECT_EQ(recorder_->legacy, std::vector<std::string>{c.legacy});
    ASSERT_EQ(recorder_->messages.size(), 1u);
    // The label holds the merged directory name and not "alice". The protobuf text form escapes
    // the apostrophe, hence the backslash.
    EXPECT_EQ(recorder_->messages[0], c.message + " data { drive: \"Alice Ames\\'s personal drive\" } panel_data { drive { id: \"" +
                                          PolicyOf(alice_) + "\" } }");
  }
}

// Here the panel id is the drive's own id, where a personal drive reports a policy id. The empty
// brackets in the notice are the code of a successful take.
TEST_F(ScheduledRuns, SharedTakeReportsTheDriveByName) {
  auto getter = NewSharedDriveScheduleJobGetter(Deps());
  getter->GetScheduleJobFn(team_)();
  EXPECT_EQ(factory_->paths, std::vector<std::string>{"shared team"});
  EXPECT_EQ(notices_, std::vector<std::string>{"shared team []"});
  EXPECT_EQ(journal_, std::vector<std::string>{"shared " + team_.String()});
  ASSERT_TRUE(recorder_->WaitFor(1));
  std::lock_guard lock(recorder_->mu);
  EXPECT_EQ(recorder_->legacy, std::vector<std::string>{"scheduledSharedDriveSnapshotTaken"});
  EXPECT_EQ(recorder_->messages[0], "SnapshotCreatedScheduledV1 data { drive: \"team\" } panel_data { drive { id: \"" +
                                        team_.String() + "\" } }");
}

TEST_F(ScheduledRuns, GoneDriveRemovesItsJob) {
  // A fresh id that is neither a user nor a shared drive, so the lookup fails for both kinds.
  const Uuid gone = Uuid::NewRandom();
  auto sched = Schedule("*", "", "00:00", "23:59", 1);
  for (bool personal : {true, false}) {
    auto getter = personal ? NewPersonalDriveScheduleJobGetter(Deps()) : NewSharedDriveScheduleJobGetter(Deps());
    schedules_->ApplySchedule(gone, sched, getter->GetScheduleJobFn(gone));
    // Proves that the job is there before the run; without it the throw after the run could come
    // from a job that was never set.
    ASSERT_NO_THROW(schedules_->GetNextScheduledTime(gone, sched));
    // Called directly, so the test need not wait for the cron manager to reach a full minute.
    getter->GetScheduleJobFn(gone)();
    EXPECT_THROW(schedules_->GetNextScheduledTime(gone, sched), std::exception);
    EXPECT_TRUE(log_.Contains(fmt::format("got cronjob err for {} {}: {}: not found. The cronjob will be removed",
                                          personal ? "personal drive" : "shared drive", gone.String(),
                                          personal ? "user" : "shared drive")))
        << personal;
  }
  // The lookup throws before a controller is asked for, so no take begins.
  EXPECT_TRUE(takes_.empty());
}

TEST_F(ScheduledRuns, PausedDrive) {
  factory_->ctl->refuse = std::make_exception_ptr(errors::ErrPaused());
  // The temporary getter lives to the end of the statement, which is long enough for the job's
  // weak pointer to lock it.
  NewSharedDriveScheduleJobGetter(Deps())->GetScheduleJobFn(team_)();
  EXPECT_TRUE(log_.Contains("warn"
                            ": skipping scheduled snapshot for drive " +
                            team_.String() + " because snapshot are currently paused") ||
              log_.Contains("skipping scheduled snapshot for drive " + team_.String()));
  // The same refusal on a personal drive gets no special treatment and is logged as a general job
  // error.
  NewPersonalDriveScheduleJobGetter(Deps())->GetScheduleJobFn(alice_)();
  EXPECT_TRUE(log_.Contains("got cronjob err from " + alice_.String() + ": snapshot paused"));
  // A refused take never reaches the callback, so clients hear nothing of either run.
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ScheduledRuns, MissingRegistryDriveStillReportsEvents) {
  // The user's row goes between the take and its completion.
  factory_->ctl->outcome = nullptr;
  auto deps = Deps();
  auto journal = deps.journal;
  // Clients are told before the drive id is looked up, so deleting the user here makes exactly
  // that lookup fail.
  deps.notify_personal = [this](const model::PersonalDriveSnapshot&, const std::string&) {
    db().Exec("DELETE FROM users WHERE id = $1", {alice_.String()});
  };
  NewPersonalDriveScheduleJobGetter(deps)->GetScheduleJobFn(alice_)();
  EXPECT_TRUE(journal_.empty());
  EXPECT_TRUE(log_.Contains("get user drive for scheduled snapshot failed"));
  ASSERT_TRUE(recorder_->WaitFor(1));
  std::lock_guard lock(recorder_->mu);
  // The event still goes out because the user was copied into the callback and the directory
  // function does not need the deleted row.
  EXPECT_EQ(recorder_->legacy, std::vector<std::string>{"scheduledPersonalDriveSnapshotTaken"});
}

}  // namespace
}  // namespace sundrel::snapshot::schedule
