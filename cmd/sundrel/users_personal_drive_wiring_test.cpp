// Users made through the users routes, through the start-up wiring against
// platformd's stand-ins over a real PostgreSQL: a storage profile gives the
// new user a personal drive on the pool it names or on the console's
// default pool, an unknown pool is refused before anything is made; an
// invitation that cannot go out is named in the creation's answer and goes
// out once the console reports a port with an address; the notification
// settings a GET gives are accepted back by the PUT.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/system/manager.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class UsersPersonalDriveWiringTest : public testing::WiringDrivesTest {
 protected:
  // The "auth" token service signs the invitations' links.
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    std::filesystem::create_directories(dir_ / "keys");
    c["auth"] = {{"jwtPublicKey", (dir_ / "keys" / "jwt_public.pem").string()},
                 {"jwtPrivateKey", (dir_ / "keys" / "jwt_private.pem").string()}};
    return c;
  }
  void StartWithManager() {
    Start();
    if (HasFatalFailure()) return;
    manager_ = AddAccount("mona", false, true);
  }
  vask::http::server::Headers JSONHeaders() const {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return h;
  }
  vask::http::server::testing::ClientResponse CreateUser(const json& body) {
    return Send("POST", "/api/v1/users", manager_, JSONHeaders(), body.dump());
  }
  // The pool of the user's applied profile, "" without one.
  std::string PoolOf(const std::string& username) {
    auto row = app_->RawDB()->QueryRow(
        "SELECT COALESCE(p.storage_pool_id, '') AS pool FROM users u JOIN policies p ON p.id = u.applied_policy_id "
        "WHERE u.username = $1",
        {username});
    return row ? row->Get<std::string>("pool") : std::string();
  }
  bool HasRow(const std::string& username) {
    return app_->RawDB()->QueryRow("SELECT id FROM users WHERE username = $1", {username}).has_value();
  }
  // The personal drive the storage routes list for the user.
  json ListedDrive(const std::string& user_id) {
    auto r = Send("GET", "/api/v1/systems/storage/personal", manager_);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return json();
    const json body = json::parse(r.body);
    for (const auto& d : body["data"]) {
      if (d.contains("user") && d["user"].value("id", "") == user_id) return d;
    }
    return json();
  }
  // The console core's cloud status has remote access on; read it now
  // rather than at the manager's next poll.
  void AwaitRemoteAccess() {
    ASSERT_TRUE(s_->system_manager);
    ASSERT_TRUE(sundrel::platform::testing::Eventually([&] {
      s_->system_manager->Poll();
      return s_->system_manager->IsRemoteAccessEnabled();
    }, 15s));
  }

  sundrel::model::User manager_;
};

TEST_F(UsersPersonalDriveWiringTest, StorageProfileGivesThePersonalDriveOnTheNamedOrDefaultPool) {
  if (!Ready()) return;
  StartWithManager();
  if (HasFatalFailure()) return;
  struct Case {
    std::string username;
    json profile;
    int status;
    bool drive;
  };
  const Case cases[] = {
      {"carol", {{"quota", 10}}, 201, true},                              // the default pool
      {"cleo", {{"quota", -1}}, 201, true},                               // unlimited
      {"cato", {{"quota", 5}, {"storagePoolId", pool_}}, 201, true},      // the named pool
      {"coco", {{"quota", 0}}, 201, false},                               // no drive asked for
      {"cyra", {{"quota", 5}, {"storagePoolId", "no-such-pool"}}, 400, false},
      {"cira", {{"quota", 5}, {"storagePoolId", 7}}, 400, false},          // not a text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    auto r = CreateUser({{"firstName", c.username},
                         {"username", c.username},
                         {"password", "Secret-pass-123"},
                         {"storageProfile", c.profile}});
    ASSERT_EQ(r.status, c.status) << r.body << "\n" << Logs();
    if (c.status != 201) {
      EXPECT_FALSE(HasRow(c.username)) << "nothing is made for a refused pool";
      EXPECT_EQ(r.body.find("/srv"), std::string::npos) << r.body;
      continue;
    }
    const std::string id = json::parse(r.body)["data"].value("id", "");
    if (!c.drive) {
      const json listed = ListedDrive(id);
      EXPECT_TRUE(listed.is_null() || listed["storageProfile"].value("quota", -2) == 0) << listed;
      continue;
    }
    EXPECT_EQ(PoolOf(c.username), pool_);
    EXPECT_TRUE(sundrel::platform::testing::Eventually(
        [&] { return std::filesystem::is_directory(Personal(c.username, "/")); }, 10s))
        << Logs();
    json listed;
    EXPECT_TRUE(sundrel::platform::testing::Eventually([&] { return !(listed = ListedDrive(id)).is_null(); }, 10s));
    ASSERT_FALSE(listed.is_null()) << "no personal drive listed for " << id << ": "
                                   << Send("GET", "/api/v1/systems/storage/personal", manager_).body;
    EXPECT_EQ(listed["storageProfile"].value("quota", 0), c.profile["quota"].get<int>()) << listed;
  }
  auto unknown = CreateUser({{"firstName", "Cyra"},
                             {"username", "cyra"},
                             {"password", "Secret-pass-123"},
                             {"storageProfile", {{"quota", 5}, {"storagePoolId", "no-such-pool"}}}});
  ASSERT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(json::parse(unknown.body)["err"]["metadata"]["error"], "storage pool not found") << unknown.body;
}

