/*
 * Runs a real Composer against in-memory fakes of the console, the user directory and the mailer:
 * a test sets the fakes' public fields, calls the composer, then reads back what was sent, thrown
 * or logged. Legacy records and failures are table-driven, while custom content, recipient choice,
 * sending and the remote-access gate have tests of their own. Expected variables are the three
 * console ones plus the event's own, compared as whole maps, so an unexpected extra variable fails
 * a test too. The last two tests exercise the device-type table without a composer.
 */
#include "internal/alarm/composition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/alarm/errors.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::alarm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// In kTypes the first id is listed only with short names and the second only without one, so the
// pair covers both ways a row can match.
constexpr int kFirst = 101, kSecond = 102;

class FakeConsole : public Console {
 public:
  // The composer holds a reference to this console, so a test can flip the field between two calls
  // and the next call sees the change.
  bool remote = true;
  // The default model matches the row without a short name, which gives device_type "k-pro" in the
  // expected variables. Resetting the field stands for hardware that is not known yet.
  std::optional<orvane::hardware::Hardware> hardware = orvane::hardware::Hardware{.sys_id = kSecond};
  bool IsRemoteAccessEnabled() const override { return remote; }
  std::string ConsoleName() const override { return "Den"; }
  std::string DeviceID() const override { return "dev-1"; }
  std::optional<orvane::hardware::Hardware> Hardware() const override { return hardware; }
};

class FakeDirectory : public UserDirectory {
 public:
  std::vector<DirectoryUser> users;
  // Returns the users in the order the test listed them, which is the directory order that
  // Recipients keeps.
  std::vector<DirectoryUser> ListUsers() override { return users; }
};

class FakeSender : public email::Sender {
 public:
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  // Keeps topic and payload instead of sending, so a test can check both the number of mails and
  // their exact JSON.
  void SendEmail(const std::string& topic, const nlohmann::json& payload) override { sent.emplace_back(topic, payload); }
};

// Two rows share id 101, so the short name decides between them. No row lists 101 without a short
// name, so another short name of that model finds nothing.
const std::vector<DeviceType> kTypes = {
    {kFirst, "KSTU", "k-stu"}, {kFirst, "KSTU-BK", "k-stu-bk"}, {kSecond, std::nullopt, "k-pro"}};

class CompositionTest : public ::testing::Test {
 protected:
  vask::logger::testing::LogCapture log_;
  FakeConsole console_;
  FakeDirectory users_;
  FakeSender sender_;
  // Has to stay below the log and the fakes: members are built in declaration order, and the
  // composer takes its logger and references from them.
  Composer composer_{log_.Logger(), console_, users_, sender_, kTypes};

  MailVars Vars(const std::string& data) { return composer_.TemplateAndVars("e", "", data, "").second; }
  // Returns the error text, or "no error" when nothing was thrown, so a missing exception shows up
  // as a text mismatch in the caller. Exceptions of other types are not caught and fail the test
  // by themselves.
  std::string Failure(const std::string& template_name, const std::string& data) {
    try {
      composer_.TemplateAndVars("e", template_name, data, "");
    } catch (const vask::errors::Error& e) {
      return e.what();
    }
    return "no error";
  }
};

// Builds the full expected map. Assignment by key lets an extra entry replace a console one:
// {"console_name", "Other"} turns "Den" into "Other", the same precedence the composer gives to
// event variables.
MailVars WithConsole(MailVars extra) {
  MailVars vars = {{"console_name", "Den"}, {"device_id", "dev-1"}, {"device_type", "k-pro"}};
  for (auto& [k, v] : extra) vars[k] = v;
  return vars;
}

// One legacy record with the template and variables it must produce. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits or underscores.
struct LegacyCase {
  const char* name;
  const char* data;
  const char* template_name;
  MailVars vars;  // besides the console's
};

class LegacyTemplates : public CompositionTest, public ::testing::WithParamInterface<LegacyCase> {};

// The same event id, "any", serves all cases, since the template is chosen by the type inside the
// record.
TEST_P(LegacyTemplates, FillTheTemplateVariables) {
  const auto& c = GetParam();
  auto [name, vars] = composer_.TemplateAndVars("any", "", c.data, "");
  EXPECT_EQ(name, c.template_name);
  EXPECT_EQ(vars, WithConsole(c.vars));
}

