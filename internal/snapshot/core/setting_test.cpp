#include "internal/snapshot/core/setting.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/snapshot/core/core_fixture.h"
#include "internal/model/schedule/snapshot_store.h"
#include "internal/snapshot/core/retention.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using namespace std::chrono_literals;

// Keeps the schedule in force per drive.
class RecordingSchedules : public ScheduleManager {
 public:
  void ApplySchedule(const Uuid& id, const model::SnapshotSchedule& s, std::function<void()> job) override {
    std::lock_guard lock(mu);
    EXPECT_TRUE(job);
    applied[id] = s;
  }
  void UnsetSchedule(const Uuid& id) override {
    std::lock_guard lock(mu);
    applied.erase(id);
  }
  std::mutex mu;
  std::map<Uuid, model::SnapshotSchedule> applied;
};

class SettingCoreTest : public testing::CoreFixture {
 protected:
  model::PersonalDriveSnapshotSetting Setting(const Uuid& user, std::int64_t max, const std::string& first_run) {
    model::PersonalDriveSnapshotSetting s;
    s.user_id = user;
    s.setting.max_snapshots = max;
    s.setting.schedule.interval = 60;
    s.setting.schedule.weekdays = "*";
    s.setting.schedule.first_run_time = first_run;
    s.setting.schedule.last_run_time = "20:00";
    s.setting.schedule.enable = true;
    return s;
  }
  std::unique_ptr<SnapshotSettingUpsertCore> Upsert(const model::PersonalDriveSnapshotSetting& s, Limits limits = {}) {
    return NewPersonalDriveSnapshotSettingUpsertCore(Deps(limits), s, model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/"),
                                                     schedules_, [] {});
  }
  std::optional<std::int64_t> StoredMax(const Uuid& user) {
    auto row = db().QueryRow("SELECT max_snapshots FROM personal_drive_snapshot_settings WHERE user_id = $1",
                             {user.String()});
    if (!row) return std::nullopt;
    return row->Get<std::int64_t>("max_snapshots");
  }
  std::shared_ptr<RecordingSchedules> schedules_ = std::make_shared<RecordingSchedules>();
};

TEST_F(SettingCoreTest, TheSumOfMaximaStaysWithin4096) {
  AddSetting(false, Uuid::NewRandom(), 4000);
  Uuid user = Uuid::NewRandom();
  AddSetting(true, user, 5);
  struct Case {
    std::int64_t max;
    bool accepted;
  } cases[] = {{97, false}, {96, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    auto core = Upsert(Setting(user, c.max, "08:00"));
    if (c.accepted) {
      core->UpsertDBSnapshotSettingWithRetention();
      EXPECT_EQ(StoredMax(user), c.max);
      EXPECT_EQ(GetSumOfMaxSnapshots(db()), 4096);
      continue;
    }
    try {
      core->UpsertDBSnapshotSettingWithRetention();
      ADD_FAILURE() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), "total snapshot limit reached");
      EXPECT_TRUE(e.Has(errors::kCodeTotalLimitReached));
    }
    EXPECT_EQ(StoredMax(user), 5);  // the old setting stays
  }
}

TEST_F(SettingCoreTest, ALowerMaximumRetainsLockedSnapshotsToo) {
  Uuid user = Uuid::NewRandom();
  AddSetting(true, user, 10);
  auto ids = AddRows(true, user, "LLULU");
  auto core = Upsert(Setting(user, 2, "08:00"));
  core->UpsertDBSnapshotSettingWithRetention();
  EXPECT_EQ(Rows(true, user), (std::set<Uuid>{ids[1], ids[3]}));
  ASSERT_TRUE(core->Snapshots());
  EXPECT_EQ(core->Snapshots()->size(), 3u);
  for (const Uuid& id : {ids[0], ids[2], ids[4]}) EXPECT_EQ(Targets(true).count(id), 1u);
  JoinBackground();
  EXPECT_EQ(DeletedEntries().size(), 3u);
  EXPECT_FALSE(fs::exists(SnapshotDir(true, ids[0])));
  EXPECT_TRUE(fs::exists(SnapshotDir(true, ids[1])));
}

