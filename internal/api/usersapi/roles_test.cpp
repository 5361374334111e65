// The direct drive roles of users over real sockets: the shared-drive
// routes' fixture (a real PostgreSQL, the shared-drive manager over the
// daemon stand-in with SMB share documents in a folder, the directory
// stand-in and the real system event service) with the users routes beside
// the shared-drive routes that create the drives.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/api/shared/services.h"
#include "internal/api/shareddrivemgmt/routes_testing.h"
#include "internal/api/usersapi/adapters.h"
#include "internal/api/usersapi/routes.h"
#include "internal/api/usersapi/usersapi.h"
#include "vask/http/router/group.h"

namespace sundrel::api::usersapi {
namespace {

using shareddrivemgmt::testing::json;
namespace srv = vask::http::server;

// Puts a second HTTP server, with the users routes, over the same database handle, directory,
// event service and drive manager as the base fixture, so a drive made through the base helpers is
// the one the users routes change. Work the handlers hand to spawn is collected in tasks_, so a
// test that expects a change calls Drain before it reads roles or share documents.
class UserRolesTest : public shareddrivemgmt::testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    Deps d;
    d.log = log_.Logger();
    d.base = std::make_shared<frame::ApiBase>();
    d.db = [h = handle_] { return h; };
    d.directory = DirectoryOf(directory_);
    d.events = center_;
    d.shared_drives = manager_;
    d.services = std::make_shared<shared::Services>(shared::Deps{.log = log_.Logger(), .events = center_});
    // Requests are served over real sockets beside the test body, so tasks_ is only appended to
    // under tasks_mu_.
    d.spawn = [this](std::function<void()> work) {
      std::lock_guard lock(tasks_mu_);
      tasks_.emplace_back(std::move(work));
    };
    // d is moved from here and must not be read afterwards. The route lambdas below each copy
    // users_, so the routers share ownership of the handler object.
    users_ = std::make_shared<UsersAPI>(std::move(d));
    v1_ = vask::http::router::New("/api");
    v1_->GET("/v1/users/{userId}/shared-drives",
             [u = users_](vask::http::router::Context& c) { u->GetUserSharedDrives(c); });
    v1_->POST("/v1/users/{userId}/shared-drives",
              [u = users_](vask::http::router::Context& c) { u->AddUserSharedDrives(c); });
    v1_->PUT("/v1/users/{userId}/shared-drives",
             [u = users_](vask::http::router::Context& c) { u->UpdateUserSharedDrives(c); });
    engine_ = std::make_unique<vask::http::router::GroupEngine>();
    // The first handler copies the login user from the request context into the group context
    // under the same key, then calls Next to continue the chain. The manager guard passed below
    // lets everyone through, so the v2 tests do not cover who may call these routes.
    RegisterV2DrivePermissions(engine_->Group("/api", {[](vask::http::router::GroupContext& c) {
                                                 if (auto u = frame::GetLoginUser(c.Req().context)) {
                                                   c.Set(std::string(orvane::auth::kUserKey), *u);
                                                 }
                                                 c.Next();
                                               }})
                                   .Group("/v2/users"),
                               [](vask::http::router::GroupContext& c) { c.Next(); }, users_);
    // The X-UserId header stands in for a login: its value becomes the user on the request
    // context, and without it the context carries no user from here.
    users_server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      // rfind with position 0 is a prefix test: "/api/v2/users/..." goes to engine_, while
      // "/api/v1/users/..." falls through to v1_.
      if (r.path.rfind("/api/v2/", 0) == 0) return engine_->ServeHTTP(w, r);
      v1_->Router().ServeHTTP(w, r);
    });
  }
  // The order matters: the server goes first so that no new request can queue work, then Drain
  // deals with what is queued while the handler object and the base fixture still exist. Every
  // step must also cope with a SetUp that returned early, since gtest runs TearDown after a skip
  // too.
  void TearDown() override {
    users_server_.reset();
    Drain();
    users_.reset();
    RoutesTest::TearDown();
  }

  // The id in the target is the user being changed, while `as` is the user who asks. A null body
  // is sent as no bytes at all, whereas an empty array is sent as "[]".
  srv::testing::ClientResponse Users(const std::string& method, const std::string& target, const json& body,
                                     const model::Uuid& as) {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    h.Set("Content-Type", "application/json");
    return srv::testing::Do(users_server_->Port(), method, target, h, body.is_null() ? "" : body.dump());
  }
  // Reads the file anew on each call, so a result never shows an older state. A missing or empty
  // file makes the parse throw, which fails the test.
  json Doc(const std::string& drive_id) {
    std::ifstream f(ShareDocument(drive_id));
    return json::parse(f)["share_drive"];
  }
  // A missing or null list counts as not holding the name, so a negative check needs a positive
  // one beside it to prove anything.
  static bool Holds(const json& list, const std::string& name) {
    return list.is_array() && std::find(list.begin(), list.end(), name) != list.end();
  }

  std::shared_ptr<UsersAPI> users_;
  std::shared_ptr<vask::http::router::DocRouter> v1_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // Declared last so that it is destroyed first, before the routers its handler calls.
  std::unique_ptr<srv::testing::TestServer> users_server_;
};

