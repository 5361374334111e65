// The groups routes over real sockets and a migrated PostgreSQL database:
// the v1 administration with the storage profiles of affected members
// applied again, the protected managers group, and the v2 reads and drive
// role changes through a recording group service.
#include "internal/api/groupsapi/groupsapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/group/grouptypes/errors.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/basic.h"
#include "internal/strchecker/strchecker.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/group.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::groupsapi {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;
namespace gt = group::grouptypes;

// The ids double as sample values for other kinds of thing. kBig is a policy row, but the edit
// test sends it as a group id that has no group, and the v2 test uses it both as a second group's
// id and as a drive to revoke. kAnn is likewise sent as an unknown v2 group id. Giving one of them
// a new row can therefore turn an expected 404 into a hit.
constexpr const char* kAdmin = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kAnn = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kBob = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kStaff = "00000000-0000-4000-8000-0000000000c1";
constexpr const char* kBig = "00000000-0000-4000-8000-0000000000f1";
constexpr const char* kDrive = "dddddddd-0000-4000-8000-000000000001";

// Records the quota and SMB switches of re-applied profiles.
class RecordingDaemon : public model::PolicyDaemon {
 public:
  void DriveQuotaSet(const std::string& path, const std::string& limit) override {
    // Shares its lock with DaemonCalls, because requests come in through the test server while the
    // test body reads the list.
    std::lock_guard lock(mu);
    calls.push_back("quota " + path + " " + limit);
  }
  // The second argument is left out of the record, so the tests can check who was switched and in
  // what order, but not what else was passed.
  void SambaDriveOn(const std::string& username, const std::vector<std::string>&) override {
    std::lock_guard lock(mu);
    calls.push_back("on " + username);
  }
  void SambaDriveOff(const std::string& username, const std::vector<std::string>&) override {
    std::lock_guard lock(mu);
    calls.push_back("off " + username);
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Stands in for the group service behind both API versions. Reads answer from the `groups` and
// `roles` a test has filled in, role changes are reduced to the last values seen, and the v1
// notices are kept in order. The fields have no lock, so set them between requests and not while
// one is running.
class FakeGroups : public gt::Service {
 public:
  gt::GroupDriveRolesMap GetAllGroupDriveRolesMap(const vask::ctx::Context&) override { return roles; }
  // An id without roles is left out of the result instead of getting an empty entry, so the caller
  // has to treat a missing key as no roles.
  gt::GroupDriveRolesMap GetGroupDriveRolesMap(const vask::ctx::Context&, const std::vector<model::Uuid>& ids) override {
    gt::GroupDriveRolesMap out;
    for (const auto& id : ids) {
      if (auto it = roles.find(id.String()); it != roles.end()) out[it->first] = it->second;
    }
    return out;
  }
  gt::DriveGroupRolesMap GetDriveGroupRolesMap(const vask::ctx::Context&, const std::vector<model::Uuid>&) override {
    return {};
  }
  void UpdateGroupDriveRoles(const vask::ctx::Context&, const model::NosUser& admin, const model::Group& group,
                             const std::vector<gt::UpdateDriveRole>& updates,
                             const std::vector<model::Uuid>& revokes) override {
    // The arguments are recorded before the possible throw, so a failing call overwrites the last
    // values too. For the two lists just their sizes are kept: one update and one revoke read back
    // as 1 and 1.
    last_admin = admin.username;
    last_group = group.basic.id.String();
    last_updates = updates.size();
    last_revokes = revokes.size();
    if (fail_update) throw vask::errors::Error("role failed", gt::ErrPartiallySucceeded());
  }
  void UpdateDriveGroupRoles(const vask::ctx::Context&, const model::NosUser&, const model::Uuid&,
                             const std::vector<gt::UpdateGroupRole>&, const std::vector<model::Uuid>&) override {}
  // The function must return a reference and the fake has no observable to give, so a call ends
  // the test process instead of returning something invalid.
  vask::observer::subject::Observable& OnDriveGroupRolesChanged() override { std::abort(); }
  std::vector<model::Group> GetAllGroups(const vask::ctx::Context&) override { return groups; }
  model::Group GetGroup(const vask::ctx::Context&, const model::Uuid& id) override {
    for (const auto& g : groups) {
      if (g.basic.id == id) return g;
    }
    // The v2 read of an unknown group depends on this error: the route test expects it to come out
    // as a 404.
    throw gt::GroupNotFound(id);
  }
  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context&, const std::string&) override { return {}; }
  gt::UserGroupMap GetUserGroupMap(const vask::ctx::Context&, const std::vector<std::string>&) override { return {}; }
  std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context&, const std::vector<std::string>&) override {
    return {};
  }
  void PostRestore() override {}
  std::vector<model::Group> RefreshGroups(const vask::ctx::Context&) override { return groups; }
  void SyncGroups(const vask::ctx::Context&) override {}
  void UpdateGroupUsers(const vask::ctx::Context&, const model::Uuid&) override {}
  void OnGroupAdded(const model::Uuid& id) override { told.push_back("added " + id.String()); }
  void OnGroupUpdated(const model::Uuid& id) override { told.push_back("updated " + id.String()); }
  void OnGroupDeleted(const model::Uuid& id) override { told.push_back("deleted " + id.String()); }