// The cases pin down which values are optional. Missing disks or a plural flag of "yes" instead of
// "true" drop their variable without an error, and "host.lan" yields no ip_address because it is
// not an IP address, while "fe80::1" is kept. "/Team/docs/" and "a.txt" join with a single slash,
// and task_id comes from the parameter's id, not its text.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyTemplates,
    ::testing::Values(
        LegacyCase{"PoolAtRiskFull",
                   R"({"type":"storagePoolAtRisk","data":{"pool":{"text":"Pool 1"},"disks":{"text":"Disk 1, Disk 2"},"isPlural":{"text":"true"}}})",
                   "drive-app-storage-pool-array-at-risk-v2",
                   {{"pool_name", "Pool 1"}, {"disk_name", "Disk 1, Disk 2"}, {"is_plural", "true"}}},
        LegacyCase{"PoolAtRiskNoDisksPluralYes",
                   R"({"type":"storagePoolAtRisk","data":{"pool":{"text":"Pool 1"},"isPlural":{"text":"yes"}}})",
                   "drive-app-storage-pool-array-at-risk-v2", {{"pool_name", "Pool 1"}}},
        LegacyCase{"WebAccessHostName",
                   R"({"type":"webAccessUnauthenticated","data":{"user":{"text":"ann"},"address":{"text":"host.lan"},"platform":{"text":"Linux"}}})",
                   "drive-app-web-access-unauthenticated", {{"user_name", "ann"}, {"os_name", "Linux"}}},
        LegacyCase{"WebAccessIPv6",
                   R"({"type":"webAccessUnauthenticated","data":{"user":{"text":"ann"},"address":{"text":"fe80::1"},"platform":{"text":"Linux"}}})",
                   "drive-app-web-access-unauthenticated",
                   {{"user_name", "ann"}, {"ip_address", "fe80::1"}, {"os_name", "Linux"}}},
        LegacyCase{"SharedLinkPathJoined",
                   R"({"type":"sharedLinkAccessFailed","data":{"resourceDir":{"text":"/Team/docs/"},"resourceFile":{"text":"a.txt"},"address":{"text":"10.0.0.9"}}})",
                   "drive-app-shared-link-access-failed",
                   {{"shared_resource_path", "/Team/docs/a.txt"}, {"ip_address", "10.0.0.9"}}},
        LegacyCase{"BackupTaskIdOfTask",
                   R"({"type":"remoteBackupTaskRunFailed","data":{"task":{"id":"t-7","text":"Nightly"}}})",
                   "drive-app-remote-backup-task-run-failed", {{"task_id", "t-7"}, {"task_name", "Nightly"}}},
        LegacyCase{"NoVariables", R"({"type":"storageAtRisk","data":{}})", "drive-app-storage-at-risk", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty template name sends the data down the legacy path; "tmpl" sends it down the path for
// new events.
struct FailureCase {
  const char* name;
  const char* template_name;
  const char* data;
  const char* message;
};

class CompositionFailures : public CompositionTest, public ::testing::WithParamInterface<FailureCase> {};

// Matches a part of the text, so context added around the message does not break a case.
TEST_P(CompositionFailures, NameTheProblem) {
  const auto& c = GetParam();
  EXPECT_THAT(Failure(c.template_name, c.data), HasSubstr(c.message));
}

// A required legacy variable fails alike whether its text is empty or its parameter is absent. For
// new events the number 3 is rejected rather than turned into "3", because mail data holds texts
// only.
INSTANTIATE_TEST_SUITE_P(
    Table, CompositionFailures,
    ::testing::Values(
        FailureCase{"EmptyUser", "",
                    R"({"type":"myDriveDeleted","data":{"admin":{"text":"root"},"user":{"text":""}}})",
                    "var user_name is empty"},
        FailureCase{"MissingParameter", "", R"({"type":"storagePoolRemoved","data":{}})", "var pool_name is empty"},
        FailureCase{"UnknownType", "", R"({"type":"noSuchType","data":{}})", "event type not supported"},
        FailureCase{"NotLegacy", "", R"([1])", "failed to unmarshal event data to legacy format"},
        FailureCase{"NewEventEmptyValue", "tmpl", R"({"pool_name":""})", "invalid mail variables: var pool_name is empty"},
        FailureCase{"NewEventNumber", "tmpl", R"({"pool_name":3})", "failed to unmarshal event data"},
        FailureCase{"NewEventNotObject", "tmpl", R"(["a"])", "failed to unmarshal event data"}),
    [](const auto& info) { return std::string(info.param.name); });

// The event's console_name replaces "Den", while device_id and device_type still come from the
// console.
TEST_F(CompositionTest, NewEventMailDataReplacesConsoleVariables) {
  auto [name, vars] = composer_.TemplateAndVars("e", "drive-x", R"({"pool_name":"P","console_name":"Other"})", "");
  EXPECT_EQ(name, "drive-x");
  EXPECT_EQ(vars, WithConsole({{"pool_name", "P"}, {"console_name", "Other"}}));
}

// The record is the one that fails with "var user_name is empty" in the table above. It passes
// here because custom content bypasses the record, and the title follows the event id rather than
// the record's type.
TEST_F(CompositionTest, CustomContentUsesTheGenericTemplate) {
  const char* empty_user = R"({"type":"myDriveDeleted","data":{"admin":{"text":"root"},"user":{"text":""}}})";
  auto [name, vars] = composer_.TemplateAndVars("storage.pool.at.risk", "", empty_user, "look now");
  EXPECT_EQ(name, "drive-app-generic");
  EXPECT_EQ(vars, WithConsole({{"subject", "look now"},
                               {"description", "look now"},
                               {"title", "Storage Pool Array at Risk"}}));

  // An unknown event id still gives a usable mail: the title is left out and the miss is logged.
  // The empty data text raises no parse error either.
  auto [name2, vars2] = composer_.TemplateAndVars("no.such.trigger", "", "", "look now");
  EXPECT_EQ(name2, "drive-app-generic");
  EXPECT_EQ(vars2.count("title"), 0u);
  EXPECT_TRUE(log_.Contains("no sys event type found for trigger ID no.such.trigger"));
}

TEST_F(CompositionTest, RecipientsAreManagersWithSSOIdsOnce) {
  users_.users = {{"u1", {"manage:controller:drive"}, "sso-1"},
                  {"u2", {"view:controller:drive"}, "sso-2"},
                  {"u3", {"manage:controller:drive"}, ""},
                  {"u4", {"manage:controller:drive"}, "sso-4"}};
  // Of the three distinct users asked for, u2 lacks the manage scope and u3 has no SSO id. u1 is
  // named twice but returned once, and u4 qualifies but was not asked for.
  EXPECT_THAT(composer_.Recipients({"u3", "u1", "u2", "u1"}), ElementsAre("sso-1"));
  EXPECT_TRUE(log_.Contains("User(u2) is skipped for email notification: IsAdmin=false"));
  // IsAdmin=true in this line shows that u3 was dropped for the empty SSO id, not for its scopes.
  EXPECT_TRUE(log_.Contains("User(u3) is skipped for email notification: IsAdmin=true"));
  EXPECT_TRUE(composer_.Recipients({}).empty());
}

TEST_F(CompositionTest, EventMailGoesToTheMailerOnce) {
  users_.users = {{"u1", {"manage:controller:drive"}, "sso-1"}};
  composer_.SendEventEmail({"u1"}, "storage.pool.at.risk", "",
                           R"({"type":"storagePoolAtRisk","data":{"pool":{"text":"Pool 1"}}})", "");
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].first, "");
  // Compares the whole payload, so a renamed key or an added variable fails here. No disks were
  // given, hence no disk_name.
  EXPECT_EQ(sender_.sent[0].second, nlohmann::json::parse(R"({"message":{"to":["sso-1"],
      "vars":{"console_name":"Den","device_id":"dev-1","device_type":"k-pro","pool_name":"Pool 1"},
      "messageType":"drive-app-storage-pool-array-at-risk-v2"}})"));
  EXPECT_TRUE(log_.Contains("email for event storage.pool.at.risk has been sent"));

  // No manager among the receivers: nothing sent, nothing logged.
  log_.Clear();
  composer_.SendEventEmail({"u9"}, "storage.pool.at.risk", "",
                           R"({"type":"storagePoolAtRisk","data":{"pool":{"text":"Pool 1"}}})", "");
  // The count is still the one from the first mail, as u9 is not in the directory.
  EXPECT_EQ(sender_.sent.size(), 1u);
  // Relies on the log having been cleared, since the line logged for the first mail would match as
  // well.
  EXPECT_FALSE(log_.Contains("has been sent"));
}

