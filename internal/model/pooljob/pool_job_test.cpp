/*
 * Checks the schedule arithmetic and the JSON shape of jobs without a database. The schedule tests
 * name their time zones, so results do not depend on the machine's local time. The remaining test
 * marshals objects and inspects the parsed JSON for keys that must be absent or null.
 */
#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "internal/model/pooljob/pool_job.h"

namespace sundrel::model {
namespace {

using nlohmann::json;

// Comparing parsed values keeps key order and spacing out of the checks.
json J(const vask::meta::Any& v) { return json::parse(vask::meta::Marshal(v)); }

TEST(DataScrubbingSchedule, ActiveInMonth) {
  const date::time_zone* utc = date::locate_zone("UTC");
  // The middle of the month stays clear of month boundaries.
  auto month = [](int m) { return date::sys_days{date::year{2024} / m / 15}; };
  DataScrubbingSchedule s;
  s.frequency_months = 3;
  s.start_date = "2024-02-10";
  std::vector<int> active;
  for (int m = 1; m <= 12; ++m) {
    if (s.ActiveInMonth(month(m), utc)) active.push_back(m);
  }
  EXPECT_EQ(active, (std::vector<int>{2, 5, 8, 11}));
  s.start_date = "";
  s.frequency_months = 2;
  EXPECT_TRUE(s.ActiveInMonth(month(1), utc));
  EXPECT_FALSE(s.ActiveInMonth(month(2), utc));
  EXPECT_TRUE(s.ActiveInMonth(month(3), utc));
  s.start_date = "2024-03-01";
  s.frequency_months = 5;
  EXPECT_TRUE(s.ActiveInMonth(month(8), utc));
  // January lies 10 months after March, a multiple of 5; June lies 3 after and is therefore
  // inactive.
  EXPECT_TRUE(s.ActiveInMonth(month(1), utc));
  EXPECT_FALSE(s.ActiveInMonth(month(6), utc));
  s.frequency_months = 1;
  EXPECT_TRUE(s.ActiveInMonth(month(6), utc));
  EXPECT_FALSE(s.IsWeeklyBased());
  EXPECT_TRUE(s.GetWeekdays().empty());
}

TEST(DataScrubbingSchedule, BeforeStartDate) {
  const date::time_zone* tz = date::locate_zone("Asia/Taipei");
  DataScrubbingSchedule s;
  Time t = date::sys_days{date::year{2024} / 3 / 1};  // 08:00 on 1 March in Taipei
  EXPECT_FALSE(s.BeforeStartDate(t, tz));
  s.start_date = "2024-03-02";
  EXPECT_TRUE(s.BeforeStartDate(t, tz));
  s.start_date = "2024-03-01";
  EXPECT_FALSE(s.BeforeStartDate(t, tz));
  // Nine hours earlier it is 23:00 on 29 February in Taipei, one hour before the start date
  // begins.
  EXPECT_TRUE(s.BeforeStartDate(t - std::chrono::hours(9), tz));
  // Month 13 makes the date malformed, which counts as having no start date.
  s.start_date = "2024-13-01";
  EXPECT_FALSE(s.BeforeStartDate(t, tz));
}

TEST(Dedup, DTO) {
  ZFSDeduplicationRatioEstimation e;
  e.id = "job";
  e.drive_id = "d";
  e.status = "running";
  e.created_at = date::sys_days{date::year{2024} / 1 / 2};
  e.progress = 40;
  json j = json::parse(vask::meta::Marshal(e.ToDTO()));
  EXPECT_EQ(j["taskId"], "job");
  EXPECT_FALSE(j.contains("finishedAt"));
  EXPECT_EQ(j["progress"], 40);
  e.finished_at = e.created_at + std::chrono::seconds(90);
  EXPECT_TRUE(json::parse(vask::meta::Marshal(e.ToDTO())).contains("finishedAt"));
  Cleanup c;
  EXPECT_EQ(J(c.ToBrief()), json::parse(R"({"startedAt":null,"finishedAt":null})"));
}

}  // namespace
}  // namespace sundrel::model
