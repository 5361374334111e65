// The directory client against platformd's directory stand-in, over loopback.
#include "internal/nlpgo/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <nlohmann/json.hpp>

#include "internal/nlpgo/helper/maps.h"
#include "platform/testing/platformd_env.h"
#include "vask/errors/error.h"

namespace sundrel::nlpgo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::PlatformdTest;
using vask::errors::Kind;

constexpr const char* kAlice = "0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kBob = "1c6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kStaff = "2d6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

template <typename Fn>
vask::errors::Error ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const vask::errors::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return vask::errors::Internal("no error");
}

class DirectoryClientTest : public PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    port_ = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
  }

  std::unique_ptr<Client> NewClient(std::chrono::milliseconds cache = 0ms, std::chrono::milliseconds timeout = 30s) {
    return std::make_unique<Client>(
        Options{.port = port_, .user_agent = "sundrel/9.9.9", .cache_expiration = cache, .timeout = timeout});
  }

  void PutUser(const std::string& id, const json& user) const {
    control().Call("PUT", "/directory/users/" + id, &user);
  }
  void Reply(const std::string& op, const json& reply) const {
    control().Call("PUT", "/directory/replies/" + op, &reply);
  }
  json Requests(const std::string& op = "") const {
    return control().Call("GET", "/directory/requests" + (op.empty() ? "" : "?operation=" + op))["requests"];
  }

  int port_ = 0;
};

TEST_F(DirectoryClientTest, UsersAreCreatedReadChangedAndDeleted) {
  auto client = NewClient();
  model::NosUser alice;
  alice.id = model::Uuid::MustParse(kAlice);
  alice.username = "alice";
  alice.first_name = "Alice";
  alice.password = "Secret-Pass-123";
  alice.email = "alice@example.com";
  auto ctx = vask::ctx::Background().WithValue(std::string(kUserIDKey), std::string(kBob));
  model::NosUser created = client->CreateUser(ctx, alice);
  EXPECT_EQ(created.username, "alice");
  EXPECT_TRUE(created.password.empty()) << "the directory never hands a password back";

  json create = Requests("CreateUser").at(0);
  EXPECT_EQ(create["headers"]["User-Agent"], "sundrel/9.9.9");
  EXPECT_EQ(create["headers"]["X-UserId"], kBob);
  EXPECT_NE(create.dump().find("REDACTED"), std::string::npos);
  EXPECT_EQ(create.dump().find("Secret-Pass-123"), std::string::npos);
  std::string hash = control().ModelGet(std::string("/directory/password_hashes/") + kAlice);
  EXPECT_EQ(hash.find("Secret-Pass-123"), std::string::npos);
  EXPECT_EQ(control().ModelGet(std::string("/directory/users/") + kAlice).count("password"), 0u);

  EXPECT_EQ(client->GetUser(kAlice).first_name, "Alice");
  PutUser(kBob, {{"username", "bob"}, {"first_name", "Bob"}});
  EXPECT_EQ(client->GetUsers("").size(), 2u);
  ASSERT_EQ(client->GetUsers("ali").size(), 1u);
  EXPECT_EQ(Requests("GetUsers").at(0)["query"], "condition=") << "the empty condition is still sent";

  model::NosUser changed = client->GetUser(kAlice);
  changed.last_name = "Liddell";
  client->UpdateUser(changed);
  EXPECT_EQ(client->GetUser(kAlice).last_name, "Liddell");

  client->UpdateUserStatus(kAlice, "deactivated");
  EXPECT_EQ(client->GetUser(kAlice).status, "deactivated");
  client->UpdateUserStatus(kAlice, "pending");
  EXPECT_EQ(client->GetUser(kAlice).status, "active");
  auto status_calls = Requests("UpdateUserStatus");
  ASSERT_EQ(status_calls.size(), 2u);
  EXPECT_EQ(status_calls[0]["path"], std::string("/api/v2/user/") + kAlice + "/deactivate");
  EXPECT_EQ(status_calls[1]["path"], std::string("/api/v2/user/") + kAlice + "/active");

  client->DeleteUser(model::Uuid::MustParse(kAlice));
  auto missing = ErrorOf([&] { client->GetUser(kAlice); });
  EXPECT_EQ(std::string(missing.what()), "msg: user not found, error: no such user");
  EXPECT_EQ(missing.kind(), Kind::kNotFound) << "a user the directory does not have is not found";
  auto box = control().Call("GET", "/directory/box")["messages"];
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["name"], "user_delete");
  EXPECT_EQ(box[0]["payload"]["data"]["username"], "alice");
}

