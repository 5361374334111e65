#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/schedule/snapshot.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

nlohmann::json Json(const View& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

TEST(SnapshotSummaryTest, BriefAndDetailDiffer) {
  PersonalDriveSnapshotSummary s;
  s.summary.total_count = 4;
  s.summary.locked_count = 1;
  s.user_id = Uuid::NewRandom();
  s.username = "ann";
  auto brief = Json(s.ToBrief());
  EXPECT_FALSE(brief.contains("storageProfile"));
  EXPECT_FALSE(brief.contains("lockedCount"));
  EXPECT_FALSE(brief.contains("schedule"));
  EXPECT_FALSE(brief.contains("lastSnapshotTime"));
  EXPECT_TRUE(brief["nextSnapshotTime"].is_null());
  EXPECT_TRUE(brief["settingId"].is_null());
  EXPECT_EQ(brief["user"]["username"], "ann");
  auto detail = Json(s.ToDetail());
  EXPECT_EQ(detail["storageProfile"]["id"], kNilUuid.String());
  EXPECT_EQ(detail["storageProfile"]["enable"], false);
  EXPECT_EQ(detail["lockedCount"], 1);
  EXPECT_TRUE(detail["lastSnapshotTime"].is_null());
  EXPECT_TRUE(detail.contains("schedule"));

  s.storage_profile_id = Uuid::NewRandom();
  s.summary.setting_id = Uuid::NewRandom();
  brief = Json(s.ToBrief());
  EXPECT_EQ(brief["storageProfile"]["id"], s.storage_profile_id.String());
  EXPECT_EQ(brief["settingId"], s.summary.setting_id.String());
}

TEST(SnapshotScheduleRunTest, KindMustBeExactlyOne) {
  struct Case {
    bool user, drive;
    const char* error;
  } cases[] = {{true, true, "invalid snapshot type"}, {false, false, "invalid snapshot type"}, {true, false, nullptr},
               {false, true, nullptr}};
  for (const auto& c : cases) {
    SnapshotScheduleRun r;
    if (c.user) r.user = UserFullName{Uuid::NewRandom(), "A", "B", "A B"};
    if (c.drive) r.shared_drive = SnapshotScheduleRunSharedDrive{Uuid::NewRandom(), "team"};
    if (c.error) {
      try {
        r.ToBrief();
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      auto v = Json(r.ToBrief());
      EXPECT_EQ(v["snapshotType"], c.user ? "personal-drive" : "shared-drive");
      EXPECT_TRUE(v["snapshotId"].is_null());
      EXPECT_TRUE(v.contains("scheduledAt"));
    }
  }
}

TEST(SnapshotScheduleRunTest, RunOverviewShowsUnstartedTimesAsNull) {
  SnapshotScheduleRun r;
  r.shared_drive = SnapshotScheduleRunSharedDrive{Uuid::NewRandom(), "team"};
  TaskRun run;
  run.basic.id = Uuid::NewRandom();
  run.basic.created_at = std::chrono::system_clock::now();
  run.status = std::string(kRunStatusPending);
  run.error_codes = {"E1"};
  r.run = run;
  r.snapshot_id = Uuid::NewRandom();
  auto v = Json(r.ToBrief());
  EXPECT_TRUE(v["startedAt"].is_null());
  EXPECT_TRUE(v["finishedAt"].is_null());
  EXPECT_FALSE(v["createdAt"].is_null());
  EXPECT_EQ(v["status"], "pending");
  EXPECT_FALSE(v.contains("id"));
  EXPECT_FALSE(v.contains("errorCodes"));
  EXPECT_FALSE(v.contains("scheduledAt"));
  EXPECT_EQ(v["snapshotId"], r.snapshot_id.String());

  SnapshotScheduleOverview o;
  o.occurred_runs.push_back(r);
  o.scheduled_runs.push_back(SnapshotScheduleRun{});  // neither kind
  EXPECT_THROW(o.ToBrief(), std::exception);
}

TEST(SnapshotUpdateTest, OnlyGivenFields) {
  SnapshotUpdate u;
  vask::meta::Unmarshal(R"({"locked":true})", u);
  auto m = u.ToMap();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, "locked");
  EXPECT_EQ(vask::meta::Marshal(u), R"({"locked":true})");
}

TEST(SnapshotScheduleTest, DayListsThroughTheScheduleInterface) {
  SnapshotSchedule s;
  s.weekdays = "1,1";
  EXPECT_TRUE(s.IsWeeklyBased());
  EXPECT_THROW(s.GetWeekdays(), vask::errors::Error);
  s.weekdays = "";
  EXPECT_FALSE(s.IsWeeklyBased());
  s.monthdays = "29";
  EXPECT_THROW(s.GetMonthdays(), vask::errors::Error);
  s.monthdays = "L";
  auto md = s.GetMonthdays();
  EXPECT_TRUE(md.days.empty());
  EXPECT_TRUE(md.last_day);
}

TEST(SnapshotDeletionNotifTest, OnlyThePresentPart) {
  SnapshotDeletionNotif n;
  n.timestamp = std::chrono::system_clock::now();
  n.system = 3;
  auto v = Json(n.ToNotification());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["system"], 3);
  n.system.reset();
  n.shared_drive = SDSnapshotDeletion{1, 5, {Uuid::NewRandom(), "team"}};
  v = Json(n.ToNotification());
  EXPECT_EQ(v["sharedDrive"]["sharedDrive"]["name"], "team");
  EXPECT_FALSE(v.contains("system"));
}

}  // namespace
}  // namespace sundrel::model