  std::vector<model::Group> groups;
  std::vector<std::string> told;  // the v1 changes the service heard of
  gt::GroupDriveRolesMap roles;
  // Stays set once a test turns it on, so requests that should succeed have to come before it.
  bool fail_update = false;
  std::string last_admin, last_group;
  std::size_t last_updates = 0, last_revokes = 0;
};

// Runs the real handlers against a freshly seeded database, with fakes for the policy daemon, the
// group service and the identity directory. SetUp seeds the rows and wires the routes; the tests
// then go through Do for requests and through Members, Applied and DaemonCalls for the effects.
class GroupRoutesTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so without
    // this check the seeding below would run with no database behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    // Has to come before the inserts, which need the tables it creates.
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    base_->logger = log_.Logger();
    db().Exec(
        "INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES "
        "($1, 'Big', 50, 'pool1', true, 'group')",
        {kBig});
    db().Exec("INSERT INTO users (id, username, status) VALUES ($1, 'admin', 'active'), ($2, 'ann', 'active'), "
              "($3, 'bob', 'active')",
              {kAdmin, kAnn, kBob});
    // Only the membership is inserted; the managers group itself is not created here. It is the
    // second of the two groups that RefusedCreations counts, next to staff.
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {model::ManagerGroupID.String(), kAdmin});
    db().Exec("INSERT INTO groups (id, name, type) VALUES ($1, 'staff', 'custom')", {kStaff});
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {kStaff, kAnn});
    // Ann now belongs to a group with a policy, but these plain inserts do not set her applied
    // policy. A test that needs it applied first sends an edit of staff through the route.
    db().Exec("INSERT INTO policies_groups (policy_id, group_id) VALUES ($1, $2)", {kBig, kStaff});

    groups_ = std::make_shared<FakeGroups>();
    // The handlers keep a raw pointer to paths_ and share the daemon and the group fake with the
    // fixture, which is how a test can inspect what a request did.
    auto api = std::make_shared<GroupsAPI>(Deps{
        .log = log_.Logger(),
        .base = base_,
        .db = [h = handle()] { return h; },
        .str_checkers = strchecker::NewCheckerFactory(nullptr),
        .policy_daemon = daemon_,
        .service_paths = &paths_,
        .groups = groups_,
        .directory_user =
            [](const std::string& id) {
              model::NosUser u;
              // Builds a name from the last two characters of the id, so kAdmin gives "admin-a1".
              // The v2 test uses it to prove that the service received the directory's record of
              // the signed-in user, whose database name is plain "admin".
              u.username = "admin-" + id.substr(id.size() - 2);
              return u;
            },
    });
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/groups", [api](vask::http::router::Context& c) { api->GetGroups(c); });
    router_->POST("/v1/groups", [api](vask::http::router::Context& c) { api->CreateGroup(c); });
    router_->PATCH("/v1/groups/{groupId}", [api](vask::http::router::Context& c) { api->EditGroup(c); });
    router_->DELETE("/v1/groups/{groupId}", [api](vask::http::router::Context& c) { api->DeleteGroup(c); });
    engine_ = std::make_unique<vask::http::router::GroupEngine>();
    // The signed-in user as the framework's middleware leaves it.
    auto& v2 = engine_
                   ->Group("/api", {[](vask::http::router::GroupContext& c) {
                             if (auto u = frame::GetLoginUser(c.Req().context)) {
                               c.Set(std::string(orvane::auth::kUserKey), *u);
                             }
                             // The chain goes on even without a user, so the 401 for an anonymous
                             // v2 request has to come from further down.
                             c.Next();
                           }})
                   .Group("/v2/groups");
    // The guard slot is filled with a handler that lets everyone pass. A 403 or 401 on the v2 role
    // route therefore shows the handler's own check and not the guard's.
    RegisterV2(v2, [](vask::http::router::GroupContext& c) { c.Next(); }, api);
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // The header takes the place of signing in. Without it the request context holds no user,
      // which is how the tests send anonymous requests.
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      // rfind with position 0 is a prefix test: "/api/v2/groups" goes to the group engine, while
      // "/api/v1/groups" falls through to the documented router.
      if (r.path.rfind("/api/v2/", 0) == 0) return engine_->ServeHTTP(w, r);
      router_->Router().ServeHTTP(w, r);
    });
  }

  struct Answer {
    int status;
    json body;
  };
  // Sends one request as the manager unless told otherwise. An empty user leaves out the identity
  // header, and an empty body leaves out the content type.
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& user = kAdmin) {
    srv::Headers h;
    if (!user.empty()) h.Set("X-UserId", user);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto r = srv::testing::Do(server_->Port(), method, target, h, body);
    // Parsing with exceptions turned off gives a discarded value for an empty or malformed body,
    // so an answer such as the 204 can still be checked for its status.
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  std::vector<std::string> Members(const std::string& group) {
    std::vector<std::string> out;
    // Sorted by id so that a comparison with a fixed list does not depend on the order of
    // insertion; the seeded ids sort admin last, after Ann and Bob.
    for (const auto& row : db().Query(
             "SELECT user_id::text AS u FROM groups_users WHERE group_id = $1 ORDER BY user_id", {group})) {
      out.push_back(row.Get<std::string>("u"));
    }
    return out;
  }
  std::string Applied(const std::string& user) {
    // A null column reads as "" and a missing user as "?", so neither can be mistaken for an
    // applied policy id.
    auto row = db().QueryRow("SELECT COALESCE(applied_policy_id::text, '') AS p FROM users WHERE id = $1", {user});
    return row ? row->Get<std::string>("p") : "?";
  }
  std::vector<std::string> DaemonCalls() {
    // Returns a copy taken under the lock, which the test can then search without holding it.
    std::lock_guard lock(daemon_->mu);
    return daemon_->calls;
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<frame::ApiBase> base_ = std::make_shared<frame::ApiBase>();
  std::shared_ptr<RecordingDaemon> daemon_ = std::make_shared<RecordingDaemon>();
  zdpath::ServicePaths paths_;  // the handler's: the legacy folders
  std::shared_ptr<FakeGroups> groups_;
  std::shared_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // Declared last and so destroyed first: the server goes away before the routers, paths and fakes
  // that its handlers use.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(GroupRoutesTest, ListShowsEveryGroupWithItsMembers) {
  // Ann is no manager, so this also shows that reading the groups needs a signed-in user but not a
  // manager.
  auto a = Do("GET", "/api/v1/groups", "", kAnn);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["type"], "collection");
  // Indexed by id so that the checks do not depend on the order in which the route lists the
  // groups.
  json by_id;
  for (const auto& g : a.body["data"]) by_id[g["id"].get<std::string>()] = g;
  EXPECT_EQ(by_id[model::ManagerGroupID.String()]["userIds"], json::array({kAdmin}));
  EXPECT_EQ(by_id[kStaff]["userIds"], json::array({kAnn}));
  EXPECT_EQ(by_id[kStaff]["name"], "staff");
  EXPECT_EQ(by_id[kStaff]["type"], "custom");
  // On v1 a request without a user gets 403, where the v2 role route answers 401.
  EXPECT_EQ(Do("GET", "/api/v1/groups", "", "").status, 403);
}