TEST_F(DirectoryClientTest, PasswordsCredentialsAndAvatars) {
  auto client = NewClient();
  PutUser(kAlice, {{"username", "alice"}, {"password", "Right-Pass-123"}});
  EXPECT_NO_THROW(client->VerifyUserPassword("alice", "Right-Pass-123"));
  auto wrong = ErrorOf([&] { client->VerifyUserPassword("alice", "wrong"); });
  EXPECT_TRUE(wrong.Has(kErrInvalidUsernameOrPassword));

  model::NosUser admin = client->GetUser(kAlice);
  admin.password = "Local-Cred-456";
  client->UpdateAdmin(admin);
  EXPECT_EQ(client->GetLocalCred(kAlice), "Local-Cred-456");
  EXPECT_EQ(Requests().dump().find("Local-Cred-456"), std::string::npos) << "kept requests hold no password";

  vask::http::server::Request incoming;
  incoming.headers.Set("Content-Type", "image/png");
  incoming.body = std::string("\x89PNG\r\n", 6);
  EXPECT_EQ(client->UpdateAvatar(kAlice, incoming), std::string("/avatars/") + kAlice);
  json avatar = Requests("UpdateAvatar").at(0);
  EXPECT_EQ(avatar["headers"]["Content-Type"], "image/png");
  EXPECT_EQ(avatar["body"]["bytes"], 6);
}

TEST_F(DirectoryClientTest, VerifyUserPasswordFollowsStatusAndCode) {
  auto client = NewClient();
  struct Case {
    int status;
    std::optional<int> code;
    std::string_view want;  // "" for success
  };
  const Case cases[] = {
      {200, 1, ""},
      {200, 430022, ""},
      {401, 430022, ""},
      {500, 1, kErrInvalidUsernameOrPassword},
      {200, -19, kErrTooManyRequests},
      {429, 1, kErrTooManyRequests},
      {429, 5, kErrTooManyRequests},
      {200, std::nullopt, kErrInvalidUsernameOrPassword},
      {401, 430001, kErrInvalidUsernameOrPassword},
  };
  for (const auto& c : cases) {
    json body = {{"msg", "x"}};
    if (c.code) body["code"] = *c.code;
    Reply("VerifyUserPassword", {{"status", c.status}, {"json", body}, {"times", 1}});
    std::string label = fmt::format("status {} code {}", c.status, c.code ? std::to_string(*c.code) : "none");
    if (c.want.empty()) {
      EXPECT_NO_THROW(client->VerifyUserPassword("alice", "pw")) << label;
    } else {
      auto e = ErrorOf([&] { client->VerifyUserPassword("alice", "pw"); });
      EXPECT_TRUE(e.Has(c.want)) << label << ": " << e.what();
    }
  }
  json sent = Requests("VerifyUserPassword").at(0)["body"];
  EXPECT_EQ(sent["username"], "alice");
  EXPECT_EQ(sent["password"], "REDACTED");
  EXPECT_EQ(sent["send_default_mfa"], false);
  EXPECT_EQ(sent["source"], "drive");

  Reply("VerifyUserPassword", {{"status", 429}, {"raw", "<html>slow down</html>"}, {"times", 1}});
  auto html = ErrorOf([&] { client->VerifyUserPassword("alice", "pw"); });
  EXPECT_EQ(html.kind(), Kind::kInvalid) << "a page that is not JSON is a decoding error: " << html.what();
  EXPECT_FALSE(html.Has(kErrTooManyRequests));
}