TEST_F(SettingCoreTest, TheUndoPutsBackWhatWasInForce) {
  // A drive without a stored setting: the failed upsert leaves no schedule.
  AddSetting(false, Uuid::NewRandom(), 4096);
  Uuid fresh = Uuid::NewRandom();
  auto core = Upsert(Setting(fresh, 1, "08:00"));
  auto undo = core->UpsertSnapshotSchedule();
  EXPECT_EQ(schedules_->applied.count(fresh), 1u);
  EXPECT_THROW(core->UpsertDBSnapshotSettingWithRetention(), vask::errors::Error);
  undo();
  EXPECT_EQ(schedules_->applied.count(fresh), 0u);
  EXPECT_FALSE(StoredMax(fresh));

  // A stored setting: its schedule is in force again.
  db().Exec("DELETE FROM shared_drive_snapshot_settings");
  Uuid user = Uuid::NewRandom();
  auto stored = Setting(user, 3, "07:00");
  model::CreatePersonalDriveSnapshotSetting(db(), stored);
  auto change = Upsert(Setting(user, 5000, "09:00"));
  auto undo2 = change->UpsertSnapshotSchedule();
  EXPECT_EQ(schedules_->applied[user].first_run_time, "09:00");
  EXPECT_THROW(change->UpsertDBSnapshotSettingWithRetention(), vask::errors::Error);
  undo2();
  EXPECT_EQ(schedules_->applied[user].first_run_time, "07:00");
  EXPECT_EQ(StoredMax(user), 3);
}

TEST_F(SettingCoreTest, ATransactionPastItsDeadlineRollsBackWhole) {
  Uuid user = Uuid::NewRandom();
  AddSetting(true, user, 10);
  auto ids = AddRows(true, user, "UUU");
  auto holder = temp().Open();
  std::thread upsert;
  std::optional<vask::errors::Error> failure;
  holder->Transaction([&](Executor& tx) {
    TableLock(tx);  // a setting change that does not end in time
    upsert = std::thread([&] {
      try {
        Upsert(Setting(user, 1, "08:00"), Limits{.database = 300ms})->UpsertDBSnapshotSettingWithRetention();
      } catch (const vask::errors::Error& e) {
        failure = e;
      }
    });
    upsert.join();
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), vask::errors::Kind::kTimeout) << failure->what();
  EXPECT_EQ(StoredMax(user), 10);
  EXPECT_EQ(Rows(true, user), std::set<Uuid>(ids.begin(), ids.end()));
  EXPECT_TRUE(Targets(true).empty());
}

TEST_F(SettingCoreTest, DeletingTheSettingRemovesEverySnapshot) {
  Uuid user = Uuid::NewRandom();
  auto stored = Setting(user, 4, "07:00");
  model::CreatePersonalDriveSnapshotSetting(db(), stored);
  schedules_->applied[user] = stored.setting.schedule;
  auto ids = AddRows(true, user, "LUL");
  auto core = NewPersonalDriveSnapshotSettingDeleteCore(Deps(), model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/"),
                                                        schedules_, [] {}, user);
  auto undo = core->DeleteSnapshotSchedule();
  EXPECT_EQ(schedules_->applied.count(user), 0u);
  undo();  // as if the database step had failed
  EXPECT_EQ(schedules_->applied[user].first_run_time, "07:00");

  core->DeleteSnapshotSchedule();
  core->DeleteDBSnapshotSettingWithRetention();
  EXPECT_TRUE(Rows(true, user).empty());
  EXPECT_FALSE(StoredMax(user));
  EXPECT_EQ(core->Snapshots()->size(), 3u);
  for (const auto& id : ids) EXPECT_EQ(Targets(true).count(id), 1u);
  JoinBackground();
  EXPECT_EQ(DeletedEntries().size(), 3u);
  EXPECT_EQ(core->DriveName(), "personal drive alice");
}

}  // namespace
}  // namespace sundrel::snapshot::core
