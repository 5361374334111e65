/*
 * Tests recurring jobs against a clock that moves only when told to. A fixture test calls Start
 * first, since the clock, log and manager pointers are null until then, sets jobs, advances the
 * clock and compares the recorded instants with expected ones printed as local time. The tests
 * read the recorded runs straight after AdvanceTo, so they rely on the runs that fell due being
 * finished when it returns. Schedule lists, run counts and the choice between weekly and monthly
 * are tested as plain calls without a manager.
 */
#include "internal/cron/manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::cron {
namespace {

using namespace std::chrono_literals;
using vask::errors::Error;
namespace codes = vask::errors::codes;

// The daylight saving tests need a zone that changes its clocks. The EST and EDT suffixes in the
// expected strings come from this zone.
const std::string kZone = "America/New_York";

// Reads a wall-clock time in the zone as an instant. A local time that occurs twice when clocks go
// back gives the first of the two; without a choice the date library would throw for it.
Time At(const std::string& local, const std::string& zone = kZone) {
  std::istringstream in(local);
  date::local_seconds lt;
  in >> date::parse("%F %T", lt);
  // This check is not fatal: a malformed string marks the test as failed, but the conversion below
  // still goes on.
  EXPECT_FALSE(in.fail()) << local;
  return date::make_zoned(zone, lt, date::choose::earliest).get_sys_time();
}

// The zone abbreviation is part of the output because two instants can share a wall-clock time: on
// 2024-11-03 both 01:00:00 EDT and 01:00:00 EST exist, an hour apart. Fractions of a second are
// dropped.
std::string Show(Time t, const std::string& zone = kZone) {
  return date::format("%F %T %Z", date::make_zoned(zone, date::floor<std::chrono::seconds>(t)));
}

// Prints in New York time whatever zone the manager uses, so a run at 20:00 in Tokyo shows up as
// 07:00 EDT of the same date.
std::vector<std::string> ShowAll(const std::vector<Time>& ts) {
  std::vector<std::string> out;
  for (Time t : ts) out.push_back(Show(t));
  return out;
}

// Keeps the log output in memory so that a test can search it for a message. Writing and reading
// take the same lock, and Text returns a copy, so the result stays valid while logging goes on.
class MemoryWriter : public vask::logger::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class CronManagerTest : public testing::Test {
 protected:
  // Builds the clock, log and manager anew, with the clock standing at the given New York time.
  void Start(const std::string& local_now) {
    clock_ = std::make_shared<FakeClock>(At(local_now));
    log_ = std::make_shared<MemoryWriter>();
    vask::logger::Logger logger(vask::logger::Level::kTrace, log_, std::make_shared<vask::logger::LogFormatter>());
    manager_ = std::make_unique<CronManager>(logger.WithField("topic", std::string("cron")),
                                             std::vector<Option>{WithTimeWrapper(clock_)});
    // A manager that is already in New York time refuses the change with the "already set" code,
    // which is fine here because the zone is then the wanted one. Another code fails the test,
    // though the assertion leaves only this function and not the calling test.
    try {
      manager_->ChangeTimezone(kZone);
    } catch (const Error& e) {
      ASSERT_TRUE(e.Has(codes::kCronTimezoneAlreadySet)) << e.what();
    }
  }

  // The returned function notes the fake clock's time at which it is called, not real time. It
  // holds a pointer to the fixture, so it must not be called after the fixture is gone.
  JobFn Record() {
    return [this] {
      std::lock_guard lock(mu_);
      runs_.push_back(clock_->Now());
    };
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    return ShowAll(runs_);
  }

