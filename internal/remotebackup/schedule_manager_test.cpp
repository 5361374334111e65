// The jobs of remote backup tasks on the cron manager's test clock: which
// times they fire at, what a refused change keeps, a job whose task is gone,
// and a time-zone change.

#include "internal/remotebackup/schedule_manager.h"

#include <map>
#include <mutex>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/remotebackup/errors.h"
#include "vask/errors/codes.h"

namespace sundrel::remotebackup {
namespace {

using namespace std::chrono_literals;

cron::Time At(const std::string& local, const std::string& zone) {
  std::istringstream in(local);
  date::local_seconds lt;
  in >> date::parse("%F %T", lt);
  EXPECT_FALSE(in.fail()) << local;
  return date::make_zoned(zone, lt, date::choose::earliest).get_sys_time();
}

std::string Show(cron::Time t, const std::string& zone) {
  return date::format("%F %a %H:%M %Z", date::make_zoned(zone, date::floor<std::chrono::seconds>(t)));
}

// Tasks in memory; scheduled runs are recorded with the clock's time.
class MemoryTasks final : public ScheduledTasks {
 public:
  explicit MemoryTasks(std::shared_ptr<cron::FakeClock> clock) : clock_(std::move(clock)) {}
  model::RemoteBackupTasks ListTasks() override {
    std::lock_guard lk(mu_);
    model::RemoteBackupTasks out;
    for (const auto& [id, t] : tasks) out.push_back(t);
    return out;
  }
  void RunScheduled(const model::Uuid& id) override {
    std::lock_guard lk(mu_);
    if (!tasks.contains(id)) throw vask::errors::Error("task", ErrNotFound());
    runs[id].push_back(clock_->Now());
    if (refuse) throw ErrTaskAlreadyRunning();
  }
  std::vector<cron::Time> RunsOf(const model::Uuid& id) {
    std::lock_guard lk(mu_);
    return runs[id];
  }

  std::mutex mu_;
  std::map<model::Uuid, model::RemoteBackupTask> tasks;
  std::map<model::Uuid, std::vector<cron::Time>> runs;
  bool refuse = false;

 private:
  std::shared_ptr<cron::FakeClock> clock_;
};

model::RemoteBackupSchedule Every(int interval, std::string weekdays, std::string first, std::string last,
                                  std::string monthdays = "") {
  model::RemoteBackupSchedule s;
  s.enable = true;
  s.interval = interval;
  s.weekdays = std::move(weekdays);
  s.monthdays = std::move(monthdays);
  s.first_run_time = std::move(first);
  s.last_run_time = std::move(last);
  return s;
}

class ScheduleManagerTest : public testing::Test {
 protected:
  const std::string kZone = "America/New_York";

