/*
 * Drives the scheduler on a fake clock that starts at 2024-05-01 10:00 UTC and compares the local
 * times at which jobs ran with the expected ones. Jobs are mostly Recorder functions, which note
 * the clock time of each run. The checks follow a clock advance directly, so they rely on the
 * advance returning only when the runs it caused are done. One test at the end uses the system
 * clock and waits for real time instead.
 */
#include "internal/cron/scheduler.h"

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

namespace sundrel::cron {
namespace {

namespace codes = vask::errors::codes;

using namespace std::chrono_literals;

// A local time that occurs twice, when clocks go back, is read as the earlier of the two.
Time At(const std::string& zone, const std::string& local) {
  std::istringstream in(local);
  date::local_seconds lt;
  in >> date::parse("%F %T", lt);
  return date::make_zoned(zone, lt, date::choose::earliest).get_sys_time();
}

// Cuts to whole seconds so that the text has no fraction, and adds the zone's abbreviation, as in
// "2024-05-03 09:00:00 JST".
std::string Show(const std::string& zone, Time t) {
  return date::format("%F %T %Z", date::make_zoned(zone, date::floor<std::chrono::seconds>(t)));
}

// Records the clock time of every run.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<TimeWrapper> clock) : clock_(std::move(clock)) {}
  // The returned function points back at this recorder, so the recorder has to outlive the runs
  // that use it. Runs come from several threads, hence the lock.
  JobFn Fn() {
    return [this] {
      std::lock_guard lock(mu_);
      times_.push_back(clock_->Now());
      cv_.notify_all();
    };
  }
  std::vector<std::string> Shown(const std::string& zone) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (Time t : times_) out.push_back(Show(zone, t));
    return out;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  // Gives false when fewer than n runs were seen within the timeout. It is meant for the system
  // clock, where no advance waits for the runs.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }

 private:
  std::shared_ptr<TimeWrapper> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Time> times_;
};

class CronSchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(At("UTC", "2024-05-01 10:00:00"));
    scheduler_ = std::make_unique<Scheduler>(SchedulerOptions{clock_, date::locate_zone("UTC"), {}});
    scheduler_->Start();
  }

  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(CronSchedulerTest, CronEntryFiresOnTheFakeClock) {
  Recorder rec(clock_);
  scheduler_->AddCron("0 0 */6 * * *", rec.Fn(), "six-hourly");
  // The exact times below need the clock to stop at every due time. One jump straight to 07:00
  // would launch the entry a single time, as the scheduler does not make up missed cron runs.
  clock_->AdvanceTo(At("UTC", "2024-05-02 07:00:00"));
  EXPECT_EQ(rec.Shown("UTC"), (std::vector<std::string>{"2024-05-01 12:00:00 UTC", "2024-05-01 18:00:00 UTC",
                                                        "2024-05-02 00:00:00 UTC", "2024-05-02 06:00:00 UTC"}));
  EntryInfo info = scheduler_->FindByTag("six-hourly");
  EXPECT_EQ(Show("UTC", *info.last_run), "2024-05-02 06:00:00 UTC");
  EXPECT_EQ(Show("UTC", *info.next_run), "2024-05-02 12:00:00 UTC");
  EXPECT_EQ(info.runs, 4);
}

TEST_F(CronSchedulerTest, EveryFromNowRunsAtOnceAndRemovesItselfAfterTheLimit) {
  Recorder rec(clock_);
  scheduler_->AddEvery(2h, std::nullopt, 3, rec.Fn(), "series");
  scheduler_->WaitIdle();
  EXPECT_EQ(rec.Count(), 1u);
  // Ten hours have room for runs at 12:00, 14:00, 16:00, 18:00 and 20:00. The run at 10:00 already
  // counted, so the limit of 3 ends the series at 14:00.
  clock_->Advance(10h);
  EXPECT_EQ(rec.Shown("UTC"), (std::vector<std::string>{"2024-05-01 10:00:00 UTC", "2024-05-01 12:00:00 UTC",
                                                        "2024-05-01 14:00:00 UTC"}));
  EXPECT_THROW(scheduler_->FindByTag("series"), vask::errors::Error);
}

TEST_F(CronSchedulerTest, EveryWithAStartWaitsForIt) {
  Recorder rec(clock_);
  scheduler_->AddEvery(30min, At("UTC", "2024-05-01 11:00:00"), 2, rec.Fn());
  // The clock stands at 10:59, one minute before the start. The next advance takes it to 12:59,
  // past both allowed runs, and the entry is gone after the second.
  clock_->Advance(59min);
  EXPECT_EQ(rec.Count(), 0u);
  clock_->Advance(2h);
  EXPECT_EQ(rec.Shown("UTC"), (std::vector<std::string>{"2024-05-01 11:00:00 UTC", "2024-05-01 11:30:00 UTC"}));
  EXPECT_TRUE(scheduler_->Entries().empty());
}