  // The base job of most tests: Mondays and Wednesdays at 8, 10, 12, 14, 16, 18 and 20 o'clock,
  // which makes seven runs on a full working day.
  Job Weekly13(const std::string& name = "snap") {
    Job job;
    job.name = name;
    job.interval = 2h;
    job.first_run_time = "8:00";
    job.last_run_time = "20:00";
    job.periodic_config.weekly = Weekly{{1, 3}};
    job.do_fn = Record();
    return job;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<MemoryWriter> log_;
  std::unique_ptr<CronManager> manager_;
  std::mutex mu_;
  std::vector<Time> runs_;
};

// 2024-05-01 is a Wednesday.
TEST_F(CronManagerTest, WeeklyJobSetDuringTheDayRunsTheRestOfTodayThenOnTheNextWorkingDay) {
  // At 11:30 the 8:00 and 10:00 runs have passed, and they are not made up for: the first run is
  // at 12:00.
  Start("2024-05-01 11:30:00");
  Job job = Weekly13();
  manager_->Set(job);
  EXPECT_EQ(Show(manager_->GetNextRunTime(job)), "2024-05-01 12:00:00 EDT");

  clock_->AdvanceTo(At("2024-05-01 12:30:00"));
  EXPECT_EQ(Show(manager_->GetNextRunTime(job)), "2024-05-01 14:00:00 EDT");

  // After Wednesday's 20:00 run the next one is Monday's first, as Thursday to Sunday are not
  // working days.
  clock_->AdvanceTo(At("2024-05-01 20:30:00"));
  EXPECT_EQ(Show(manager_->GetNextRunTime(job)), "2024-05-06 08:00:00 EDT");

  // Five runs are left on Wednesday (12:00 to 20:00) and seven follow on Monday, twelve in all.
  clock_->AdvanceTo(At("2024-05-06 21:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{
                        "2024-05-01 12:00:00 EDT", "2024-05-01 14:00:00 EDT", "2024-05-01 16:00:00 EDT",
                        "2024-05-01 18:00:00 EDT", "2024-05-01 20:00:00 EDT", "2024-05-06 08:00:00 EDT",
                        "2024-05-06 10:00:00 EDT", "2024-05-06 12:00:00 EDT", "2024-05-06 14:00:00 EDT",
                        "2024-05-06 16:00:00 EDT", "2024-05-06 18:00:00 EDT", "2024-05-06 20:00:00 EDT"}));
  EXPECT_EQ(Show(manager_->GetNextRunTime(job)), "2024-05-08 08:00:00 EDT");
}

TEST_F(CronManagerTest, WeeklyJobSetBeforeTheFirstRunTimeWaitsForTheTrigger) {
  Start("2024-05-01 07:00:00");
  Job job = Weekly13();
  manager_->Set(job);
  EXPECT_EQ(Show(manager_->GetNextRunTime(job)), "2024-05-01 08:00:00 EDT");
  clock_->AdvanceTo(At("2024-05-01 23:00:00"));
  EXPECT_EQ(Runs().size(), 7u);
  EXPECT_EQ(Runs().front(), "2024-05-01 08:00:00 EDT");
  EXPECT_EQ(Runs().back(), "2024-05-01 20:00:00 EDT");
}

// A schedule applied again while one of its runs is under way (a snapshot's
// hard retention pauses and resumes the drive's schedule) must not start the
// run of that instant a second time; the following runs stay.
TEST_F(CronManagerTest, ASetFromWithinARunDoesNotRepeatThatRun) {
  Start("2024-05-01 09:30:00");
  Job job = Weekly13();
  std::atomic<int> resets{0};
  // The lambda's copy of the job is taken before do_fn is overwritten, so the job does not contain
  // itself. The replacement job only records, so the expected course has a single Set, made inside
  // the 10:00 run. If that Set submitted 10:00 again, a second 10:00 entry would appear in the
  // list.
  job.do_fn = [this, job, &resets, record = Record()]() mutable {
    record();
    if (resets++ < 2) {
      Job again = job;
      again.do_fn = Record();
      manager_->Set(again);
    }
  };
  manager_->Set(job);
  clock_->AdvanceTo(At("2024-05-01 14:30:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-05-01 10:00:00 EDT", "2024-05-01 12:00:00 EDT",
                                              "2024-05-01 14:00:00 EDT"}));
  EXPECT_EQ(Show(manager_->GetNextRunTime(job)), "2024-05-01 16:00:00 EDT");
}

TEST_F(CronManagerTest, WeeklyJobSetAfterTheLastRunTimeRunsNothingToday) {
  Start("2024-05-01 20:30:00");
  Job job = Weekly13();
  manager_->Set(job);
  EXPECT_EQ(Show(manager_->GetNextRunTime(job)), "2024-05-06 08:00:00 EDT");
  clock_->AdvanceTo(At("2024-05-02 23:00:00"));
  EXPECT_TRUE(Runs().empty());
}

