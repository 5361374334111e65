/*
 * Drives the notification manager through a recording alarm service and a clock the tests set by
 * hand, so that throttle windows of hours and days pass without waiting. Events enter through
 * HandleEvents, and the tests judge the outcome by the JSON lists the recorder collected, by the
 * number of throttle entries and by the captured log. The cleaner is checked both as a single
 * sweep and as a running thread. The notification settings need SQL, so they run on a second
 * fixture with a migrated test database.
 */
#include "internal/usernotification/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/sysevent/storage_storagePool.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::usernotification {
namespace {

using namespace std::chrono_literals;
using model::SysEvent;
using model::SysEventDataParam;

class RecordingAlarm : public AlarmEventSender {
 public:
  std::vector<nlohmann::json> lists;
  bool fail = false;
  void SendEvent(const vask::ctx::Context&, const nlohmann::json& events) override {
    // Recorded before the throw, so a list whose sending failed is still seen by the test.
    lists.push_back(events);
    if (fail) throw std::runtime_error("alarm service unreachable");
  }
};

SysEvent Event(std::string type, std::map<std::string, model::OptParam> params) {
  SysEvent e;
  e.type = std::move(type);
  e.data.params = std::move(params);
  return e;
}

SysEventDataParam Text(std::string text) {
  SysEventDataParam p;
  p.text = std::move(text);
  return p;
}

class TriggerTest : public ::testing::Test {
 protected:
  // manager_ has to stay the last member: it holds a reference to alarm_ and its clock lambda
  // reads now_ through this, so both must be built before it and destroyed after it. The null
  // database is enough because the tests on this fixture leave the settings methods alone.
  vask::logger::testing::LogCapture log_;
  RecordingAlarm alarm_;
  std::chrono::system_clock::time_point now_{std::chrono::hours(1000)};
  Manager manager_{log_.Logger(), nullptr, alarm_, [this] { return now_; }};