TEST_F(GroupRoutesTest, CreateStoresMembersAndAppliesTheirProfiles) {
  // The profiles are applied on the handler's own paths.
  auto a = Do("POST", "/api/v1/groups", json{{"name", "big"}, {"userIds", {kBob}}}.dump());
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body["data"]["name"], "big");
  EXPECT_EQ(a.body["data"]["type"], "custom");
  EXPECT_EQ(a.body["data"]["userIds"], json::array({kBob}));
  // The new group's name "big" has nothing to do with the policy 'Big' (kBig): no policies_groups
  // row links them, which is why Bob gets no profile from it.
  const std::string id = a.body["data"]["id"];
  EXPECT_EQ(Members(id), (std::vector<std::string>{kBob}));
  // Bob had no profile; the new group holds none either, so his drive stays
  // off, but the profile was worked out again and applied.
  auto calls = DaemonCalls();
  // Must be fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "off bob");
  // The quota went on his drive folder in the handler's service paths.
  EXPECT_THAT(calls, ::testing::Contains(::testing::StartsWith(
                        "quota " + zdpath::NewPersonalDrivePathByName(paths_, "bob")->String() + " ")));
  // A member of staff gets staff's profile.
  auto b = Do("PATCH", std::string("/api/v1/groups/") + kStaff, json{{"name", "staff"}, {"userIds", {kAnn, kBob}}}.dump());
  ASSERT_EQ(b.status, 200) << b.body;
  // Bob is now in two groups, "big" without a policy and staff with kBig, and staff's policy is
  // the one that counts.
  EXPECT_EQ(Applied(kBob), kBig);
  EXPECT_EQ(Applied(kAnn), kBig);
}