// With equal first and last times the two-hour interval has no effect: one run each on Wednesday
// the 1st, Monday the 6th and Wednesday the 8th.
TEST_F(CronManagerTest, EqualFirstAndLastRunTimeRunsOncePerWorkingDay) {
  Start("2024-05-01 00:00:00");
  Job job = Weekly13();
  job.first_run_time = job.last_run_time = "9:15";
  manager_->Set(job);
  clock_->AdvanceTo(At("2024-05-08 23:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-05-01 09:15:00 EDT", "2024-05-06 09:15:00 EDT",
                                              "2024-05-08 09:15:00 EDT"}));
}

TEST_F(CronManagerTest, MonthlyLastDayRunsOnTheLastDayOfEveryMonth) {
  Start("2024-02-01 00:00:00");
  Job job;
  job.name = "scrub";
  job.interval = 60s;
  job.first_run_time = job.last_run_time = "03:00";
  // No numbered days, only the last day. In 2024 that gives February 29, March 31 and April 30, so
  // the date has to be worked out month by month.
  job.periodic_config.monthly = Monthly{{}, true};
  job.do_fn = Record();
  manager_->Set(job);
  clock_->AdvanceTo(At("2024-05-01 00:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-02-29 03:00:00 EST", "2024-03-31 03:00:00 EDT",
                                              "2024-04-30 03:00:00 EDT"}));
  const date::time_zone* zone = date::locate_zone(kZone);
  EXPECT_EQ(ShowAll(job.ScheduleOfDay(At("2024-04-30 00:00:00"), zone)),
            (std::vector<std::string>{"2024-04-30 03:00:00 EDT"}));
  EXPECT_TRUE(job.ScheduleOfDay(At("2024-04-29 00:00:00"), zone).empty());
}

TEST_F(CronManagerTest, Day28AndLastDayInA28DayFebruaryRunTwiceAtTheFirstRunTime) {
  Start("2023-02-27 12:00:00");
  Job job;
  job.name = "backup";
  job.interval = 1h;
  job.first_run_time = "10:00";
  job.last_run_time = "12:00";
  // February 28, 2023 matches both the numbered day and the last day, so the first run time comes
  // up twice and 10:00 is recorded twice. The later times appear once only, and the warning
  // checked below tells of the day job that was found already present and removed.
  job.periodic_config.monthly = Monthly{{28}, true};
  job.do_fn = Record();
  manager_->Set(job);
  clock_->AdvanceTo(At("2023-02-28 23:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2023-02-28 10:00:00 EST", "2023-02-28 10:00:00 EST",
                                              "2023-02-28 11:00:00 EST", "2023-02-28 12:00:00 EST"}));
  EXPECT_NE(log_->Text().find("[warning] cron - found a legacy day job backup, to be removed"), std::string::npos)
      << log_->Text();
}

TEST_F(CronManagerTest, UnsetRemovesTheJobIncludingTodaysRemainingRuns) {
  Start("2024-05-01 11:30:00");
  Job job = Weekly13();
  manager_->Set(job);
  clock_->AdvanceTo(At("2024-05-01 13:00:00"));
  // Only the 12:00 run has happened by now. The runs from 14:00 on must go as well as those of
  // later working days, which is why the clock then moves past Monday the 6th and Wednesday the
  // 8th.
  manager_->Unset(job.name);
  manager_->Unset(job.name);  // nothing left: no error
  clock_->AdvanceTo(At("2024-05-09 00:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-05-01 12:00:00 EDT"}));
  try {
    manager_->GetNextRunTime(job);
    FAIL() << "an unset job has a next run";
  } catch (const Error& e) {
    // Callers can tell a missing job from other errors by the code; the text is checked as well.
    EXPECT_TRUE(e.Has(codes::kCronNotFound));
    EXPECT_STREQ(e.what(), "not found");
  }
}

TEST_F(CronManagerTest, UnsetAllRemovesEveryJob) {
  Start("2024-05-01 11:30:00");
  manager_->Set(Weekly13("a"));
  manager_->Set(Weekly13("b"));
  manager_->UnsetAll();
  clock_->AdvanceTo(At("2024-05-09 00:00:00"));
  EXPECT_TRUE(Runs().empty());
}