  // Whether one event at `at` (hours after the start) reaches the alarm service.
  bool SentAt(const SysEvent& e, std::chrono::minutes at) {
    // The offset counts from the fixed start, not from the previous call.
    now_ = std::chrono::system_clock::time_point(std::chrono::hours(1000)) + at;
    manager_.HandleEvents({e});
    // Relies on HandleEvents sending a list even when every event in it was throttled: an empty
    // last list means suppressed. Otherwise back() would show the list of an earlier call.
    return !alarm_.lists.back().empty();
  }
};

struct ThrottleCase {
  const char* name;
  const char* type;
  std::vector<std::pair<int, bool>> minutes_sent;  // when, and whether it is sent
};

class ThrottleTable : public TriggerTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(ThrottleTable, WindowRunsFromTheLastAlarmSent) {
  auto e = Event(GetParam().type, {{"pool", Text("Pool 1")}});
  for (const auto& [at, sent] : GetParam().minutes_sent) {
    EXPECT_EQ(SentAt(e, std::chrono::minutes(at)), sent) << "at minute " << at;
  }
}

// A window ends exactly at its length, and a suppressed event does not extend it. For
// storagePoolAtRisk the event at 23 h is dropped and the one at 24 h is sent, which would fail had
// the drop restarted the window. That send opens a new window, so 47 h, only 23 h later, is
// dropped again.
INSTANTIATE_TEST_SUITE_P(
    Table, ThrottleTable,
    ::testing::Values(
        ThrottleCase{"AtRiskDaily", "storagePoolAtRisk", {{0, true}, {23 * 60, false}, {24 * 60, true}, {47 * 60, false}}},
        ThrottleCase{"RemovedHourly", "storagePoolRemoved", {{0, true}, {59, false}, {60, true}}},
        ThrottleCase{"SpareFailedDaily", "storageGlobalSpareFailed", {{0, true}, {60, false}}},
        ThrottleCase{"NoProtectionHourly", "storagePoolNoDataProtection", {{0, true}, {30, false}, {90, true}}},
        ThrottleCase{"OtherNeverThrottled", "myDriveActivated", {{0, true}, {0, true}, {1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TriggerTest, OtherTypesLeaveNoEntry) {
  manager_.HandleEvents({Event("myDriveActivated", {{"user", Text("ann")}})});
  EXPECT_EQ(manager_.ThrottleEntries(), 0u);
}

TEST(ThrottleKey, CanonicalOrderButEveryTextCounts) {
  auto with_subs = [](std::vector<model::SysEventDataTextID> subs) {
    SysEventDataParam p = Text("disks");
    p.sub_text_ids = std::move(subs);
    return Event("storagePoolAtRisk", {{"disks", p}, {"pool", Text("P")}, {"gone", std::nullopt}});
  };
  // b2 differs from b in the last field alone. c shares its id with b, so sorting by id leaves
  // those two tied and the text has to settle their order.
  model::SysEventDataTextID a{"1", "A", "disk"}, b{"2", "B", "disk"}, b2{"2", "B", "ssd"}, c{"2", "A", "disk"};
  EXPECT_EQ(ThrottleKeyOf(with_subs({a, b})), ThrottleKeyOf(with_subs({b, a})));
  EXPECT_EQ(ThrottleKeyOf(with_subs({a, b, c})), ThrottleKeyOf(with_subs({c, b, a})));
  EXPECT_NE(ThrottleKeyOf(with_subs({a, b})), ThrottleKeyOf(with_subs({a, b2})));
  auto failed = with_subs({a});
  failed.type = "storagePoolFailed";
  EXPECT_NE(ThrottleKeyOf(with_subs({a})), ThrottleKeyOf(failed));
  EXPECT_NE(ThrottleKeyOf(Event("storagePoolAtRisk", {{"pool", Text("P1")}})),
            ThrottleKeyOf(Event("storagePoolAtRisk", {{"pool", Text("P2")}})));
}

TEST_F(TriggerTest, SendsOneListPerCallEvenWhenEmpty) {
  auto risk = Event("storagePoolAtRisk", {{"pool", Text("Pool 1")}});
  manager_.HandleEvents({risk, Event("noSuchType", {})});
  ASSERT_EQ(alarm_.lists.size(), 1u);
  EXPECT_EQ(alarm_.lists[0], nlohmann::json::parse(R"([
      {"id": "storage.pool.at.risk", "data": {"type": "storagePoolAtRisk", "data": {"pool": {"text": "Pool 1"}}}},
      {"id": "", "data": {"type": "noSuchType", "data": {}}}])"));
  // The clock has not moved since the first call sent this event, so both copies are dropped, each
  // with its own log line, and the list goes out empty.
  manager_.HandleEvents({risk, risk});
  ASSERT_EQ(alarm_.lists.size(), 2u);
  EXPECT_EQ(alarm_.lists[1], nlohmann::json::array());
  EXPECT_EQ(log_.Count("an event storagePoolAtRisk is throttled"), 2);
}

// The throttle entry stays in place when the send throws, so the same event five minutes later is
// held back inside its daily window.
TEST_F(TriggerTest, FailedSendIsLoggedAndStillThrottles) {
  alarm_.fail = true;
  auto risk = Event("storageDriveFailed", {{"disk", Text("HDD 1")}});
  manager_.HandleEvents({risk});
  EXPECT_TRUE(log_.Contains("failed to trigger alarm: alarm service unreachable"));
  alarm_.fail = false;
  EXPECT_FALSE(SentAt(risk, 5min));
}

TEST_F(TriggerTest, CleanerSweepsEntriesOlderThanADay) {
  SentAt(Event("storagePoolAtRisk", {{"pool", Text("A")}}), 0min);
  SentAt(Event("storagePoolRemoved", {{"pool", Text("B")}}), 12h);
  now_ += 13h;  // A is 25 hours old, B 13
  manager_.CleanThrottleMap();
  // B was throttled for one hour, which is long over, but the sweep goes by the age of a day and
  // not by the type's window, so its entry stays.
  EXPECT_EQ(manager_.ThrottleEntries(), 1u);
}

TEST_F(TriggerTest, CleanerStartsAndStops) {
  manager_.StopCleaner();  // never started: returns at once
  SentAt(Event("storagePoolAtRisk", {{"pool", Text("A")}}), 0min);
  // now_ has no lock, so it is moved before the cleaner thread is started.
  now_ += 25h;
  manager_.StartCleaner(1ms);
  // Polls until the background sweep has emptied the map. The cap of 2000 rounds makes a cleaner
  // that does not run fail the next check instead of hanging the test.
  for (int i = 0; i < 2000 && manager_.ThrottleEntries() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(manager_.ThrottleEntries(), 0u);
  manager_.StopCleaner();
}

TEST_F(TriggerTest, EventMailCarriesTheMailDataWithFieldNames) {
  sysevent::StoragePoolExpandedV1 m;
  m.mutable_mail_data()->set_pool_name("Storage Pool 1");
  // The pointer leads into m, which must outlive the call.
  manager_.SendEventMail({}, "storage.pool.expanded", "drive-app-expanded", &m.mail_data());
  ASSERT_EQ(alarm_.lists.size(), 1u);
  EXPECT_EQ(alarm_.lists[0], nlohmann::json::parse(R"([{"id": "storage.pool.expanded",
      "template_name": "drive-app-expanded", "data": {"pool_name": "Storage Pool 1"}}])"));
}

class NotificationConfigTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The return leaves only this SetUp, so the base fixture's skip or fatal failure must be
    // checked here before migrating a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
  }
  vask::logger::testing::LogCapture log_;
  RecordingAlarm alarm_;
};

TEST_F(NotificationConfigTest, DefaultWithoutRowAndUpdateReplacesTheRow) {
  Manager manager(log_.Logger(), handle(), alarm_);
  auto user = model::Uuid::NewRandom();
  auto def = manager.GetNotificationConfig({}, user);
  EXPECT_TRUE(def.enable);
  EXPECT_EQ(def.user_id, user);
  EXPECT_EQ(def.storage_pool_at_risk, 1);
  EXPECT_EQ(def.shared_link_removed_due_to_too_many_failed_attempts, 1);
  EXPECT_EQ(def.nfs_connectivity_disabled, 0);
  EXPECT_EQ(def.my_drive_activated, 0);
  // Counts the flags that are on through the table of member pointers, so a changed default is
  // noticed even for a flag not named above.
  int ones = 0;
  for (const auto& flag : model::NotificationFlags()) ones += def.*(flag.member) == 1;
  EXPECT_EQ(ones, 24);
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM user_notification_configs").Get<std::int64_t>(0), 0);

  // The old row is written directly with the defaults, where storage_pool_at_risk is 1. Reading
  // back 0 after the update shows that the row was replaced as a whole and not merged with the old
  // one.
  model::UserNotificationConfig old = DefaultNotificationConfig(user);
  model::CreateUserNotificationConfig(db(), old);
  model::UserNotificationConfig mine;
  mine.user_id = user;
  mine.enable = false;
  mine.storage_drive_failed = 1;
  manager.UpdateNotificationConfig({}, mine);
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM user_notification_configs").Get<std::int64_t>(0), 1);
  auto got = manager.GetNotificationConfig({}, user);
  EXPECT_FALSE(got.enable);
  EXPECT_EQ(got.storage_drive_failed, 1);
  EXPECT_EQ(got.storage_pool_at_risk, 0);
}

}  // namespace
}  // namespace sundrel::usernotification