TEST_F(CronSchedulerTest, TagsAreUniqueAndFoundAndRemovedByName) {
  Recorder rec(clock_);
  scheduler_->AddWeekly({1}, TimeOfDay{8, 0, 0}, rec.Fn(), "t");
  try {
    scheduler_->AddMonthly({1}, TimeOfDay{8, 0, 0}, rec.Fn(), "t");
    FAIL() << "a second entry took the tag";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(codes::kCronTagUsed));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kConflict);
  }
  // Untagged entries never collide.
  scheduler_->AddCron("@daily", rec.Fn());
  scheduler_->AddCron("@daily", rec.Fn());
  EXPECT_EQ(scheduler_->Entries().size(), 3u);
  // 2024-05-01 is a Wednesday, so weekday 1 next falls on Monday the 6th.
  EXPECT_EQ(Show("UTC", *scheduler_->FindByTag("t").next_run), "2024-05-06 08:00:00 UTC");
  scheduler_->RemoveByTag("t");
  try {
    scheduler_->RemoveByTag("t");
    FAIL() << "removed twice";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(codes::kCronTagNotFound));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
  // Only the two untagged daily entries are left; cleared now, they must not fire at any midnight
  // of the next 72 hours.
  scheduler_->Clear();
  clock_->Advance(72h);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(CronSchedulerTest, RemovedEntryStopsRunning) {
  Recorder rec(clock_);
  EntryID id = scheduler_->AddCron("@hourly", rec.Fn());
  // The clock goes to 12:30, passing 11:00 and 12:00.
  clock_->Advance(150min);
  EXPECT_EQ(rec.Count(), 2u);
  scheduler_->Remove(id);
  scheduler_->Remove(id);  // no error
  clock_->Advance(5h);
  EXPECT_EQ(rec.Count(), 2u);
}

// Each call is just outside one range: second 61, weekday 7, month day 0, hour 24 and an interval
// of zero. The last is refused before its immediate run would start, and none leaves an entry
// behind.
TEST_F(CronSchedulerTest, InvalidEntriesAreRefused) {
  EXPECT_THROW(scheduler_->AddCron("61 * * * * *", [] {}), vask::errors::Error);
  EXPECT_THROW(scheduler_->AddWeekly({7}, TimeOfDay{8, 0, 0}, [] {}), vask::errors::Error);
  EXPECT_THROW(scheduler_->AddMonthly({0}, TimeOfDay{8, 0, 0}, [] {}), vask::errors::Error);
  EXPECT_THROW(scheduler_->AddWeekly({1}, TimeOfDay{24, 0, 0}, [] {}), vask::errors::Error);
  EXPECT_THROW(scheduler_->AddEvery(0s, std::nullopt, 1, [] {}), vask::errors::Error);
  EXPECT_TRUE(scheduler_->Entries().empty());
}

TEST_F(CronSchedulerTest, FailingJobIsLoggedAndKeepsItsSchedule) {
  std::atomic<int> calls{0};
  scheduler_->AddCron("@hourly", [&] {
    ++calls;
    // The run's thread has to catch this, since an exception that leaves a std::thread ends the
    // process.
    throw std::runtime_error("boom");
  });
  clock_->Advance(3h);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(CronSchedulerTest, ZoneChangeKeepsPlannedRunAndMovesLaterOnes) {
  Recorder rec(clock_);
  scheduler_->AddCron("0 0 9 * * *", rec.Fn(), "nine");
  scheduler_->SetZone(date::locate_zone("Asia/Tokyo"));
  // Planned before the change: 09:00 UTC of 2024-05-02.
  EXPECT_EQ(Show("UTC", *scheduler_->FindByTag("nine").next_run), "2024-05-02 09:00:00 UTC");
  clock_->AdvanceTo(At("UTC", "2024-05-02 09:00:00"));
  // After the firing the next 09:00 is sought in Tokyo time. 09:00 UTC is 18:00 there, so it falls
  // on the following Tokyo day, only 15 hours later.
  EXPECT_EQ(Show("Asia/Tokyo", *scheduler_->FindByTag("nine").next_run), "2024-05-03 09:00:00 JST");
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(CronSchedulerTest, StopWaitsForRunningJobs) {
  std::atomic<bool> finished{false};
  // With a limit of 1 no entry is stored, so Stop has only the run's thread to wait for. The job
  // writes to a local of this test, which must still exist when it finishes.
  scheduler_->AddEvery(1h, std::nullopt, 1, [&] {
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  scheduler_->Stop();
  EXPECT_TRUE(finished.load());
}

TEST(CronSchedulerRealClockTest, RunsOnTheSystemClock) {
  auto clock = std::make_shared<SystemTimeWrapper>();
  Recorder rec(clock);
  Scheduler s(SchedulerOptions{clock, date::locate_zone("UTC"), {}});
  s.Start();
  s.AddEvery(20ms, std::nullopt, 3, rec.Fn());
  ASSERT_TRUE(rec.WaitFor(3, 5s));
  // Three runs take about 40ms; this pause leaves time for a fourth to show up if the limit did
  // not hold.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rec.Count(), 3u);
}

}  // namespace
}  // namespace sundrel::cron