// The old job still had runs from 12:00 on this Wednesday. None of them may appear, so replacing a
// job must also drop what is left of its current day.
TEST_F(CronManagerTest, SetReplacesTheJobOfTheSameName) {
  Start("2024-05-01 11:30:00");
  Job job = Weekly13();
  manager_->Set(job);
  job.periodic_config.weekly = Weekly{{4}};  // Thursday only
  manager_->Set(job);
  clock_->AdvanceTo(At("2024-05-02 09:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-05-02 08:00:00 EDT"}));
}

TEST_F(CronManagerTest, RefusedJobLeavesTheOldEntriesInPlace) {
  Start("2024-05-01 07:00:00");
  Job job = Weekly13();
  manager_->Set(job);
  Job bad = job;
  // A zero interval must be refused before the entries of the same name are touched; otherwise the
  // 08:00 run of the first job would be lost.
  bad.interval = 0s;
  EXPECT_THROW(manager_->Set(bad), Error);
  clock_->AdvanceTo(At("2024-05-01 08:30:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-05-01 08:00:00 EDT"}));
}

// One way to spoil a valid job, with the exact message and code expected from Set. The code is a
// view that owns no text, so it has to refer to a string that outlives the case, such as the
// constants used below.
struct BadJobCase {
  std::string label;
  std::function<void(Job&)> change;
  std::string message;
  std::string_view code;
};

// Wrong weekdays and month days are reported with the prefix "submit periodic job failed: ", the
// other faults without it. The messages are compared whole, so moving a check from one stage to
// the other changes the result here.
TEST_F(CronManagerTest, SetRefusesBadJobs) {
  Start("2024-05-01 07:00:00");
  const std::vector<BadJobCase> cases = {
      {"neither", [](Job& j) { j.periodic_config = {}; }, "invalid job: unknown periodic type", codes::kCronInvalidJob},
      {"both", [](Job& j) { j.periodic_config.monthly = Monthly{{1}}; }, "invalid job: unknown periodic type",
       codes::kCronInvalidJob},
      {"no do", [](Job& j) { j.do_fn = nullptr; }, "invalid job: missing Do", codes::kCronInvalidJob},
      {"zero interval", [](Job& j) { j.interval = 0s; }, "invalid schedule: zero interval", codes::kCronInvalidSchedule},
      {"first format", [](Job& j) { j.first_run_time = "8"; }, "invalid schedule: wrong first run time format",
       codes::kCronInvalidSchedule},
      {"first range", [](Job& j) { j.first_run_time = "24:00"; }, "invalid schedule: wrong first run time format",
       codes::kCronInvalidSchedule},
      {"minute digits", [](Job& j) { j.first_run_time = "8:5"; }, "invalid schedule: wrong first run time format",
       codes::kCronInvalidSchedule},
      {"last format", [](Job& j) { j.last_run_time = "20:60"; }, "invalid schedule: wrong last run time format",
       codes::kCronInvalidSchedule},
      {"pair", [](Job& j) { j.last_run_time = "7:59"; },
       "invalid schedule: wrong first run time and last run time pair", codes::kCronInvalidSchedule},
      {"weekday 7", [](Job& j) { j.periodic_config.weekly = Weekly{{1, 7}}; },
       "submit periodic job failed: invalid job: day of week should be 0~6", codes::kCronInvalidJob},
      {"weekday repeated", [](Job& j) { j.periodic_config.weekly = Weekly{{1, 3, 1}}; },
       "submit periodic job failed: invalid job: duplicate weekly day", codes::kCronInvalidJob},
      {"monthly 0", [](Job& j) { j.periodic_config = {std::nullopt, Monthly{{0}}}; },
       "submit periodic job failed: invalid job: day of month should be 1~28", codes::kCronInvalidJob},
      {"monthly 29", [](Job& j) { j.periodic_config = {std::nullopt, Monthly{{29}}}; },
       "submit periodic job failed: invalid job: day of month should be 1~28", codes::kCronInvalidJob},
      {"monthly 31", [](Job& j) { j.periodic_config = {std::nullopt, Monthly{{1, 31}}}; },
       "submit periodic job failed: invalid job: day of month should be 1~28", codes::kCronInvalidJob},
      {"monthly repeated", [](Job& j) { j.periodic_config = {std::nullopt, Monthly{{5, 5}}}; },
       "submit periodic job failed: invalid job: duplicate monthly day", codes::kCronInvalidJob},
  };
  for (const auto& c : cases) {
    // The base job is already weekly, so the "both" case only has to add a monthly part. The label
    // serves as the job name, which keeps the cases apart.
    Job job = Weekly13(c.label);
    c.change(job);
    try {
      manager_->Set(job);
      // Not fatal, so the remaining cases are still tried after one is wrongly accepted.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.label;
      EXPECT_TRUE(e.Has(c.code)) << c.label;
    }
  }
  // The error itself carries no prefix; that is added on the way out of Set.
  EXPECT_EQ(std::string(ErrDayOfMonthOutOfRange().what()), "invalid job: day of month should be 1~28");
}

