// The identity app's routes over real loopback sockets and a migrated
// PostgreSQL database: who is admitted (the socket owner, not the
// "User-Agent"), the user credentials with their eligibility, and the
// shadow password renewal.
#include "internal/api/usersapi/identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/model/basic.h"
#include "orvane/auth/user.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::usersapi {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;

constexpr const char* kAnn = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kBob = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kCy = "00000000-0000-4000-8000-00000000000c";
constexpr const char* kSecret = "Shadow-Secret-Passw0rd";

std::string OwnAccount() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

class Dir : public Directory {
 public:
  model::NosUser GetUser(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = users.find(id);
    if (it == users.end()) throw vask::errors::Error(vask::errors::Kind::kNotFound, "no such user");
    return it->second;
  }
  std::vector<model::NosUser> GetUsers(const std::string&) override { return {}; }
  void UpdateUser(const model::NosUser&) override {}
  void UpdateAdmin(const model::NosUser&) override {}
  std::string UpdateAvatar(const std::string&, const vask::http::server::Request&) override { return ""; }
  std::mutex mu;
  std::map<std::string, model::NosUser> users;
};

class Console : public IdentityConsole {
 public:
  std::vector<Application> ConsoleApplications(const vask::ctx::Context&) override { return {{"drive", true, true}}; }
  CloudAccess CloudStatus(const vask::ctx::Context&) override {
    ++cloud_calls;
    return cloud;
  }
  bool AnyPoolProvisioned() override { return true; }
  bool ServiceEnabled(std::string_view name) override { return name == "smb" ? smb : false; }
  std::vector<NetInterface> NetworkInterfaces() override {
    return {{"10GbE", "192.168.1.5", true}, {"1GbE", "192.168.2.5", false}};
  }
  CloudAccess cloud;
  bool smb = true;
  int cloud_calls = 0;
};

class IdentityRoutesTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    db().Exec("INSERT INTO users (id, username, status) VALUES ($1, 'ann', 'active'), ($2, 'bob', 'active'), "
              "($3, 'cy', 'active')",
              {kAnn, kBob, kCy});
    for (const auto& [id, name, scoped, status] :
         std::vector<std::tuple<const char*, const char*, bool, const char*>>{
             {kAnn, "ann", true, "active"}, {kBob, "bob", false, "active"}, {kCy, "cy", true, "deactivated"}}) {
      model::NosUser n;
      n.id = *Uuid::Parse(id);
      n.username = name;
      n.status = status;
      if (scoped) n.scopes.push_back(std::string(model::kScopeIdentityFileAccess));
      dir_->users[id] = n;
    }
    Build(OwnAccount());
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }

  void Build(const std::string& account) {
    nid_ = std::make_shared<IdentityAPI>(IdentityDeps{
        .log = log_.Logger(),
        .db = [h = handle()] { return h; },
        .directory = dir_,
        .shadow_cred =
            [this](const model::User& u) {
              std::lock_guard lock(mu_);
              if (fail_shadow_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "shadow store down");
              return std::make_pair("shadow_" + u.username, std::string(kSecret));
            },
        .reset_shadow_cred =
            [this](const model::User& u) {
              std::lock_guard lock(mu_);
              resets_.push_back(u.basic.id.String());
            },
        .drive_list = [](const model::User&) { return json{{"personal", {{"enabled", true}, {"locked", false}}}}; },
        .console = console_,
        .kelvo_info =
            [this] {
              std::lock_guard lock(mu_);
              if (fail_info_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "no hardware record");
              return json{{"name", "console-1"}, {"ip", json::array({"192.168.1.5"})}};
            },
        .account = account,
        .remote_access_urls = {{"prd", "https://cloud.example.com"}},
    });
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/nid/info", [u = nid_](vask::http::router::Context& c) { u->GetKelvoInfo(c); });
    router_->GET("/identity/global/credential",
                 [u = nid_](vask::http::router::Context& c) { u->GetGlobalCredentials(c); });
    router_->POST("/identity/users/credential",
                  [u = nid_](vask::http::router::Context& c) { u->GetUserCredentials(c); });
    router_->POST("/identity/users/credential/smb/rotate",
                  [u = nid_](vask::http::router::Context& c) { u->RotateSMBCredential(c); });
  }

  struct Answer {
    int status;
    json body;
    std::string raw;
  };
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            srv::Headers h = {}) {
    if (h.Get("User-Agent").empty()) h.Set("User-Agent", "nid-standard/1.0");
    auto r = srv::testing::Do(server_->Port(), method, target, h, body);
    return {r.status, json::parse(r.body, nullptr, false), r.body};
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<Dir> dir_ = std::make_shared<Dir>();
  std::shared_ptr<Console> console_ = std::make_shared<Console>();
  std::shared_ptr<IdentityAPI> nid_;
  std::mutex mu_;
  bool fail_shadow_ = false;
  bool fail_info_ = false;
  std::vector<std::string> resets_;
  std::shared_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(IdentityRoutesTest, OnlyTheAppsAccountIsAdmitted) {
  if (OwnAccount().empty()) GTEST_SKIP() << "this process's uid has no account name";
  EXPECT_EQ(Do("GET", "/api/identity/global/credential").status, 200);
  srv::Headers forwarded;
  forwarded.Set("X-Forwarded-For", "1.2.3.4");
  EXPECT_EQ(Do("GET", "/api/identity/global/credential", "", forwarded).status, 403);
  srv::Headers signed_in;
  signed_in.Set("X-UserId", kAnn);
  EXPECT_EQ(Do("GET", "/api/identity/global/credential", "", signed_in).status, 403);
  // The same loopback call from a socket of another account is refused,
  // whatever its "User-Agent" says.
  Build("nobody");
  EXPECT_EQ(Do("GET", "/api/identity/global/credential").status, 403);
  EXPECT_EQ(Do("POST", "/api/identity/users/credential", json{{"user_ids", {kAnn}}}.dump()).status, 403);
  EXPECT_EQ(Do("POST", "/api/identity/users/credential/smb/rotate", json{{"user_id", kAnn}}.dump()).status, 403);
  EXPECT_TRUE(resets_.empty());
  Build("");
  EXPECT_EQ(Do("GET", "/api/identity/global/credential").status, 403);
}

TEST_F(IdentityRoutesTest, UserCredentialsByEligibility) {
  auto empty = Do("POST", "/api/identity/users/credential", json{{"user_ids", json::array()}}.dump());
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_TRUE(empty.body["credentials"].is_null());
  auto nobody = Do("POST", "/api/identity/users/credential",
                   json{{"user_ids", {"00000000-0000-4000-8000-0000000000ee"}}}.dump());
  EXPECT_EQ(nobody.body["credentials"], json::array());
  EXPECT_EQ(Do("POST", "/api/identity/users/credential", "{").status, 400);

  auto a = Do("POST", "/api/identity/users/credential", json{{"user_ids", {kCy, kAnn, kBob, kAnn}}}.dump());
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& list = a.body["credentials"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["user_id"], kAnn);
  EXPECT_EQ(list[1]["user_id"], kBob);
  EXPECT_EQ(list[2]["user_id"], kCy);
  const auto& ann = list[0]["credential"];
  EXPECT_TRUE(ann["enabled"].get<bool>());
  EXPECT_TRUE(ann["smb"]["enabled"].get<bool>());
  EXPECT_EQ(ann["smb"]["user"], "sundrelinternal\\shadow_ann");
  EXPECT_EQ(ann["smb"]["password"], kSecret);
  EXPECT_TRUE(ann["photo_backup"]["personal_drive"]["enabled"].get<bool>());
  // No scope, or deactivated: no credential.
  for (int i : {1, 2}) {
    EXPECT_FALSE(list[i]["credential"]["enabled"].get<bool>()) << list[i];
    EXPECT_FALSE(list[i]["credential"]["smb"]["enabled"].get<bool>()) << list[i];
    EXPECT_FALSE(list[i]["credential"]["smb"].contains("password")) << list[i];
  }
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  // An eligible user whose shadow credential cannot be read keeps
  // "enabled" but gets no SMB details.
  fail_shadow_ = true;
  auto b = Do("POST", "/api/identity/users/credential", json{{"user_ids", {kAnn}}}.dump());
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_TRUE(b.body["credentials"][0]["credential"]["enabled"].get<bool>());
  EXPECT_FALSE(b.body["credentials"][0]["credential"]["smb"]["enabled"].get<bool>());
  EXPECT_TRUE(log_.Contains("failed to get shadow user credential of user"));
}

TEST_F(IdentityRoutesTest, RotationRules) {
  auto nil = Do("POST", "/api/identity/users/credential/smb/rotate",
                json{{"user_id", "00000000-0000-0000-0000-000000000000"}}.dump());
  EXPECT_EQ(nil.status, 400);
  EXPECT_EQ(nil.body["err"]["metadata"]["error"], "empty user id") << nil.raw;
  auto unknown = Do("POST", "/api/identity/users/credential/smb/rotate",
                    json{{"user_id", "00000000-0000-4000-8000-0000000000ee"}}.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["err"]["msg"], "not found");
  ASSERT_EQ(Do("POST", "/api/identity/users/credential/smb/rotate", json{{"user_id", kAnn}}.dump()).status, 200);
  EXPECT_EQ(resets_, (std::vector<std::string>{kAnn}));
}

TEST_F(IdentityRoutesTest, GlobalCredential) {
  auto a = Do("GET", "/api/identity/global/credential");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& cred = a.body["credential"];
  EXPECT_TRUE(cred["enable"].get<bool>());
  EXPECT_FALSE(cred["has_error"].get<bool>()) << a.raw;
  EXPECT_EQ(cred["smb"]["port"], 445);
  EXPECT_EQ(cred["smb"]["network_interfaces"], (json::array({{{"max_speed", "10GbE"}, {"address", "192.168.1.5"}}})));
  EXPECT_TRUE(cred["health"]["available"].get<bool>());
  // Cloud access off: no address, no error, and the next call asks again.
  EXPECT_EQ(cred["url_for_remote_access"], "");
  console_->cloud = {true, "prd"};
  auto b = Do("GET", "/api/identity/global/credential");
  EXPECT_EQ(b.body["credential"]["url_for_remote_access"], "https://cloud.example.com");
  Do("GET", "/api/identity/global/credential");
  EXPECT_EQ(console_->cloud_calls, 2);
  // SMB off: an empty SMB part and no error.
  console_->smb = false;
  auto c = Do("GET", "/api/identity/global/credential");
  EXPECT_FALSE(c.body["credential"]["smb"]["enable"].get<bool>());
  EXPECT_FALSE(c.body["credential"]["has_error"].get<bool>());
}

// The drive-info record needs no identity app caller: it holds no secret. A
// record that cannot be made answers 500 with its reason, never a made-up one.
TEST_F(IdentityRoutesTest, DriveInfoRecordIsServedInItsEnvelopeOrItsFailure) {
  if (IsSkipped()) GTEST_SKIP();
  srv::Headers browser;
  browser.Set("User-Agent", "browser");
  auto a = Do("GET", "/api/v1/nid/info", "", browser);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.value("type", ""), "single") << a.raw;
  EXPECT_EQ(a.body["data"]["name"], "console-1") << a.raw;
  EXPECT_EQ(a.body["data"]["ip"], json::array({"192.168.1.5"})) << a.raw;
  {
    std::lock_guard lock(mu_);
    fail_info_ = true;
  }
  a = Do("GET", "/api/v1/nid/info");
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_NE(a.raw.find("no hardware record"), std::string::npos) << a.raw;
  EXPECT_TRUE(log_.Contains("generate kelvo info err: no hardware record"));
}


}  // namespace
}  // namespace sundrel::api::usersapi