TEST_F(DirectoryClientTest, AssignmentsReachTheDirectory) {
  auto client = NewClient();
  client->ReplaceAllUsersAssignments({{kAlice, true, true, true, true}, {kBob, false, false, false, false}});
  json all = control().ModelGet("/directory/assignments");
  EXPECT_EQ(all[kAlice], json({"drive:local-access", "drive:personal-drive", "drive:shared-drives", "drive:usb-drives"}));
  EXPECT_EQ(all[kBob], json::array()) << "a user without a flag is sent with an empty list";

  client->AddUserAssignments({kBob, false, false, true, false});
  client->AddUserAssignments({kBob, false, false, false, false});
  EXPECT_EQ(Requests("AddUserAssignments").at(1)["body"], json::array());
  client->RemoveUserAssignments({kAlice, true, false, false, true});
  all = control().ModelGet("/directory/assignments");
  EXPECT_EQ(all[kBob], json({"drive:shared-drives"}));
  EXPECT_EQ(all[kAlice], json({"drive:personal-drive", "drive:shared-drives"}));

  client->RemoveUserAssignments({kAlice, false, false, false, false});
  EXPECT_EQ(Requests("RemoveUserAssignments").size(), 1u) << "nothing to remove sends nothing";
}

TEST_F(DirectoryClientTest, SettingsInfoAndFeatures) {
  auto client = NewClient();
  EXPECT_TRUE(client->GetIdentitySettings(kSettingAutoSendEmail));
  control().ModelPut("/directory/identity_settings", {{"auto_send_email", "yes"}});
  EXPECT_STREQ(ErrorOf([&] { client->GetIdentitySettings(kSettingAutoSendEmail); }).what(),
               "setting [auto_send_email] does not exist");

  EXPECT_TRUE(client->GetIdentityServiceEnableStatus(kServiceDrive));
  control().ModelPut("/directory/service_status", {{"drive", {{"enabled", false}}}, {"other", {{"on", true}}}});
  EXPECT_FALSE(client->GetIdentityServiceEnableStatus(kServiceDrive));
  EXPECT_STREQ(ErrorOf([&] { client->GetIdentityServiceEnableStatus("photos"); }).what(), "service [photos] does not exist");
  EXPECT_STREQ(ErrorOf([&] { client->GetIdentityServiceEnableStatus("other"); }).what(), "enabled field does not exist");

  control().ModelPut("/directory/info", {{"features", {"userConsolidationViaGlobalFunc", "DriveUIComponentForUserConsolidation"}},
                                         {"nid_adopted", true},
                                         {"nid", {{"env", {{"admin_portal", "https://admin.example"}}}}}});
  NidEnterpriseInfo info = client->GetNidEnterpriseInfo();
  EXPECT_TRUE(info.adopted);
  EXPECT_EQ(info.admin_portal, "https://admin.example");
  EXPECT_FALSE(info.ncs_adopted);
  NLPFeatures f = client->GetSupportedFeatures();
  EXPECT_TRUE(f.user_consolidation_via_global_func);
  EXPECT_FALSE(f.drive_ui_component_for_user_consolidation) << "feature names match exactly";
}

TEST_F(DirectoryClientTest, GroupsAndMembers) {
  auto client = NewClient();
  PutUser(kAlice, {{"username", "alice"}});
  json staff = {{"name", "staff"}, {"users", {kAlice}}};
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &staff);
  auto ctx = vask::ctx::Background();
  auto groups = client->GetAllUserGroups(ctx, {"users", "groups"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "staff");
  EXPECT_EQ(groups[0].member_count, 1);
  ASSERT_EQ(groups[0].users.size(), 1u);
  EXPECT_EQ(groups[0].users[0].username, "alice");
  EXPECT_EQ(Requests("GetAllUserGroups").at(0)["query"], "expand%5B%5D=users&expand%5B%5D=groups");
  EXPECT_EQ(client->GetGroupUserIDs(ctx, model::Uuid::MustParse(kStaff)), std::vector<std::string>{kAlice});
  EXPECT_EQ(control().Call("GET", "/directory/box")["messages"][0]["name"], "user_group_add");
}