  // 2024-05-05 is a Sunday.
  void Start(const std::string& local_now = "2024-05-05 00:00:00") {
    clock_ = std::make_shared<cron::FakeClock>(At(local_now, kZone));
    cron_ = std::make_shared<cron::CronManager>(vask::logger::Logger(),
                                                std::vector<cron::Option>{cron::WithTimeWrapper(clock_)});
    try {
      cron_->ChangeTimezone(kZone);
    } catch (const vask::errors::Error& e) {
      ASSERT_TRUE(e.Has(vask::errors::codes::kCronTimezoneAlreadySet));
    }
    tasks_ = std::make_shared<MemoryTasks>(clock_);
    sm_ = std::make_shared<ScheduleManager>(cron_, [this] { return zone_; }, vask::logger::Logger(), clock_);
    sm_->SetTasks(tasks_);
  }
  model::RemoteBackupTask& AddTask(const model::RemoteBackupSchedule& s) {
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    t.schedule = s;
    return tasks_->tasks[t.basic.id] = t;
  }
  std::vector<std::string> Runs(const model::Uuid& id, const std::string& zone) {
    std::vector<std::string> out;
    for (auto t : tasks_->RunsOf(id)) out.push_back(Show(t, zone));
    return out;
  }
  std::string Fails(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::string zone_;
  std::shared_ptr<cron::FakeClock> clock_;
  std::shared_ptr<cron::CronManager> cron_;
  std::shared_ptr<MemoryTasks> tasks_;
  std::shared_ptr<ScheduleManager> sm_;
};

TEST_F(ScheduleManagerTest, WeekdaysRunFromTheFirstToTheLastTimeAtTheInterval) {
  Start();
  const auto& t = AddTask(Every(60, "1,3,5", "08:00", "10:00"));
  sm_->ApplySchedule(t.basic.id, t.schedule);
  EXPECT_EQ(Show(sm_->GetNextScheduledTime(t.basic.id, t.schedule), kZone), "2024-05-06 Mon 08:00 EDT");
  clock_->AdvanceTo(At("2024-05-11 23:59:00", kZone));
  EXPECT_EQ(Runs(t.basic.id, kZone),
            (std::vector<std::string>{"2024-05-06 Mon 08:00 EDT", "2024-05-06 Mon 09:00 EDT",
                                      "2024-05-06 Mon 10:00 EDT", "2024-05-08 Wed 08:00 EDT",
                                      "2024-05-08 Wed 09:00 EDT", "2024-05-08 Wed 10:00 EDT",
                                      "2024-05-10 Fri 08:00 EDT", "2024-05-10 Fri 09:00 EDT",
                                      "2024-05-10 Fri 10:00 EDT"}));
}

TEST_F(ScheduleManagerTest, EveryDayAndMonthDaysWithTheLastDay) {
  Start("2024-05-30 00:00:00");
  const auto& daily = AddTask(Every(60, "*", "06:30", "06:30"));
  const auto& monthly = AddTask(Every(60, "", "07:00", "07:00", "1,L"));
  sm_->ApplySchedule(daily.basic.id, daily.schedule);
  sm_->ApplySchedule(monthly.basic.id, monthly.schedule);
  clock_->AdvanceTo(At("2024-06-02 23:00:00", kZone));
  EXPECT_EQ(Runs(daily.basic.id, kZone),
            (std::vector<std::string>{"2024-05-30 Thu 06:30 EDT", "2024-05-31 Fri 06:30 EDT",
                                      "2024-06-01 Sat 06:30 EDT", "2024-06-02 Sun 06:30 EDT"}));
  EXPECT_EQ(Runs(monthly.basic.id, kZone),
            (std::vector<std::string>{"2024-05-31 Fri 07:00 EDT", "2024-06-01 Sat 07:00 EDT"}));
}

TEST_F(ScheduleManagerTest, ARefusedChangeKeepsTheJobAlreadyThere) {
  Start();
  const auto& t = AddTask(Every(60, "1", "08:00", "10:00"));
  sm_->ApplySchedule(t.basic.id, t.schedule);
  struct Case {
    model::RemoteBackupSchedule s;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Every(60, "", "08:00", "10:00", "29"), "monthday out of range: 29"},
      {Every(60, "", "08:00", "10:00", "1, L"), "bad monthday:  L"},
      {Every(60, "1,1", "08:00", "10:00"), "duplicated weekday found: 1"},
      {Every(60, "7", "08:00", "10:00"), "weekday out of range: 7"},
      {Every(60, "", "08:00", "10:00"), "empty monthdays"},
      {Every(60, "2", "10:00", "08:00"), "wrong first run time and last run time pair"},
      {Every(0, "2", "08:00", "10:00"), "zero interval"},
      {Every(60, "2", "8h", "10:00"), "wrong first run time format"},
  };
  for (const auto& c : cases) {
    const std::string err = Fails([&] { sm_->ApplySchedule(t.basic.id, c.s); });
    EXPECT_NE(err.find(c.error), std::string::npos) << c.s.weekdays << "|" << c.s.monthdays << ": " << err;
    EXPECT_EQ(Show(sm_->GetNextScheduledTime(t.basic.id, t.schedule), kZone), "2024-05-06 Mon 08:00 EDT");
  }
  clock_->AdvanceTo(At("2024-05-06 12:00:00", kZone));
  EXPECT_EQ(Runs(t.basic.id, kZone).size(), 3u);
}

TEST_F(ScheduleManagerTest, DisablingRemovesTheJob) {
  Start();
  auto& t = AddTask(Every(60, "*", "08:00", "10:00"));
  sm_->ApplySchedule(t.basic.id, t.schedule);
  t.schedule.enable = false;
  sm_->ApplySchedule(t.basic.id, t.schedule);
  EXPECT_EQ(Fails([&] { sm_->GetNextScheduledTime(t.basic.id, t.schedule); }), "schedule disabled");
  EXPECT_EQ(Fails([&] { sm_->ScheduleOfDay(t.basic.id, clock_->Now(), t.schedule); }),
            "schedule disabled");
  // A disabled schedule needs no valid lists.
  model::RemoteBackupSchedule off;
  EXPECT_EQ(Fails([&] { sm_->ApplySchedule(t.basic.id, off); }), "");
  clock_->AdvanceTo(At("2024-05-06 12:00:00", kZone));
  EXPECT_TRUE(tasks_->RunsOf(t.basic.id).empty());
}

TEST_F(ScheduleManagerTest, AJobWhoseTaskIsGoneRemovesItself) {
  Start();
  const auto& gone = AddTask(Every(60, "*", "08:00", "09:00"));
  const auto& busy = AddTask(Every(60, "*", "08:00", "09:00"));
  const model::Uuid gone_id = gone.basic.id;
  sm_->ApplySchedule(gone.basic.id, gone.schedule);
  sm_->ApplySchedule(busy.basic.id, busy.schedule);
  {
    std::lock_guard lk(tasks_->mu_);
    tasks_->tasks.erase(gone_id);
    tasks_->refuse = true;  // the other task's runs are refused: its job stays
  }
  clock_->AdvanceTo(At("2024-05-06 12:00:00", kZone));
  EXPECT_NE(Fails([&] { cron_->GetNextRunTime(cron::Job{.name = gone_id.String(), .periodic_config = {cron::Weekly{{0}}}}); }),
            "");
  EXPECT_EQ(Runs(busy.basic.id, kZone).size(), 4u);
}

TEST_F(ScheduleManagerTest, InitRegistersTheEnabledTasksAndCombinesFailures) {
  Start();
  auto bare = std::make_shared<ScheduleManager>(cron_, [] { return std::string(); }, vask::logger::Logger(), clock_);
  EXPECT_EQ(Fails([&] { bare->Init(); }), "remote backup task manager not initialized");

  const auto& on = AddTask(Every(60, "*", "08:00", "08:00"));
  auto off_s = Every(60, "*", "08:00", "08:00");
  off_s.enable = false;
  const auto& off = AddTask(off_s);
  const auto& bad = AddTask(Every(60, "9", "08:00", "08:00"));
  // A job left over from before is dropped by Init.
  const model::Uuid stale = model::Uuid::NewRandom();
  sm_->ApplySchedule(stale, Every(60, "*", "07:00", "07:00"));

  EXPECT_NE(Fails([&] { sm_->Init(); }).find("weekday out of range: 9"), std::string::npos);
  clock_->AdvanceTo(At("2024-05-05 12:00:00", kZone));
  EXPECT_EQ(Runs(on.basic.id, kZone), std::vector<std::string>{"2024-05-05 Sun 08:00 EDT"});
  EXPECT_TRUE(tasks_->RunsOf(off.basic.id).empty());
  EXPECT_TRUE(tasks_->RunsOf(bad.basic.id).empty());
  EXPECT_TRUE(tasks_->RunsOf(stale).empty());
}

TEST_F(ScheduleManagerTest, ATimezoneChangeKeepsTheWallClockTimes) {
  Start("2024-05-05 12:00:00");
  const auto& t = AddTask(Every(60, "*", "08:00", "08:00"));
  sm_->ApplySchedule(t.basic.id, t.schedule);
  clock_->AdvanceTo(At("2024-05-06 09:00:00", kZone));
  zone_ = "";
  sm_->OnTimezoneChanged();  // no zone known: nothing changes
  zone_ = "Europe/Berlin";
  sm_->OnTimezoneChanged();
  sm_->OnTimezoneChanged();  // the same zone again: kept
  clock_->AdvanceTo(At("2024-05-08 09:00:00", "Europe/Berlin"));
  EXPECT_EQ(Runs(t.basic.id, "Europe/Berlin"),
            (std::vector<std::string>{"2024-05-06 Mon 14:00 CEST", "2024-05-07 Tue 08:00 CEST",
                                      "2024-05-08 Wed 08:00 CEST"}));
  const auto day = sm_->ScheduleOfDay(t.basic.id, At("2024-05-09 00:00:00", "Europe/Berlin"), t.schedule);
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(Show(day[0], "Europe/Berlin"), "2024-05-09 Thu 08:00 CEST");
}

TEST_F(ScheduleManagerTest, ScheduleOfDayListsTheRestOfTheDay) {
  Start();
  const model::Uuid id = model::Uuid::NewRandom();
  struct Case {
    model::RemoteBackupSchedule s;
    std::string at;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {Every(60, "1,3,5", "08:00", "10:00"), "2024-05-06 08:30:00", {"2024-05-06 Mon 09:00 EDT", "2024-05-06 Mon 10:00 EDT"}},
      {Every(60, "1,3,5", "08:00", "10:00"), "2024-05-07 00:00:00", {}},
      {Every(30, "", "23:00", "23:30", "1,L"), "2024-02-29 00:00:00", {"2024-02-29 Thu 23:00 EST", "2024-02-29 Thu 23:30 EST"}},
      {Every(30, "", "23:00", "23:30", "1,L"), "2024-02-28 00:00:00", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto t : sm_->ScheduleOfDay(id, At(c.at, kZone), c.s)) got.push_back(Show(t, kZone));
    EXPECT_EQ(got, c.want) << c.at;
  }
  EXPECT_NE(Fails([&] { sm_->ScheduleOfDay(id, clock_->Now(), Every(60, "*", "10:00", "08:00")); })
                .find("last run time is earlier than first run time"),
            std::string::npos);
}

}  // namespace
}  // namespace sundrel::remotebackup