// An empty day list without the last day is accepted by Set, but no date matches it. Asking for
// the next run then gives "not found", as for a job that was never set.
TEST_F(CronManagerTest, MonthlyJobWithoutDaysGetsNoTrigger) {
  Start("2024-05-01 07:00:00");
  Job job = Weekly13();
  job.periodic_config = {std::nullopt, Monthly{{}, false}};
  manager_->Set(job);
  try {
    manager_->GetNextRunTime(job);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(codes::kCronNotFound));
  }
}

// The job was not set either, yet the answer is "invalid job" and not "not found": the periodic
// type decides before any lookup result does.
TEST_F(CronManagerTest, GetNextRunTimeOfAnUnknownTypeIsInvalidJob) {
  Start("2024-05-01 07:00:00");
  Job job = Weekly13();
  job.periodic_config = {};
  try {
    manager_->GetNextRunTime(job);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(codes::kCronInvalidJob));
    EXPECT_STREQ(e.what(), "invalid job");
  }
}

TEST_F(CronManagerTest, ChangeTimezone) {
  Start("2024-05-01 06:30:00");
  try {
    manager_->ChangeTimezone(kZone);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(codes::kCronTimezoneAlreadySet));
    EXPECT_STREQ(e.what(), "timezone already set");
  }
  try {
    // An unknown zone gives an error that names it and does not carry the "already set" code. The
    // manager stays usable, as the change to Tokyo below shows.
    manager_->ChangeTimezone("Mars/Olympus_Mons");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Mars/Olympus_Mons"), std::string::npos) << e.what();
    EXPECT_FALSE(e.Has(codes::kCronTimezoneAlreadySet));
  }
  manager_->ChangeTimezone("Asia/Tokyo");
  EXPECT_EQ(manager_->Zone()->name(), "Asia/Tokyo");
  // Working days and run times now follow Tokyo, where it is Wednesday
  // 19:30: the rest of today is the 20:00 run.
  Job job = Weekly13();
  manager_->Set(job);
  EXPECT_EQ(Show(manager_->GetNextRunTime(job), "Asia/Tokyo"), "2024-05-01 20:00:00 JST");
  // Moves from 06:30 to 07:30 in New York, which is 19:30 to 20:30 in Tokyo. The 20:00 run in
  // between is recorded as 07:00 EDT, and the next is Monday at 08:00 Tokyo time.
  clock_->Advance(1h);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-05-01 07:00:00 EDT"}));
  EXPECT_EQ(Show(manager_->GetNextRunTime(job), "Asia/Tokyo"), "2024-05-06 08:00:00 JST");
}