TEST_F(DirectoryClientTest, ActiveDirectoryConfigurationAndImport) {
  auto client = NewClient();
  auto ctx = vask::ctx::Background();
  EXPECT_TRUE(ErrorOf([&] { client->GetADConfig(ctx, kAlice); }).Has(kErrInvalidLDAPConfig));

  json config = {{"type", "AD"}, {"bind_dn", "CN=admin"}, {"host", "dc.example"}, {"port", 636}, {"ssl", true},
                 {"root_dn", "DC=example"}, {"bind_password", "Bind-Secret-1"}, {"status", "ACTIVATED"}};
  control().ModelPut("/directory/ad/config", config);
  ADConfig ad = client->GetADConfig(ctx, kAlice);
  EXPECT_EQ(ad.host, "dc.example");
  EXPECT_EQ(ad.port, 636);
  EXPECT_TRUE(ad.ssl);
  EXPECT_EQ(ad.bind_password, "Bind-Secret-1") << "asked unmasked";
  EXPECT_EQ(ad.status, kADStatusActivated);
  json sent = Requests("GetADConfig").back();
  EXPECT_EQ(sent["query"], "unmask=true");
  EXPECT_EQ(sent["headers"]["X-UserId"], kAlice);

  control().ModelPut("/directory/ad/config/status", "SYNCING");
  EXPECT_EQ(client->GetADConfig(ctx, kAlice).status, "") << "an unknown status comes back empty";
  control().ModelPut("/directory/ad/config/type", "LDAP");
  EXPECT_TRUE(ErrorOf([&] { client->GetADConfig(ctx, kAlice); }).Has(kErrNotADConfig));

  Reply("GetADConfig", {{"status", 502}, {"raw", "bad gateway"}, {"times", 1}});
  EXPECT_STREQ(ErrorOf([&] { client->GetADConfig(ctx, kAlice); }).what(), "HTTP 502 Bad Gateway, body: bad gateway");

  EXPECT_STREQ(ErrorOf([&] { client->GetLastADImportRecord(ctx, kAlice); }).what(), "empty import record");
  control().ModelPut("/directory/ad/import_records", {{{"created_at", 1700000000}, {"status", 3}}, {{"created_at", 1}}});
  ADImportRecord record = client->GetLastADImportRecord(ctx, kAlice);
  EXPECT_EQ(record.created_at, 1700000000);
  EXPECT_EQ(record.status, 3);

  json users = json::array();
  for (int i = 0; i < 3; ++i) {
    users.push_back({{"attribute", {{"dn", fmt::format("CN=u{}", i)}}}, {"email", fmt::format("u{}@example", i)},
                     {"match_user_id", i == 0 ? kAlice : ""}});
  }
  control().ModelPut("/directory/ad/users", users);
  ADUsersPage page = client->GetADUsers(ctx, kAlice, 2, 2);
  ASSERT_EQ(page.users.size(), 1u);
  EXPECT_EQ(page.users[0].dn, "CN=u2");
  EXPECT_EQ(page.pagination.total, 3);
  EXPECT_EQ(page.pagination.page, 2);
  EXPECT_EQ(page.pagination.num, 1);
  EXPECT_EQ(client->GetADUsers(ctx, kAlice, 1, 50).users[0].match_user_id, kAlice);

  control().ModelPut("/directory/ad/registered", false);
  for (auto call : std::vector<std::function<void()>>{[&] { client->GetADConfig(ctx, kAlice); },
                                                      [&] { client->GetLastADImportRecord(ctx, kAlice); }}) {
    EXPECT_TRUE(ErrorOf(call).Has(kErrDirectoryNotRegistered));
  }
  EXPECT_EQ(Requests().dump().find("Bind-Secret-1"), std::string::npos);
}

TEST_F(DirectoryClientTest, AUserReadEndsWithTheCallersContext) {
  auto client = NewClient();
  PutUser(kAlice, {{"username", "alice"}});
  std::stop_source stopped;
  stopped.request_stop();
  const auto ctx = vask::ctx::Background().WithStopToken(stopped.get_token());
  EXPECT_EQ(ErrorOf([&] { client->GetUser(ctx, kAlice); }).kind(), Kind::kCanceled);
  EXPECT_EQ(client->GetUser(vask::ctx::Background(), kAlice).username, "alice");
}