TEST_F(UsersPersonalDriveWiringTest, FailedInvitationIsNamedInTheAnswerOfTheCreatedUser) {
  if (!Ready()) return;
  StartWithManager();
  if (HasFatalFailure()) return;
  AwaitRemoteAccess();
  if (HasFatalFailure()) return;
  // The stand-in's own model has no port layout: no interface to link to.
  auto first = CreateUser({{"firstName", "Ivy"}, {"username", "ivy"}, {"email", "ivy@example.com"}});
  ASSERT_EQ(first.status, 201) << first.body << "\n" << Logs();
  const json ivy = json::parse(first.body)["data"];
  ASSERT_TRUE(ivy.contains("invitation")) << ivy;
  EXPECT_EQ(ivy["invitation"]["sent"], false) << ivy;
  EXPECT_EQ(ivy["invitation"].value("error", ""), "get email vars failed: missing network interfaces") << ivy;
  EXPECT_TRUE(HasRow("ivy")) << "the user stays created";
  const std::string ivy_id = ivy.value("id", "");
  ASSERT_FALSE(ivy_id.empty());
  auto refused = Send("POST", "/api/v1/users/" + ivy_id + "/invitation", manager_);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.find("missing network interfaces"), std::string::npos) << refused.body;
}

TEST_F(UsersPersonalDriveWiringTest, InvitationGoesOutOnAModelWhosePortHasAnAddress) {
  if (!Ready()) return;
  // A model with one port, "eth0", where the console core reports an address.
  json model = {{"hardware", {{"sysid", 25}}}};
  control().Call("PATCH", "/ncore/info", &model);
  StartWithManager();
  if (HasFatalFailure()) return;
  AwaitRemoteAccess();
  if (HasFatalFailure()) return;
  auto created = CreateUser({{"firstName", "Iris"}, {"username", "iris"}, {"email", "iris@example.com"}});
  ASSERT_EQ(created.status, 201) << created.body << "\n" << Logs();
  const json iris = json::parse(created.body)["data"];
  EXPECT_EQ(iris["invitation"], json({{"sent", true}})) << iris;
  auto mailed = [&] {
    int n = 0;
    for (const auto& req : control().NcoreRequests()) {
      const std::string text = req.dump();
      n += text.find("iris@example.com") != std::string::npos &&
           text.find("drive-app-access-granted-v2") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(mailed(), 1) << "the access-granted e-mail of iris reached the console core";
  auto again = Send("POST", "/api/v1/users/" + iris.value("id", "") + "/invitation", manager_);
  EXPECT_EQ(again.status, 200) << again.body << "\n" << Logs();
  EXPECT_EQ(mailed(), 2);

  // A password given: no invitation, and the answer has no such key.
  auto plain = CreateUser({{"firstName", "Ines"}, {"username", "ines"}, {"password", "Secret-pass-123"}});
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_FALSE(json::parse(plain.body)["data"].contains("invitation")) << plain.body;
}

TEST_F(UsersPersonalDriveWiringTest, NotificationSettingsOfAGetArePutBackAsTheyAre) {
  if (!Ready()) return;
  StartWithManager();
  if (HasFatalFailure()) return;
  const std::string config = "/api/v1/users/me/notification-config";
  auto got = Send("GET", config, manager_);
  ASSERT_EQ(got.status, 200) << got.body;
  json data = json::parse(got.body)["data"];
  ASSERT_TRUE(data["storagePoolFailed"].is_number()) << data;
  // The read form with one flag changed, sent back as it is.
  data["sharedDriveAdded"] = 1;
  data["storagePoolFailed"] = 0;
  ASSERT_EQ(Send("PUT", config, manager_, JSONHeaders(), data.dump()).status, 200) << Logs();
  auto read = Send("GET", config, manager_);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(json::parse(read.body)["data"], data);
  // The whole answer of the GET, envelope and all.
  ASSERT_EQ(Send("PUT", config, manager_, JSONHeaders(), read.body).status, 200);
  EXPECT_EQ(json::parse(Send("GET", config, manager_).body)["data"], data);
  // The write form still works, and a value of neither form is refused.
  ASSERT_EQ(Send("PUT", config, manager_, JSONHeaders(),
                 json{{"enable", true}, {"storagePoolFailed", {{"email", true}}}}.dump())
                .status,
            200);
  EXPECT_EQ(json::parse(Send("GET", config, manager_).body)["data"]["storagePoolFailed"], 1);
  for (const json& bad : {json{{"storagePoolFailed", "yes"}}, json{{"storagePoolFailed", -1}},
                          json{{"storagePoolFailed", {{"email", 1}}}}}) {
    EXPECT_EQ(Send("PUT", config, manager_, JSONHeaders(), bad.dump()).status, 400) << bad;
  }
}

}  // namespace
}  // namespace sundrel::cmd