TEST_F(UserRolesTest, PutMovesViewerToEditorInTheShareDocument) {
  const std::string team = Team("team");
  ASSERT_FALSE(team.empty());
  // Fixes the starting point: without it, the later check that vic has left read_list could pass
  // though nothing moved.
  ASSERT_TRUE(Holds(Doc(team)["read_list"], "vic")) << Doc(team);
  const std::string path = "/api/v1/users/" + vic_.String() + "/shared-drives";
  auto r = Users("PUT", path, json::array({{{"id", team}, {"role", "editor"}}}), boss_);
  ASSERT_EQ(r.status, 200) << r.body;
  Drain();
  EXPECT_EQ(Roles(team)[vic_.String()], "editor");
  EXPECT_TRUE(Holds(Doc(team)["write_list"], "vic")) << Doc(team);
  EXPECT_FALSE(Holds(Doc(team)["read_list"], "vic")) << Doc(team);
  auto listed = Users("GET", path, nullptr, boss_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Compares the whole array, so an extra drive or a missing name fails as well as a wrong role.
  EXPECT_EQ(json::parse(listed.body)["data"], json::array({{{"id", team}, {"name", "team"}, {"role", "editor"}}}));
}

TEST_F(UserRolesTest, RefusalsChangeNothing) {
  const std::string team = Team("team");
  const std::string path = "/api/v1/users/" + vic_.String() + "/shared-drives";
  // Role names are matched by case, so "Editor" is refused though "editor" is accepted. "admin"
  // has a message of its own because that role can't be given through this route.
  const struct {
    json body;
    std::string message;
  } cases[] = {
      {json::array({{{"id", team}, {"role", "Editor"}}}), "invalid role"},
      {json::array({{{"id", team}, {"role", "admin"}}}), "can't assign user as shared drive admin"},
      {json::array({{{"id", "not-a-uuid"}, {"role", "editor"}}}), ""},
  };
  for (const auto& tc : cases) {
    auto r = Users("PUT", path, tc.body, boss_);
    EXPECT_EQ(r.status, 400) << tc.body << r.body;
    // A case without a message is checked by its status alone.
    if (!tc.message.empty()) {
      EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], tc.message) << r.body;
    }
  }
  EXPECT_EQ(Users("POST", path, json::array(), boss_).status, 400);
  // Only managers, and never for a manager.
  EXPECT_EQ(Users("PUT", path, json::array(), ed_).status, 403);
  EXPECT_EQ(Users("PUT", "/api/v1/users/" + deputy_.String() + "/shared-drives", json::array(), boss_).status, 403);
  EXPECT_EQ(Roles(team)[vic_.String()], "viewer");
  EXPECT_TRUE(Holds(Doc(team)["read_list"], "vic"));
}