// Clocks go forward at 02:00 on Sunday 2024-03-10 in New York.
TEST_F(CronManagerTest, SeriesFollowsElapsedTimeOverASkippedHour) {
  Start("2024-03-09 12:00:00");
  Job job;
  job.name = "dst";
  job.interval = 1h;
  job.first_run_time = "0:00";
  // From 0:00 to 6:00 at one hour makes seven runs, counted from the times of day alone. They are
  // one real hour apart, so 01:00 EST is followed by 03:00 EDT, and the seventh falls at 07:00
  // EDT, later on the wall clock than the last run time.
  job.last_run_time = "6:00";
  job.periodic_config.weekly = Weekly{{0}};
  job.do_fn = Record();
  manager_->Set(job);
  clock_->AdvanceTo(At("2024-03-10 12:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-03-10 00:00:00 EST", "2024-03-10 01:00:00 EST",
                                              "2024-03-10 03:00:00 EDT", "2024-03-10 04:00:00 EDT",
                                              "2024-03-10 05:00:00 EDT", "2024-03-10 06:00:00 EDT",
                                              "2024-03-10 07:00:00 EDT"}));
}

// Clocks go back at 02:00 on Sunday 2024-11-03 in New York.
TEST_F(CronManagerTest, SeriesFollowsElapsedTimeOverARepeatedHour) {
  Start("2024-11-02 12:00:00");
  Job job;
  job.name = "dst";
  job.interval = 1h;
  job.first_run_time = "0:00";
  // Four runs, one real hour apart: 01:00 comes twice, first in EDT and then in EST, and the
  // series ends at 02:00 EST without reaching 3:00.
  job.last_run_time = "3:00";
  job.periodic_config.weekly = Weekly{{0}};
  job.do_fn = Record();
  manager_->Set(job);
  clock_->AdvanceTo(At("2024-11-03 12:00:00"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-11-03 00:00:00 EDT", "2024-11-03 01:00:00 EDT",
                                              "2024-11-03 01:00:00 EST", "2024-11-03 02:00:00 EST"}));
}

TEST(CronScheduleOfDayTest, ListsTheDaysTimesFromTheGivenTimeOn) {
  const date::time_zone* zone = date::locate_zone(kZone);
  Job job;
  job.name = "x";
  job.interval = 2h;
  job.first_run_time = "8:00";
  job.last_run_time = "20:00";
  job.periodic_config.weekly = Weekly{{1, 3}};
  EXPECT_EQ(job.ScheduleOfDay(At("2024-05-01 00:00:00"), zone).size(), 7u);
  // A run at exactly the given time is included. One second after the last run the list is empty.
  EXPECT_EQ(ShowAll(job.ScheduleOfDay(At("2024-05-01 14:00:00"), zone)),
            (std::vector<std::string>{"2024-05-01 14:00:00 EDT", "2024-05-01 16:00:00 EDT",
                                      "2024-05-01 18:00:00 EDT", "2024-05-01 20:00:00 EDT"}));
  EXPECT_TRUE(job.ScheduleOfDay(At("2024-05-01 20:00:01"), zone).empty());
  EXPECT_TRUE(job.ScheduleOfDay(At("2024-05-02 09:00:00"), zone).empty());  // Thursday

  // Unlike Set, which refuses a zero interval, the listing accepts it and yields the first run
  // time alone.
  job.interval = 0s;
  EXPECT_EQ(ShowAll(job.ScheduleOfDay(At("2024-05-01 08:00:00"), zone)),
            (std::vector<std::string>{"2024-05-01 08:00:00 EDT"}));
  EXPECT_TRUE(job.ScheduleOfDay(At("2024-05-01 08:00:01"), zone).empty());

  // In the given time's zone: 2024-05-01 is a Wednesday in Tokyo too, whose
  // times are Tokyo's.
  job.interval = 6h;
  // The Tokyo times 08:00, 14:00 and 20:00 are printed in New York time, thirteen hours behind, so
  // the first one falls on April 30 there.
  EXPECT_EQ(ShowAll(job.ScheduleOfDay(At("2024-05-01 00:00:00", "Asia/Tokyo"), date::locate_zone("Asia/Tokyo"))),
            (std::vector<std::string>{"2024-04-30 19:00:00 EDT", "2024-05-01 01:00:00 EDT",
                                      "2024-05-01 07:00:00 EDT"}));
}

