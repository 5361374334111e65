// The storage-profile routes over real sockets and a migrated PostgreSQL
// database: the detail form, the assignment lists and their failures, and
// the answers for a profile that does not exist.
#include "internal/api/policyapi/policyapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/auth/user.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::policyapi {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;

constexpr const char* kProfileA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kProfileB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kAnn = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kBob = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kStaff = "00000000-0000-4000-8000-0000000000c1";

class PolicyRoutesTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    base_->logger = log_.Logger();
    auto handler = std::make_shared<PolicyAPIHandler>(base_, [h = handle()] { return h; });
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/storage-profiles", [handler](vask::http::router::Context& c) { handler->GetPolicies(c); });
    router_->GET("/v1/storage-profiles/{storageProfileId}",
                 [handler](vask::http::router::Context& c) { handler->GetPolicy(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }

  void Seed() {
    db().Exec("INSERT INTO users (id, username) VALUES ($1, 'ann'), ($2, 'bob')", {kAnn, kBob});
    db().Exec("INSERT INTO groups (id, name) VALUES ($1, 'staff')", {kStaff});
    db().Exec(
        "INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES "
        "($1, 'Default', -1, 'pool1', true, 'default'), ($2, 'Ann', 20, 'pool2', false, 'personal')",
        {kProfileA, kProfileB});
    db().Exec("INSERT INTO policies_users (policy_id, user_id) VALUES ($1, $2), ($1, $3)", {kProfileA, kAnn, kBob});
    db().Exec("INSERT INTO policies_groups (policy_id, group_id) VALUES ($1, $2)", {kProfileA, kStaff});
  }

  struct Answer {
    int status;
    json body;
  };
  Answer Get(const std::string& target, const std::string& user = kAnn) {
    srv::Headers h;
    if (!user.empty()) h.Set("X-UserId", user);
    auto r = srv::testing::Do(server_->Port(), "GET", target, h);
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<frame::ApiBase> base_ = std::make_shared<frame::ApiBase>();
  std::shared_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(PolicyRoutesTest, ListAndOneWithTheirAssignments) {
  Seed();
  auto a = Get("/api/v1/storage-profiles");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["total"], 2);
  EXPECT_EQ(a.body["offset"], 0);
  EXPECT_EQ(a.body["limit"], 0);
  ASSERT_EQ(a.body["data"].size(), 2u);
  json by_id;
  for (const auto& p : a.body["data"]) by_id[p["id"].get<std::string>()] = p;
  const auto& def = by_id[kProfileA];
  EXPECT_EQ(def["name"], "Default");
  EXPECT_EQ(def["quota"], -1);
  EXPECT_EQ(def["storagePoolId"], "pool1");
  EXPECT_EQ(def["enable"], true);
  EXPECT_EQ(def["default"], true);
  auto users = def["userIds"].get<std::vector<std::string>>();
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{kAnn, kBob}));
  EXPECT_EQ(def["groupIds"], json::array({kStaff}));
  // A profile without assignments answers empty lists; a type other than
  // "default" is not a default profile.
  EXPECT_EQ(by_id[kProfileB]["default"], false);
  EXPECT_EQ(by_id[kProfileB]["userIds"], json::array());
  EXPECT_EQ(by_id[kProfileB]["groupIds"], json::array());

  auto one = Get(std::string("/api/v1/storage-profiles/") + kProfileA);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body["data"], def);
}

TEST_F(PolicyRoutesTest, EmptyListAndAbsentProfile) {
  auto a = Get("/api/v1/storage-profiles");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"], json::array());
  EXPECT_EQ(a.body["total"], 0);
  // A profile that does not exist is the caller's mistake.
  auto b = Get(std::string("/api/v1/storage-profiles/") + kProfileA);
  EXPECT_EQ(b.status, 404) << b.body;
  EXPECT_EQ(b.body["err"].value("msg", ""), "storage profile not found") << b.body;
  // The list needs a signed-in user.
  EXPECT_EQ(Get("/api/v1/storage-profiles", "").status, 403);
}

// An assignment table that cannot be read leaves its list null and the
// answer goes on.
TEST_F(PolicyRoutesTest, UnreadableAssignmentsAnswerNull) {
  Seed();
  db().Exec("ALTER TABLE policies_groups RENAME TO policies_groups_away");
  auto a = Get(std::string("/api/v1/storage-profiles/") + kProfileA);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"]["userIds"].size(), 2u);
  EXPECT_TRUE(a.body["data"]["groupIds"].is_null()) << a.body;
  EXPECT_TRUE(log_.Contains("find policy groups in db err"));
  auto list = Get("/api/v1/storage-profiles");
  ASSERT_EQ(list.status, 200);
  for (const auto& p : list.body["data"]) EXPECT_TRUE(p["groupIds"].is_null()) << p;
  EXPECT_TRUE(log_.Contains("find policies groups in db err"));
}

}  // namespace
}  // namespace sundrel::api::policyapi