TEST_F(DirectoryClientTest, EnvelopeWithoutCodeOrNotJSONFailsWithAnEmptyResult) {
  auto client = NewClient();
  PutUser(kAlice, {{"username", "alice"}});
  Reply("GetUser", {{"status", 200}, {"json", {{"msg", "ok"}, {"data", {{"username", "alice"}}}}}, {"times", 1}});
  auto e = ErrorOf([&] { client->GetUser(kAlice); });
  EXPECT_STREQ(e.what(), "msg: ok, error: ");
  Reply("GetUser", {{"status", 502}, {"raw", "<html><body>Bad Gateway</body></html>"}, {"times", 1}});
  EXPECT_EQ(ErrorOf([&] { client->GetUser(kAlice); }).kind(), Kind::kInvalid);
  Reply("GetUsers", {{"status", 200}, {"json", {{"code", 7}, {"msg", "busy"}, {"error", "try later"}}}, {"times", 1}});
  EXPECT_STREQ(ErrorOf([&] { client->GetUsers(""); }).what(), "msg: busy, error: try later");
  EXPECT_EQ(client->GetUser(kAlice).username, "alice") << "answers return to normal";
}

// Ids become exactly one path segment: anything that would reach another
// endpoint of the directory is refused before a request leaves.
TEST_F(DirectoryClientTest, IdsThatLeaveTheirPathSegmentAreRefused) {
  auto client = NewClient();
  for (const std::string& id : std::vector<std::string>{"../users/search", "x/../../driver/user/" + std::string(kAlice) + "/local_credentials", "..",
                         ".", "", "a?condition=", "a#frag", "%2e%2e", "a/b"}) {
    EXPECT_EQ(ErrorOf([&] { client->GetUser(id); }).kind(), Kind::kInvalid) << id;
    EXPECT_EQ(ErrorOf([&] { client->GetLocalCred(id); }).kind(), Kind::kInvalid) << id;
    EXPECT_EQ(ErrorOf([&] { client->UpdateUserStatus(id, "active"); }).kind(), Kind::kInvalid) << id;
    EXPECT_EQ(ErrorOf([&] { client->AddUserAssignments({id, true}); }).kind(), Kind::kInvalid) << id;
  }
  EXPECT_TRUE(Requests().empty()) << Requests().dump();
  PutUser(kAlice, {{"username", "alice"}});
  EXPECT_EQ(client->GetUser(kAlice).username, "alice") << "UUID texts pass unchanged";
}

// A directory that accepts and never answers fails the call within the
// client's limit, and callers waiting on the same user-list fetch get its
// failure instead of waiting behind it.
TEST_F(DirectoryClientTest, HungDirectoryFailsWithinTheTimeOut) {
  auto client = NewClient(30s, 300ms);
  Reply("GetUser", {{"status", 200}, {"json", {{"code", 1}}}, {"delay_ms", 3000}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { client->GetUser(kAlice); }).kind(), Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  Reply("GetUsers", {{"status", 200}, {"json", {{"code", 1}}}, {"delay_ms", 3000}});
  auto first = std::async(std::launch::async, [&] { return client->GetAllUsersWithCache(); });
  auto second = std::async(std::launch::async, [&] { return client->GetAllUsersWithCache(); });
  EXPECT_THROW(first.get(), vask::errors::Error);
  EXPECT_THROW(second.get(), vask::errors::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(DirectoryClientTest, UserListIsCachedForItsLifetime) {
  auto client = NewClient(1h);
  PutUser(kAlice, {{"username", "alice"}});
  UserList first = client->GetAllUsersWithCache();
  UserList second = client->GetAllUsersWithCache();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(Requests("GetUsers").size(), 1u);

  PutUser(kBob, {{"username", "bob"}});
  auto fresh = helper::GetUserMap(*client, {helper::WithNoCache()});
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(Requests("GetUsers").size(), 2u);
  EXPECT_EQ(client->GetAllUsersWithCache().get(), first.get()) << "the direct read leaves the cache as it was";
  EXPECT_EQ(helper::GetUserMap(*client).size(), 1u);
  EXPECT_EQ(Requests("GetUsers").size(), 2u);
}

}  // namespace
}  // namespace sundrel::nlpgo