TEST(CronScheduleOfDayTest, StepsByElapsedTimeOnTheDayClocksGoBack) {
  const date::time_zone* zone = date::locate_zone(kZone);
  Job job;
  job.name = "x";
  job.interval = 2h;
  job.first_run_time = "0:00";
  job.last_run_time = "6:00";
  job.periodic_config.monthly = Monthly{{3}};
  // Two real hours after 00:00 EDT it is 01:00 EST, since one of them is the repeated hour. The
  // count stays at four (six hours divided by two, plus one), so the series ends at 05:00 EST.
  EXPECT_EQ(ShowAll(job.ScheduleOfDay(At("2024-11-03 00:00:00"), zone)),
            (std::vector<std::string>{"2024-11-03 00:00:00 EDT", "2024-11-03 01:00:00 EST",
                                      "2024-11-03 03:00:00 EST", "2024-11-03 05:00:00 EST"}));
}

TEST(CronScheduleOfDayTest, Errors) {
  const date::time_zone* zone = date::locate_zone(kZone);
  Job job;
  job.interval = 1h;
  job.first_run_time = "8:00";
  job.last_run_time = "7:00";
  job.periodic_config.weekly = Weekly{{3}};
  const Time wed = At("2024-05-01 00:00:00");
  // Captures the job by reference, so each call sees the changes made to it since the last one.
  auto message = [&] {
    try {
      job.ScheduleOfDay(wed, zone);
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(codes::kCronInvalidSchedule));
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The wording for a reversed pair differs from the one Set uses, while the code is the same.
  EXPECT_EQ(message(), "invalid schedule: last run time is earlier than first run time");
  job.first_run_time = "x";
  EXPECT_EQ(message(), "invalid schedule: wrong first run time format");
  job.first_run_time = "8:00";
  job.last_run_time = "";
  EXPECT_EQ(message(), "invalid schedule: wrong last run time format");
  // With neither kind set the listing gives the bare message and the schedule code, where Set
  // reports an unknown periodic type with the job code.
  job.periodic_config = {};
  EXPECT_EQ(message(), "invalid schedule");
}

TEST(CronNumberOfRunsTest, Table) {
  EXPECT_EQ(NumberOfRuns("08:00", "20:00", 2h), 7);
  // An interval that does not divide the span is cut off at the last time: 8:00, 13:00 and 18:00
  // fit, 23:00 does not.
  EXPECT_EQ(NumberOfRuns("08:00", "20:00", 5h), 3);
  EXPECT_EQ(NumberOfRuns("08:00", "08:00", 1h), 1);
  EXPECT_EQ(NumberOfRuns("22:00", "20:00", 2h), 0);
  // The 59 minutes are 3540 seconds, which hold 39 whole steps of 90 seconds; with the run at the
  // start that makes 40. Intervals need not be whole minutes.
  EXPECT_EQ(NumberOfRuns("8:00", "8:59", 90s), 40);
  EXPECT_THROW(NumberOfRuns("8:00", "9:00", 0s), Error);
  EXPECT_THROW(NumberOfRuns("8", "9:00", 1h), Error);
}

// A schedule whose kind can be switched between calls. Only the month-day getter can be made to
// fail.
class FakeSchedule : public Schedule {
 public:
  bool weekly = false;
  bool fail = false;
  MonthDays GetMonthdays() const override {
    if (fail) throw vask::errors::Invalid("monthday out of range: 32");
    return {{1, 15}, true};
  }
  std::vector<int> GetWeekdays() const override { return {2, 4}; }
  bool IsWeeklyBased() const override { return weekly; }
};

TEST(CronGenPeriodicConfigTest, PicksTheScheduleKind) {
  FakeSchedule s;
  PeriodicConfig c = GenPeriodicConfig(s);
  ASSERT_TRUE(c.monthly.has_value());
  EXPECT_FALSE(c.weekly.has_value());
  EXPECT_EQ(c.monthly->days, (std::vector<int>{1, 15}));
  EXPECT_TRUE(c.monthly->last_day);
  s.weekly = true;
  c = GenPeriodicConfig(s);
  ASSERT_TRUE(c.weekly.has_value());
  EXPECT_EQ(c.weekly->days, (std::vector<int>{2, 4}));
  // The failing getter is consulted only for a schedule that is not weekly, so the kind must be
  // switched back for the error to come through.
  s.weekly = false;
  s.fail = true;
  EXPECT_THROW(GenPeriodicConfig(s), Error);
}

}  // namespace
}  // namespace sundrel::cron
