/*
 * Runs the scheduler and a real cron manager on one fake clock and checks when the fire function
 * is called. A test calls Start, then InitWith, which installs the recording fire function, and
 * then moves the clock with AdvanceTo or asks for the next time. Recorded fires read "pool@time"
 * in UTC, whatever zone the scheduler uses. The last test calls the free date functions directly,
 * without a scheduler.
 */
#include "internal/datascrubbing/scheduler.h"

#include <mutex>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::datascrubbing {
namespace {

using namespace std::chrono_literals;

// Reads the text as UTC to the minute; Show writes the same form back, so expected times can be
// compared as strings.
cron::Time At(const std::string& utc) {
  std::istringstream in(utc);
  date::sys_seconds t;
  in >> date::parse("%Y-%m-%dT%H:%M", t);
  return t;
}

std::string Show(cron::Time t) { return date::format("%Y-%m-%dT%H:%M", date::floor<std::chrono::minutes>(t)); }

// Always enabled; tests that need a disabled schedule use a default DataScrubbingSchedule.
model::DataScrubbingSchedule Schedule(std::string days, int months, std::string start, std::string at) {
  return {true, months, std::move(days), std::move(start), std::move(at)};
}

// One scheduler on a fake clock in a zone the test sets; fires are recorded
// with the clock's time.
class SchedulerTest : public testing::Test {
 protected:
  void Start(const std::string& now) {
    // The cron manager and the scheduler must share this clock, or AdvanceTo would move only one
    // of the two paths.
    clock_ = std::make_shared<cron::FakeClock>(At(now));
    auto cron_mgr = cron::New(log_.Logger(), {cron::WithTimeWrapper(clock_)});
    // The manager starts in the process's zone, so without this the expected times would depend on
    // the machine.
    cron_mgr->ChangeTimezone("UTC");
    sched_ = NewScheduler({.cron = std::move(cron_mgr),
                           .timezone = [this] {
                             // mu_ covers both zone_ and fires_, which the test body shares with
                             // the scheduler's callbacks.
                             std::lock_guard l(mu_);
                             return zone_;
                           },
                           .logger = log_.Logger(),
                           .clock = clock_});
  }
  // With a default schedule this arms nothing and only installs the fire function, which suits
  // tests that apply their schedules later.
  void InitWith(const model::DataScrubbingSchedule& s) {
    sched_->Init({"p1"}, [s](const std::string&) { return s; }, [this](const std::string& pool) {
      std::lock_guard l(mu_);
      fires_.push_back(pool + "@" + Show(clock_->Now()));
    });
  }
  std::vector<std::string> Fires() {
    std::lock_guard l(mu_);
    return fires_;
  }
  void SetZone(std::string z) {
    std::lock_guard l(mu_);
    zone_ = std::move(z);
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<cron::FakeClock> clock_;
  std::shared_ptr<Scheduler> sched_;
  std::mutex mu_;
  std::string zone_ = "UTC";
  std::vector<std::string> fires_;
};

TEST_F(SchedulerTest, Day31FiresOnEveryMonthsLastDayWhenTheMonthIsShorter) {
  Start("2024-01-01T00:00");
  InitWith(Schedule("31", 1, "2024-01-01", "02:00"));
  clock_->AdvanceTo(At("2024-05-01T00:00"));
  // Only the first time comes from Init; each later one shows that the fire before it armed the
  // next timer. 2024 is a leap year, hence 29 February.
  EXPECT_EQ(Fires(), (std::vector<std::string>{"p1@2024-01-31T02:00", "p1@2024-02-29T02:00", "p1@2024-03-31T02:00",
                                               "p1@2024-04-30T02:00"}));
  EXPECT_TRUE(log_.Contains("data scrubbing scheduler initialized: 1 clamped schedule(s) armed"));
}

TEST_F(SchedulerTest, Day29EverySixMonthsFromMarchFiresInMarchAndSeptemberOnly) {
  Start("2025-01-01T00:00");
  // After the March fire, April to August are tried and skipped as inactive months until 29
  // September fits.
  InitWith(Schedule("29", 6, "2025-03-01", "00:00"));
  clock_->AdvanceTo(At("2026-01-01T00:00"));
  EXPECT_EQ(Fires(), (std::vector<std::string>{"p1@2025-03-29T00:00", "p1@2025-09-29T00:00"}));
}

TEST_F(SchedulerTest, ADayOfTheCronManagerFiresOncePerSelectedDay) {
  Start("2025-01-01T00:00");
  // The comma means this is no clamped day, so the cron manager handles both days. "L" is 31
  // January and then 28 February.
  InitWith(Schedule("15,L", 1, "2025-01-01", "03:30"));
  clock_->AdvanceTo(At("2025-03-01T00:00"));
  EXPECT_EQ(Fires(), (std::vector<std::string>{"p1@2025-01-15T03:30", "p1@2025-01-31T03:30", "p1@2025-02-15T03:30",
                                               "p1@2025-02-28T03:30"}));
}

TEST_F(SchedulerTest, ATimerOfADisabledScheduleNeitherFiresNorComesBack) {
  Start("2024-01-01T00:00");
  InitWith(Schedule("30", 1, "2024-01-01", "01:00"));
  // A default schedule is disabled, so this takes the cancelling branch of ApplySchedule.
  sched_->ApplySchedule("p1", model::DataScrubbingSchedule{});
  clock_->AdvanceTo(At("2024-04-01T00:00"));
  EXPECT_TRUE(Fires().empty());
  // That line is logged only when a timer was really removed, so it also proves that Init had
  // armed one.
  EXPECT_TRUE(log_.Contains("data scrubbing: cancelled clamped timer for pool p1"));
}

TEST_F(SchedulerTest, AfterATimeZoneChangeAMidnightTimerFiresAtTheNewMidnight) {
  Start("2024-01-15T00:00");
  InitWith(Schedule("31", 1, "2024-01-01", "00:00"));
  SetZone("Asia/Karachi");  // five hours ahead of UTC all year
  sched_->OnTimezoneChanged();
  clock_->AdvanceTo(At("2024-02-01T00:00"));
  // Midnight on 31 January in Karachi is 19:00 UTC on the 30th. A single entry also shows the old
  // timer is gone, as it would have added 2024-01-31T00:00.
  EXPECT_EQ(Fires(), (std::vector<std::string>{"p1@2024-01-30T19:00"}));
}

TEST_F(SchedulerTest, BadSchedulesAreRefusedWithTheirTexts) {
  Start("2024-01-01T00:00");
  InitWith(model::DataScrubbingSchedule{});
  struct Case {
    model::DataScrubbingSchedule schedule;
    std::string error;
  };
  // The first three are clamped days and fail in NextClampedFire: an hour above 23, a single
  // minute digit, and a start date beyond the 14 months tried. The last three are no clamped days,
  // so they go the cron way and are refused for their month days.
  const std::vector<Case> cases = {
      {Schedule("31", 1, "2024-01-01", "25:00"), "invalid firstRunTime format (expected HH:MM)"},
      {Schedule("31", 1, "2024-01-01", "2:0"), "invalid firstRunTime format (expected HH:MM)"},
      {Schedule("31", 1, "2026-01-01", "01:00"), "schedule is disabled"},
      {Schedule("32", 1, "2024-01-01", "01:00"), "monthday out of range"},
      {Schedule("0", 1, "2024-01-01", "01:00"), "monthday out of range"},
      {Schedule("29,30", 1, "2024-01-01", "01:00"), "monthday out of range"},
  };
  for (const auto& c : cases) {
    try {
      sched_->ApplySchedule("p1", c.schedule);
      ADD_FAILURE() << c.schedule.monthdays << " " << c.schedule.first_run_time << " was accepted";
    } catch (const std::exception& e) {
      // Looks for the text inside the message, so anything the error type adds around it does not
      // matter.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(sched_->GetNextScheduledTime("p1", Schedule("31", 1, "2026-01-01", "01:00")), vask::errors::Error);
  EXPECT_THROW(sched_->GetNextScheduledTime("p1", model::DataScrubbingSchedule{}), vask::errors::Error);
}

TEST_F(SchedulerTest, NextTimesRespectTheStartDateOnlyWhereTheRulesSaySo) {
  Start("2024-06-10T00:00");
  InitWith(model::DataScrubbingSchedule{});
  auto next = [&](const model::DataScrubbingSchedule& s) {
    // Each call replaces the schedule of the same pool, so the sequence also switches between cron
    // jobs and clamped timers.
    sched_->ApplySchedule("p1", s);
    return Show(sched_->GetNextScheduledTime("p1", s));
  };
  // Monthly cron schedules ignore a later start date; clamped ones do not.
  EXPECT_EQ(next(Schedule("12", 1, "2025-03-01", "04:00")), "2024-06-12T04:00");
  // June 2024 to February 2025 lie before the start date and are skipped; March is the tenth month
  // tried.
  EXPECT_EQ(next(Schedule("30", 1, "2025-03-01", "04:00")), "2025-03-30T04:00");
  // Every 3 months from November: February, May, August, November.
  EXPECT_EQ(next(Schedule("5", 3, "2023-11-05", "00:00")), "2024-08-05T00:00");
  // The first last day after 10 June is 30 June. Two months on, its position is the last day
  // again, 31 August, where the same day number would give the 30th.
  EXPECT_EQ(next(Schedule("L", 3, "2023-11-05", "00:00")), "2024-08-31T00:00");
}

TEST_F(SchedulerTest, TheNextRunKeepsItsDayAcrossAFebruaryThatEndsOnIt) {
  Start("2025-01-10T00:00");
  InitWith(model::DataScrubbingSchedule{});
  // The first time is 28 January, and June lies five months on. Going month by month, 28 February
  // would count as a last day and carry the result to 30 June.
  const auto s = Schedule("28", 6, "2024-12-28", "00:00");
  sched_->ApplySchedule("p1", s);
  // 28 February 2025 is that month's last day; June keeps the 28th.
  EXPECT_EQ(Show(sched_->GetNextScheduledTime("p1", s)), "2025-06-28T00:00");
}

TEST(ScheduleFunctionsTest, ClampedDaysAndMonthPositions) {
  const auto* utc = date::locate_zone("UTC");
  struct Clamp {
    std::string days;
    std::optional<int> want;
  };
  // A leading zero or a single plus sign is accepted, a leading space is not. 28 exists in every
  // month and needs no clamping, so it gives none.
  for (const auto& c : std::vector<Clamp>{{"29", 29}, {"031", 31}, {"+30", 30}, {"28", std::nullopt},
                                          {"L", std::nullopt}, {"", std::nullopt}, {" 30", std::nullopt},
                                          {"30,31", std::nullopt}}) {
    EXPECT_EQ(ParseClampedDay(Schedule(c.days, 1, "", "00:00")), c.want) << c.days;
  }
  EXPECT_EQ(Show(NextClampedFire(At("2023-02-01T00:00"), 30, Schedule("30", 1, "2023-01-01", "00:00"), utc)),
            "2023-02-28T00:00");
  struct Pos {
    std::string from, want;
  };
  // Uses the default step of one month. The cases cover a last day moving to a shorter and to a
  // longer month, a day that rolls over, and a change of year.
  for (const auto& c : std::vector<Pos>{{"2024-01-31T02:00", "2024-02-29T02:00"},
                                        {"2024-02-29T02:00", "2024-03-31T02:00"},
                                        {"2024-01-30T02:00", "2024-03-01T02:00"},
                                        {"2024-12-15T23:59", "2025-01-15T23:59"}}) {
    EXPECT_EQ(Show(NextMonthSamePosition(At(c.from), utc)), c.want) << c.from;
  }
}

}  // namespace
}  // namespace sundrel::datascrubbing