TEST_F(GroupRoutesTest, RefusedCreations) {
  // The first four names break the naming rule in different ways: a space, a dash, two dots in a
  // row and a length of 129 characters. The last is well formed but taken, and gets its own
  // message.
  const struct {
    json body;
    std::string message;
  } cases[] = {
      {json{{"name", "a b"}}, "invalid name"},
      {json{{"name", "a-b"}}, "invalid name"},
      {json{{"name", "a..b"}}, "invalid name"},
      {json{{"name", std::string(129, 'x')}}, "invalid name"},
      {json{{"name", "staff"}}, "the name already exists"},
  };
  for (const auto& tc : cases) {
    auto a = Do("POST", "/api/v1/groups", tc.body.dump());
    EXPECT_EQ(a.status, 400) << tc.body;
    EXPECT_EQ(a.body["err"]["metadata"]["error"], tc.message) << tc.body << a.body;
  }
  // Blank, missing and undecodable bodies.
  for (const std::string body : {R"({"name": "  "})", R"({})", "{"}) {
    EXPECT_EQ(Do("POST", "/api/v1/groups", body).status, 400) << body;
  }
  // A duplicate inserts nothing, members included.
  EXPECT_EQ(Do("POST", "/api/v1/groups", json{{"name", "staff"}, {"userIds", {kBob}}}.dump()).status, 400);
  // Two groups, the managers and staff, are what SetUp leaves, so a third would mean that one of
  // the refused requests stored its group.
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) AS n FROM groups").Get<std::int64_t>("n"), 2);
  // Only managers create.
  EXPECT_EQ(Do("POST", "/api/v1/groups", json{{"name", "x"}}.dump(), kAnn).status, 403);
}