// The chosen event type needs no variables, so neither failure can come from its data.
TEST_F(CompositionTest, RemoteAccessOffOrUnknownModelSendsNothing) {
  users_.users = {{"u1", {"manage:controller:drive"}, "sso-1"}};
  const char* data = R"({"type":"storageAtRisk","data":{}})";
  console_.remote = false;
  try {
    composer_.SendEventEmail({"u1"}, "e", "", data, "");
    // Reached only when the call did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrRemoteAccessNotEnabled));
  }
  // The gate also applies to mails sent directly, not just to event mails.
  EXPECT_THROW(composer_.SendEmail({"sso-1"}, "t", {}), vask::errors::Error);
  // Remote access goes back on first, so the next error can come only from the unknown model.
  console_.remote = true;
  console_.hardware.reset();
  try {
    composer_.SendEventEmail({"u1"}, "e", "", data, "");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrUnknownDeviceType));
  }
  // Checked once at the end, which covers all three failed calls.
  EXPECT_TRUE(sender_.sent.empty());
}

// An empty recipient list is still sent, with "to" as an empty array rather than null. The
// caller's device_type "mine" replaces "k-pro".
TEST_F(CompositionTest, SendEmailCallerVariablesWin) {
  composer_.SendEmail({}, "drive-app-ad", {{"device_type", "mine"}, {"x", "1"}});
  ASSERT_EQ(sender_.sent.size(), 1u);
  const auto& m = sender_.sent[0].second.at("message");
  EXPECT_EQ(m.at("to"), nlohmann::json::array());
  EXPECT_EQ(m.at("vars"), nlohmann::json(WithConsole({{"device_type", "mine"}, {"x", "1"}})));
  EXPECT_EQ(m.at("messageType"), "drive-app-ad");
}