// A target the directory does not have is the caller's mistake on every
// route that changes a user's drive roles.
TEST_F(UserRolesTest, AnUnknownUserIsNotFound) {
  const std::string team = Team("team");
  // A random but well-formed UUID, so the 404 comes from the user lookup and not from parsing the
  // id.
  const std::string unknown = model::Uuid::NewRandom().String();
  const json v1 = json::array({{{"id", team}, {"role", "viewer"}}});
  // The versions differ in shape: v1 takes a bare array keyed by "id", v2 wraps the array in
  // "drivePermissions" and keys it by "driveId".
  const json v2 = json{{"drivePermissions", {{{"driveId", team}, {"role", "viewer"}}}}};
  for (const auto& [method, path, body] : {std::tuple{"POST", "/api/v1/users/" + unknown + "/shared-drives", v1},
                                           std::tuple{"PUT", "/api/v1/users/" + unknown + "/shared-drives", v1},
                                           std::tuple{"POST", "/api/v2/users/" + unknown + "/drive-permissions", v2}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto r = Users(method, path, body, boss_);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_NE(r.body.find("user not found"), std::string::npos) << r.body;
  }
  EXPECT_FALSE(Roles(team).contains(unknown));
}

// Text that is no UUID names no user: both v2 routes answer as the
// directory's unknown user does.
TEST_F(UserRolesTest, AMalformedUserIdIsNotFound) {
  const json body = json{{"drivePermissions", {{{"driveId", Team("team")}, {"role", "viewer"}}}}};
  for (const auto& [method, path] : {std::pair{"GET", "/api/v2/users/not-a-uuid/drive-permissions"},
                                     std::pair{"POST", "/api/v2/users/not-a-uuid/drive-permissions"},
                                     std::pair{"GET", "/api/v2/users/%27%3B--/drive-permissions"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // method is a const char* here, so it is made a std::string to compare the text and not the
    // pointers.
    auto r = Users(method, path, std::string(method) == "GET" ? json(nullptr) : body, boss_);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_NE(r.body.find("user not found"), std::string::npos) << r.body;
  }
  // A well-formed id of no user holds no drive.
  auto none = Users("GET", "/api/v2/users/" + model::Uuid::NewRandom().String() + "/drive-permissions", nullptr, boss_);
  EXPECT_EQ(none.status, 200) << none.body;
  // Indexing a parsed object by an absent key also yields null, so this accepts both a null "data"
  // and none.
  EXPECT_EQ(json::parse(none.body)["data"], nullptr);
}

TEST_F(UserRolesTest, PostAddsAndKeepsExistingRoles) {
  const std::string team = Team("team");
  json other = Create("other", json::array());
  Drain();
  const std::string path = "/api/v1/users/" + vic_.String() + "/shared-drives";
  // The team drive already holds vic: it fails, the other drive is added.
  auto r = Users("POST", path, json::array({{{"id", team}, {"role", "editor"}}, {{"id", other["id"]}, {"role", "editor"}}}),
                 boss_);
  // The status reports the failed entry even though the other one was applied, so a 500 here does
  // not mean that nothing changed.
  EXPECT_EQ(r.status, 500) << r.body;
  Drain();
  // POST only adds: vic stays viewer on the team drive, where a PUT with the same entry would make
  // him editor.
  EXPECT_EQ(Roles(team)[vic_.String()], "viewer");
  EXPECT_EQ(Roles(other["id"])[vic_.String()], "editor");
  EXPECT_TRUE(Holds(Doc(other["id"])["write_list"], "vic"));
}

TEST_F(UserRolesTest, V2PartialFailureKeepsTheFailedDrive) {
  const std::string team = Team("team");
  json other = Create("other", json::array());
  Drain();
  const std::string path = "/api/v2/users/" + vic_.String() + "/drive-permissions";
  // The bad role spoils only its own entry, unlike the v1 PUT, which answers 400 to an unknown
  // role.
  auto r = Users("POST", path,
                 json{{"drivePermissions",
                       {{{"driveId", team}, {"role", "bogus"}}, {{"driveId", other["id"]}, {"role", "viewer"}}}}},
                 boss_);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("partially succeeded"), std::string::npos) << r.body;
  Drain();
  EXPECT_EQ(Roles(team)[vic_.String()], "viewer");
  EXPECT_EQ(Roles(other["id"])[vic_.String()], "viewer");
  // Here the only entry has a drive id that is no UUID, and the answer is 400 instead of the
  // partial result.
  EXPECT_EQ(Users("POST", path, json{{"drivePermissions", {{{"driveId", "x"}, {"role", "viewer"}}}}}, boss_).status,
            400);
  auto listed = Users("GET", path, nullptr, boss_);
  ASSERT_EQ(listed.status, 200) << listed.body;
}

}  // namespace
}  // namespace sundrel::api::usersapi