// A rename to another group's name is refused and changes nothing; keeping
// the group's own name is no clash.
TEST_F(GroupRoutesTest, RenameToAnotherGroupsNameIsRefused) {
  // With two groups in the table, leaving out staff yields the managers group. Its name is read
  // from the row, so the test does not depend on what the migrations call it.
  const std::string other =
      db().MustQueryRow("SELECT name FROM groups WHERE id::text <> $1 LIMIT 1", {std::string(kStaff)}).Get<std::string>("name");
  auto a = Do("PATCH", std::string("/api/v1/groups/") + kStaff, json{{"name", other}}.dump());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.body["err"]["metadata"]["error"], "the name already exists") << a.body;
  // Reads the row itself, since a 400 alone would not show that the rename was left undone.
  EXPECT_EQ(db().MustQueryRow("SELECT name FROM groups WHERE id = $1", {std::string(kStaff)}).Get<std::string>("name"),
            "staff");
  // The name check has to leave out the group being edited, or an edit that changes just the
  // members would clash with itself.
  a = Do("PATCH", std::string("/api/v1/groups/") + kStaff, json{{"name", "staff"}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(GroupRoutesTest, EditReplacesOrKeepsMembership) {
  // Without "userIds" the members stay; without a name the edit is refused.
  auto a = Do("PATCH", std::string("/api/v1/groups/") + kStaff, json{{"name", "crew"}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Members(kStaff), (std::vector<std::string>{kAnn}));
  // A group that does not exist is not reported as changed.
  EXPECT_EQ(Do("PATCH", std::string("/api/v1/groups/") + kBig, json{{"name", "ghost"}, {"userIds", {kAnn}}}.dump()).status,
            404);
  // The empty list would remove Ann if membership were written before the name is checked; the
  // Members check below shows that the refusal comes first.
  auto nameless = Do("PATCH", std::string("/api/v1/groups/") + kStaff, json{{"userIds", json::array()}}.dump());
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(nameless.body["err"]["metadata"]["error"], "invalid name");
  EXPECT_EQ(Members(kStaff), (std::vector<std::string>{kAnn}));
  // An empty list removes every member; the former member loses the
  // group's profile.
  ASSERT_EQ(Do("PATCH", std::string("/api/v1/groups/") + kStaff, json{{"name", "crew"}, {"userIds", {kAnn}}}.dump()).status,
            200);
  // The edit has to have applied staff's policy to Ann by now, or the loss checked further down
  // would prove nothing.
  EXPECT_EQ(Applied(kAnn), kBig);
  // An empty "userIds" differs from an absent one: absent kept Ann at the start of this test,
  // empty removes her here.
  ASSERT_EQ(Do("PATCH", std::string("/api/v1/groups/") + kStaff,
               json{{"name", "crew"}, {"userIds", json::array()}}.dump())
                .status,
            200);
  EXPECT_TRUE(Members(kStaff).empty());
  // Losing the last policy writes the all-zero id and not null, which Applied would have read as
  // "".
  EXPECT_EQ(Applied(kAnn), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(DaemonCalls().back(), "off ann");
}

TEST_F(GroupRoutesTest, ManagersGroupIsProtected) {
  const std::string path = std::string("/api/v1/groups/") + model::ManagerGroupID.String();
  // The request comes from a manager with a well-formed body, so the 403 is due to the group and
  // not to the caller.
  EXPECT_EQ(Do("PATCH", path, json{{"name", "x"}, {"userIds", json::array()}}.dump()).status, 403);
  EXPECT_EQ(Do("PATCH", path, "{").status, 400);  // the body is read first
  EXPECT_EQ(Do("DELETE", path).status, 403);
  // The refused edit carried an empty member list, so the admin's membership would be gone had any
  // of it been carried out.
  EXPECT_EQ(Members(model::ManagerGroupID.String()), (std::vector<std::string>{kAdmin}));
  EXPECT_TRUE(log_.Contains("cannot edit manager group"));
  EXPECT_TRUE(log_.Contains("cannot delete default group"));
}

TEST_F(GroupRoutesTest, DeleteReappliesFormerMembers) {
  // Sends the unchanged name to have the policy applied to Ann, whom SetUp enrolled by plain SQL.
  // It also shows that an edit without "userIds" applies the profiles of the members who stay.
  ASSERT_EQ(Do("PATCH", std::string("/api/v1/groups/") + kStaff, json{{"name", "staff"}}.dump()).status, 200);
  EXPECT_EQ(Applied(kAnn), kBig);
  auto a = Do("DELETE", std::string("/api/v1/groups/") + kStaff);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(db().QueryRow("SELECT 1 FROM groups WHERE id = $1", {kStaff}).has_value());
  // The members have to be known before their rows go with the group, or Ann would keep the policy
  // of a deleted group.
  EXPECT_EQ(Applied(kAnn), "00000000-0000-0000-0000-000000000000");
  auto missing = Do("DELETE", std::string("/api/v1/groups/") + kStaff);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["err"]["msg"], "Resource Not Found") << missing.body;
}

// Each v1 change that was made reaches the group service (so the group can
// hold drive roles at once, and a deleted group's roles go); refused ones
// do not.
TEST_F(GroupRoutesTest, V1ChangesReachTheGroupService) {
  auto a = Do("POST", "/api/v1/groups", json{{"name", "crew"}, {"userIds", {kBob}}}.dump());
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.body["data"]["id"];
  // The name was taken by the creation just above, so this is a duplicate and must leave no second
  // "added" notice.
  EXPECT_EQ(Do("POST", "/api/v1/groups", json{{"name", "crew"}}.dump()).status, 400);
  EXPECT_EQ(Do("PATCH", "/api/v1/groups/" + id, json{{"name", "-"}}.dump()).status, 400);
  ASSERT_EQ(Do("PATCH", "/api/v1/groups/" + id, json{{"name", "crew2"}, {"userIds", json::array()}}.dump()).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/groups/" + id, "", kAnn).status, 403);
  ASSERT_EQ(Do("DELETE", "/api/v1/groups/" + id).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/groups/" + id).status, 404);
  // Compares the whole list, so it checks the order as well and fails on an extra notice. The four
  // refused requests mixed in (two 400s, a 403 and a 404) must have left nothing.
  EXPECT_EQ(groups_->told, (std::vector<std::string>{"added " + id, "updated " + id, "deleted " + id}));
}

TEST_F(GroupRoutesTest, V2ReadsAndRoleChanges) {
  // These groups live in the fake alone. "other" gets no entry in `roles`, to cover a group
  // without drive permissions.
  model::Group staff;
  staff.basic.id = *model::Uuid::Parse(kStaff);
  staff.name = "staff";
  model::Group other;
  other.basic.id = *model::Uuid::Parse(kBig);
  other.name = "other";
  groups_->groups = {staff, other};
  groups_->roles[kStaff] = {gt::DriveRoleItem{{*model::Uuid::Parse(kDrive), "Docs", "shared"}, "editor"}};

  auto list = Do("GET", "/api/v2/groups");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.body["groups"].size(), 2u);
  EXPECT_EQ(list.body["groups"][0]["drivePermissions"][0],
            (json{{"drive", {{"id", kDrive}, {"name", "Docs"}, {"type", "shared"}}}, {"role", "editor"}}));
  // A group without roles shows an empty array, not null and not a missing field.
  EXPECT_EQ(list.body["groups"][1]["drivePermissions"], json::array());

  auto one = Do("GET", std::string("/api/v2/groups/") + kStaff);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body["name"], "staff");
  // "nope" is no id at all and gets 400, while kAnn below is a well-formed id that names no group
  // and gets 404.
  EXPECT_EQ(Do("GET", "/api/v2/groups/nope").status, 400);
  auto unknown = Do("GET", std::string("/api/v2/groups/") + kAnn);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["type"], "single");

  const std::string post = std::string("/api/v2/groups/") + kStaff + "/drive-permissions";
  // In the nested braces the outer pair makes an array and the inner one an object, so the body
  // carries one permission and one revocation, the 1 and 1 checked below.
  auto ok = Do("POST", post,
               json{{"drivePermissions", {{{"driveId", kDrive}, {"role", "viewer"}}}}, {"revokeDriveIds", {kBig}}}.dump());
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(groups_->last_updates, 1u);
  EXPECT_EQ(groups_->last_revokes, 1u);
  EXPECT_EQ(groups_->last_admin, "admin-a1");
  // A bad drive id anywhere changes nothing.
  groups_->last_updates = 0;
  // The first entry is valid and the second is not. The count was reset to 0 and stays there, so
  // the whole list is checked before the service is called; a handler that passed on the valid
  // entry would leave 1.
  auto bad = Do("POST", post,
                json{{"drivePermissions", {{{"driveId", kDrive}, {"role", "viewer"}}, {{"driveId", "x"}, {"role", "v"}}}}}
                    .dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(groups_->last_updates, 0u);
  EXPECT_EQ(Do("POST", post, json{{"revokeDriveIds", {"x"}}}.dump()).status, 400);
  EXPECT_EQ(Do("POST", post, "{").status, 400);
  // A role made of a blank is refused like a bad id, although the drive id is valid.
  EXPECT_EQ(Do("POST", post, json{{"drivePermissions", {{{"driveId", kDrive}, {"role", " "}}}}}.dump()).status, 400);
  groups_->fail_update = true;
  // The service's partial success error comes out as a 500, so the caller is not told that the
  // change went through.
  EXPECT_EQ(Do("POST", post, json{{"revokeDriveIds", {kDrive}}}.dump()).status, 500);
  // A non-manager is refused by the handler too.
  auto member = Do("POST", post, json::object().dump(), kAnn);
  // The empty object asks for no change, and Ann is refused all the same.
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body["err"]["msg"], "update drive permissions is restricted to system managers only");
  EXPECT_EQ(Do("POST", post, json::object().dump(), "").status, 401);
}

}  // namespace
}  // namespace sundrel::api::groupsapi
