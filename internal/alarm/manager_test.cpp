/*
 * Checks the default alarms of GenerateAlarms and the Manager's start-up, migration and action
 * handling against a migrated database. Fakes stand in for the alarm service, the patcher, the
 * console, the user directory and the mail sender; they record what they receive or return fixed
 * answers. The fixture builds one manager user, one plain user and a private copy of the manifest
 * for each test. A test then sets rows or fake fields, calls the Manager, and reads the result
 * from the fakes, the tables and the captured log, since Init reports its failures there and does
 * not throw in these tests.
 */
#include "internal/alarm/manager.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/store.h"
#include "internal/model/notification_config.h"
#include "internal/model/user.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::alarm {
namespace {

using ::testing::HasSubstr;

class RecordingAlarms : public AlarmService {
 public:
  std::vector<std::string> manifests;
  std::vector<nlohmann::json> resets;
  // When set, ResetAlarms throws before it records, so resets holds only the calls that succeeded.
  bool fail_reset = false;
  void UpdateManifest(const vask::ctx::Context&, const std::string& manifest) override { manifests.push_back(manifest); }
  void ResetAlarms(const vask::ctx::Context&, const nlohmann::json& alarms) override {
    if (fail_reset) throw vask::errors::Unavailable("alarm service down");
    resets.push_back(alarms);
  }
  void SendEvent(const vask::ctx::Context&, const nlohmann::json&) override {}
};

// Keeps the user ids in call order and never throws, so a test can compare the whole list and
// notice an extra or repeated user.
class RecordingPatcher : public DefaultSettingsPatcher {
 public:
  std::vector<std::string> patched, cleaned;
  void PatchNewEventsEmailSetting(const vask::ctx::Context&, const std::string& id) override { patched.push_back(id); }
  void DeleteUnsupportedEvents(const vask::ctx::Context&, const std::string& id) override { cleaned.push_back(id); }
};

class FixedConsole : public Console {
 public:
  // Changed in the middle of a test to show that actions are refused once remote access is off.
  bool remote = true;
  bool IsRemoteAccessEnabled() const override { return remote; }
  std::string ConsoleName() const override { return "Den"; }
  std::string DeviceID() const override { return "dev-1"; }
  // The 7 matches the first field of the one DeviceType entry that SetUp gives the Composer.
  std::optional<orvane::hardware::Hardware> Hardware() const override { return orvane::hardware::Hardware{.sys_id = 7}; }
};

class ListedUsers : public UserDirectory {
 public:
  std::vector<DirectoryUser> users;
  std::vector<DirectoryUser> ListUsers() override { return users; }
};

class Outbox : public email::Sender {
 public:
  std::vector<nlohmann::json> mails;
  void SendEmail(const std::string&, const nlohmann::json& payload) override { mails.push_back(payload); }
};

// The e-mail setting of one user in the alarm of one trigger.
std::optional<bool> EmailOf(const nlohmann::json& alarms, const std::string& trigger, const std::string& user) {
  // Only the first trigger of the first category is compared, which fits alarms that carry one
  // trigger each. The const operator[] of the JSON library does not tolerate a missing key, so the
  // alarms must have the full shape made by GenerateAlarms.
  for (const auto& a : alarms) {
    if (a["triggers_data"][0][0]["id"] != "drive:" + trigger) continue;
    for (const auto& p : a["per_user_notification_preferences"]) {
      if (p["user_id"] == user) return p["email"].get<bool>();
    }
  }
  // An empty result means that no alarm for the trigger lists this user, which the tests keep
  // apart from false, a listed user whose e-mail is off.
  return std::nullopt;
}

TEST(DefaultAlarms, WithoutAdminsEveryAlarmGoesToAllItems) {
  auto alarms = GenerateAlarms({});
  ASSERT_EQ(alarms.size(), Triggers().size());
  // Both sides are parsed JSON, so key order does not matter, but an added or missing key fails
  // the comparison. Index 0 also fixes which trigger comes first in the table.
  EXPECT_EQ(alarms[0], nlohmann::json::parse(R"({"title": "Sundrel Access Failed",
      "triggers_data": [[{"id": "drive:activity.web.access.unauthenticated", "data": null}]],
      "actions_data": [[{"id": "drive:notify", "data": {"receivers": ["ALL_ITEMS"]}}]],
      "per_user_notification_preferences": []})"));
  // An override flips the default and does not state a value: storage.pool.at.risk is on by
  // default, so naming b gives false for b, while a keeps true. activity.my.drive.activated is off
  // by default and has no override, so it stays false.
  auto with = GenerateAlarms({"a", "b"}, {{"storage.pool.at.risk", {"b"}}});
  EXPECT_EQ(with[0]["actions_data"][0][0]["data"]["receivers"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(EmailOf(with, "storage.pool.at.risk", "a"), true);
  EXPECT_EQ(EmailOf(with, "storage.pool.at.risk", "b"), false);
  EXPECT_EQ(EmailOf(with, "activity.my.drive.activated", "a"), false);
}

class AlarmManagerTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // Flag() reads this row and the migration updates it. Without it the refusing row trigger of a
    // later test would have nothing to fire on.
    db().Exec("INSERT INTO settings DEFAULT VALUES");
    // Process id and test name keep parallel runs from sharing a directory, which matters because
    // one test overwrites and deletes its manifest.
    dir_ = std::filesystem::temp_directory_path() / ("alarm-mgr-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(SUNDREL_ALARM_MANIFEST, dir_ / "manifest.json",
                               std::filesystem::copy_options::overwrite_existing);
    admin_ = NewUser("boss", true);
    member_ = NewUser("ann", false);
    composer_ = std::make_unique<Composer>(log_.Logger(), console_, users_, outbox_,
                                           std::vector<DeviceType>{{7, std::nullopt, "k7"}});
    // Every hardware feature is reported as present except iSCSI, so the manifest sent to the
    // service must lack the iSCSI triggers.
    manager_ = std::make_unique<Manager>(log_.Logger(), ManagerOptions{(dir_ / "manifest.json").string(),
                                                                       [](features::HardwareFeature f) { return f != features::HardwareFeature::kISCSI; }},
                                         handle(), alarms_, *composer_, &patcher_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  std::string NewUser(const std::string& name, bool manager) {
    model::User u;
    u.username = name;
    model::CreateUser(db(), u);
    // Membership in the managers group is what makes a user an admin here; the user row is the
    // same for both kinds.
    if (manager) {
      model::GroupsUsers gu{model::ManagerGroupID, u.basic.id};
      model::CreateGroupsUsers(db(), gu);
    }
    return u.basic.id.String();
  }
  // Adds one row of the older settings, a single switch for the user and not one per trigger.
  void Settings(const std::string& user, bool enable) {
    model::UserNotificationConfig c;
    c.user_id = model::Uuid::MustParse(user);
    c.enable = enable;
    model::CreateUserNotificationConfig(db(), c);
  }
  std::int64_t Rows() { return db().MustQueryRow("SELECT count(*) FROM user_notification_configs").Get<std::int64_t>(0); }
  bool Flag() { return db().MustQueryRow("SELECT alarm_manager_initialized FROM settings").Get<bool>(0); }

  std::filesystem::path dir_;
  vask::logger::testing::LogCapture log_;
  RecordingAlarms alarms_;
  RecordingPatcher patcher_;
  FixedConsole console_;
  ListedUsers users_;
  Outbox outbox_;
  std::unique_ptr<Composer> composer_;
  // Declared after composer_ and the fakes, so it is destroyed before the objects it refers to.
  std::unique_ptr<Manager> manager_;
  std::string admin_, member_;
};

// The member's row must be removed with the others yet leave no trace in the alarms, because only
// admins are carried over. The admin's disabled switch turns off the triggers that have a legacy
// type and no others.
TEST_F(AlarmManagerTest, FirstInitMigratesAdminsSettingsOnce) {
  Settings(admin_, false);
  Settings(member_, false);
  manager_->Init();
  ASSERT_EQ(alarms_.manifests.size(), 1u);
  EXPECT_THAT(alarms_.manifests[0], HasSubstr("activity.my.drive.activated"));
  EXPECT_THAT(alarms_.manifests[0], ::testing::Not(HasSubstr("activity.iscsi.lun.created")));
  ASSERT_EQ(alarms_.resets.size(), 1u);
  const auto& a = alarms_.resets[0];
  EXPECT_EQ(EmailOf(a, "storage.pool.at.risk", admin_), false);
  EXPECT_EQ(EmailOf(a, "activity.shared.link.access.failed", admin_), false);
  // Triggers without a legacy type keep their defaults.
  EXPECT_EQ(EmailOf(a, "storage.pool.expanded", admin_), true);
  EXPECT_EQ(EmailOf(a, "settings.nfs.shared.drive.squash.option.changed", admin_), true);
  EXPECT_EQ(EmailOf(a, "storage.pool.at.risk", member_), std::nullopt);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(Flag());
  EXPECT_TRUE(log_.Contains("Alarm manager initialized"));

  // Later starts bring the admins' alarms up to date instead.
  Settings(member_, true);
  // A settings row exists again, but the flag is set, so the count of resets stays at 1 and the
  // patcher is called for the admin alone.
  manager_->Init();
  EXPECT_EQ(alarms_.resets.size(), 1u);
  EXPECT_EQ(patcher_.patched, std::vector<std::string>{admin_});
  EXPECT_EQ(patcher_.cleaned, std::vector<std::string>{admin_});
}

TEST_F(AlarmManagerTest, AdminWithoutRowGetsDefaults) {
  manager_->Init();
  ASSERT_EQ(alarms_.resets.size(), 1u);
  EXPECT_EQ(EmailOf(alarms_.resets[0], "storage.pool.at.risk", admin_), true);
  EXPECT_EQ(EmailOf(alarms_.resets[0], "activity.my.drive.activated", admin_), false);
}

// The alarms are sent before the transaction that empties the table and sets the flag. When that
// transaction fails, the row must survive, so that the next start builds the same alarms again and
// does not fall back to the defaults.
TEST_F(AlarmManagerTest, FailedFlagUpdateKeepsRowsAndRepeatsTheSameMigration) {
  Settings(admin_, false);
  db().Exec(R"(CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
               BEGIN RAISE EXCEPTION 'refused'; END $$)");
  // Refusing the update of settings makes the second half of the migration fail after the reset
  // has gone out.
  db().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON settings FOR EACH ROW EXECUTE FUNCTION refuse()");
  manager_->Init();
  EXPECT_TRUE(log_.Contains("failed to migrate alarms"));
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(Flag());
  db().Exec("DROP TRIGGER refuse ON settings");
  manager_->Init();
  ASSERT_EQ(alarms_.resets.size(), 2u);
  // Equal payloads show that the repeat was built from the kept row; with the row lost, the second
  // would have the e-mails switched on by default.
  EXPECT_EQ(alarms_.resets[0], alarms_.resets[1]);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(Flag());
}

// With the column renamed, the flag query fails. Init must then neither migrate nor patch, because
// it cannot tell which of the two applies.
TEST_F(AlarmManagerTest, UnreadableFlagReplacesNothing) {
  Settings(admin_, false);
  db().Exec("ALTER TABLE settings RENAME COLUMN alarm_manager_initialized TO renamed");
  manager_->Init();
  EXPECT_TRUE(log_.Contains("failed to check if alarm manager is initialized"));
  EXPECT_TRUE(alarms_.resets.empty());
  EXPECT_TRUE(patcher_.patched.empty());
  EXPECT_EQ(Rows(), 1);
}

TEST_F(AlarmManagerTest, FailedResetLeavesTheRows) {
  Settings(admin_, false);
  alarms_.fail_reset = true;
  manager_->Init();
  // The full text shows the order of the wrapping: migration, then reset, then the service's own
  // message.
  EXPECT_TRUE(log_.Contains("failed to migrate alarms: failed to reset alarms: alarm service down"));
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(Flag());
}

TEST_F(AlarmManagerTest, ManifestFailuresStopInit) {
  // The temporary stream closes at the end of the statement, so the text is on disk before Init
  // reads it. It is valid JSON but a list, which makes the filter fail and not the parser.
  std::ofstream(dir_ / "manifest.json") << "[1]";
  manager_->Init();
  EXPECT_TRUE(log_.Contains("failed to update alarm manifest: failed to filter manifest"));
  EXPECT_TRUE(alarms_.manifests.empty());
  EXPECT_TRUE(alarms_.resets.empty());
  std::filesystem::remove(dir_ / "manifest.json");
  // PreSetup also logs the failure and returns; an exception here would fail the test.
  manager_->PreSetup();
  EXPECT_TRUE(log_.Contains("failed to update alarm manifest: failed to read manifest from"));
}

TEST_F(AlarmManagerTest, ResetAlarmsSendsTheDefaults) {
  manager_->ResetAlarms({});
  ASSERT_EQ(alarms_.resets.size(), 1u);
  // There are no settings rows in this test, so the alarms equal those generated without
  // overrides, for the admin only.
  EXPECT_EQ(alarms_.resets[0], GenerateAlarms({admin_}));
}

TEST_F(AlarmManagerTest, ActionsMailTheEmailReceivers) {
  // Receivers name users by user id, while the mail goes to the id in the last field, so the
  // directory entry is needed to get from one to the other.
  users_.users = {{admin_, {"manage:controller:drive"}, "sso-boss"}};
  const std::string event = R"({"id": "storage.pool.at.risk", "data": {"type": "storagePoolAtRisk",
      "data": {"pool": {"text": "Pool 1"}}}})";
  manager_->HandleAction({}, R"({"alarm_id": "x", "events": [)" + event + R"(],
      "receivers": [{"user_id": ")" + admin_ + R"(", "email": false, "push": true}]})");
  // The receiver has push on but e-mail off, and push alone must not cause a mail.
  EXPECT_TRUE(outbox_.mails.empty());

  manager_->HandleAction({}, R"({"alarm_id": "x", "events": [)" + event + "," + event + R"(],
      "receivers": [{"user_id": ")" + admin_ + R"(", "email": true}]})");
  // The same event given twice yields two mails, so events are not merged.
  ASSERT_EQ(outbox_.mails.size(), 2u);
  EXPECT_EQ(outbox_.mails[0]["message"]["messageType"], "drive-app-storage-pool-array-at-risk-v2");
  EXPECT_EQ(outbox_.mails[0]["message"]["to"], nlohmann::json::array({"sso-boss"}));

  // The first failing event stops the action.
  const std::string bad = R"({"id": "x", "data": {"type": "noSuchType", "data": {}}})";
  // The bad event comes first, so an unchanged count of 2 shows that the good one after it was not
  // sent.
  EXPECT_THROW(manager_->HandleAction({}, R"({"events": [)" + bad + "," + event + R"(],
      "receivers": [{"user_id": ")" + admin_ + R"(", "email": true}]})"),
               vask::errors::Error);
  EXPECT_EQ(outbox_.mails.size(), 2u);
  EXPECT_TRUE(log_.Contains("failed to send email: event type not supported"));

  // Custom content: the generic template.
  manager_->HandleAction({}, R"({"events": [)" + event + R"(], "data": {"custom_content": "hello"},
      "receivers": [{"user_id": ")" + admin_ + R"(", "email": true}]})");
  ASSERT_EQ(outbox_.mails.size(), 3u);
  EXPECT_EQ(outbox_.mails[2]["message"]["messageType"], "drive-app-generic");

  console_.remote = false;
  EXPECT_THROW(manager_->HandleAction({}, R"({"events": [)" + event + R"(],
      "receivers": [{"user_id": ")" + admin_ + R"(", "email": true}]})"),
               vask::errors::Error);
  EXPECT_EQ(outbox_.mails.size(), 3u);

  // A plain try block is used because the message is checked too; ADD_FAILURE catches the case
  // where nothing is thrown.
  try {
    manager_->HandleAction({}, "not json");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to unmarshal action envelope"));
  }
}

}  // namespace
}  // namespace sundrel::alarm