TEST(DeviceType, ModelTable) {
  using H = orvane::hardware::Hardware;
  EXPECT_EQ(DeviceTypeCode(H{.sys_id = kFirst, .short_name = "KSTU"}, kTypes), "k-stu");
  EXPECT_EQ(DeviceTypeCode(H{.sys_id = kFirst, .short_name = "KSTU-BK"}, kTypes), "k-stu-bk");
  EXPECT_EQ(DeviceTypeCode(H{.sys_id = kSecond, .short_name = "any"}, kTypes), "k-pro");
  // The id is in the table but this short name is not, and there is no fallback row for it. The
  // next two cases fail on an id outside the table and on missing hardware.
  EXPECT_THROW(DeviceTypeCode(H{.sys_id = kFirst, .short_name = "OTHER"}, kTypes), vask::errors::Error);
  EXPECT_THROW(DeviceTypeCode(H{.sys_id = 999}, kTypes), vask::errors::Error);
  EXPECT_THROW(DeviceTypeCode(std::nullopt, kTypes), vask::errors::Error);
}

// The short name may be left out, but a row without "sysid" is rejected, and so is a setting that
// is an object instead of a list.
TEST(DeviceType, SettingParses) {
  auto types = ParseDeviceTypes(R"([{"sysid": 101, "shortName": "KSTU", "code": "k-stu"}, {"sysid": 102, "code": "k-pro"}])");
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].short_name, "KSTU");
  EXPECT_FALSE(types[1].short_name.has_value());
  EXPECT_THROW(ParseDeviceTypes(R"([{"code": "x"}])"), vask::errors::Error);
  EXPECT_THROW(ParseDeviceTypes(R"({"sysid": 1})"), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::alarm
