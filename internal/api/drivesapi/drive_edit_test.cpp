// The drive update and members routes over real sockets, on the shared-drive
// routes' fixture: real PostgreSQL, the shared-drive manager over the daemon
// stand-in and the directory stand-in.
#include <gtest/gtest.h>

#include "client/types.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/frame/base.h"
#include "internal/api/shareddrivemgmt/routes_testing.h"
#include "internal/drives/drive.h"
#include "internal/model/testing/users.h"
#include "internal/zdpath/service_path.h"
#include "vask/http/router/group.h"

namespace sundrel::api::drivesapi {
namespace {

using namespace shareddrivemgmt::testing;  // NOLINT: the fixture's names

// With no groups, and user ids handed back unexpanded, the roles in these tests come from direct
// membership alone.
class NoGroups final : public drives::GroupLookup {
 public:
  std::vector<std::string> GetGroupIDsByUserID(const std::string&) override { return {}; }
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string&,
                                                       const std::vector<std::string>& ids) override {
    return ids;
  }
};

// Counts update events per drive. The subscriber writes and the tests read, possibly on different
// threads, so both take the mutex.
struct ChangeCount {
  std::mutex mu;
  std::map<std::string, int> by_drive;
  int Of(const std::string& id) {
    std::lock_guard lock(mu);
    // Indexing inserts a 0 for a drive without events, so "never published" reads as 0; it also
    // means that this read changes the map and needs the lock.
    return by_drive[id];
  }
};

// Adds the drive routes to the base fixture: a registry, the API object, an engine with the four
// routes and a server in front of it. Tests send requests through V2 and then look at the database
// and at the event counts.
class DriveEditRouteTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function. Without this test the
    // lines below would go on with members that may not have been set.
    if (IsSkipped() || HasFatalFailure()) return;
    // The subscriber holds its own shared pointer to the counter, so an event delivered late does
    // not touch a destroyed object. Actions other than kUpdate are left out, so creating a drive
    // does not disturb the counts.
    manager_->OnChanged().Register(vask::observer::subscriber::New([log = changes_](const std::any& v) {
      const auto& e = std::any_cast<const shareddriveevent::Event&>(v);
      if (e.action != shareddriveevent::Action::kUpdate) return;
      std::lock_guard lock(log->mu);
      log->by_drive[e.shared_drive.basic.id.String()]++;
    }));
    registry_ = std::make_shared<drives::Drives>(handle_, std::make_shared<NoGroups>());
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log_.Logger();
    // The file system type "ZFS" is what makes the list and the detail read dataset properties.
    api_ = New({.log = log_.Logger(),
                .base = base,
                .drives = registry_,
                .db_service = db_service_,
                .zdc = zdc_.get(),
                .get_user = [dir = directory_](const std::string& id) { return dir->GetUser(id); },
                .db = handle_,
                .file_system_type = "ZFS",
                .shared_drives = handler_,
                .service_paths = &paths_});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& g = engine_->Group("/api/v2/drives/:driveId");
    // The list route sits on the path without an id, so it gets a group of its own; each handler
    // keeps the API object alive through its captured pointer.
    engine_->Group("/api/v2/drives").GET("", {[api = api_](vask::http::router::GroupContext& c) { api->GetDrives(c); }});
    g.GET("", {[api = api_](vask::http::router::GroupContext& c) { api->GetDrive(c); }});
    g.PATCH("", {[api = api_](vask::http::router::GroupContext& c) { api->PatchDrive(c); }});
    g.POST("/members", {[api = api_](vask::http::router::GroupContext& c) { api->UpdateDriveMembers(c); }});
    // The handler stands in for the login: an X-UserId header becomes the user in the request
    // context, and a request without it arrives with no user, which the routes answer with 401.
    v2_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      const std::string id = r.headers.Get("X-UserId");
      if (!id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      engine_->ServeHTTP(w, r);
    });
  }
  void TearDown() override {
    // The server goes first because its handler uses the engine through this fixture, and the base
    // is torn down last. After an early return from SetUp the pointers are null and the resets do
    // nothing.
    v2_.reset();
    engine_.reset();
    api_.reset();
    RoutesTest::TearDown();
  }

  srv::testing::ClientResponse V2(const std::string& method, const std::string& target, const model::Uuid& as,
                                  const json& body) {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    h.Set("Content-Type", "application/json");
    // A null body is sent as no bytes at all, which the GET calls use; json::object() sends "{}".
    auto r = srv::testing::Do(v2_->Port(), method, target, h, body.is_null() ? std::string() : body.dump());
    // The tests compare exact counts as soon as V2 returns, so draining has to happen before that.
    Drain();
    return r;
  }
  // The list item of the drive.
  static json Item(const std::string& body, const std::string& id) {
    const json list = json::parse(body);
    for (const auto& d : list["drives"]) {
      if (d["id"] == id) return d;
    }
    // A drive missing from the list gives null, and comparing a field of it with the expected text
    // then fails the test.
    return nullptr;
  }

  std::shared_ptr<ChangeCount> changes_ = std::make_shared<ChangeCount>();
  std::shared_ptr<drives::Drives> registry_;
  std::shared_ptr<DrivesAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<srv::testing::TestServer> v2_;
};

TEST_F(DriveEditRouteTest, PatchRefusalsChangeNothing) {
  const std::string id = Team("docs");
  const model::Uuid alice = model::testing::CreateUserWithPersonalDrive(*handle_, "alice", kPool);
  // The personal drive is addressed by its own id, which differs from alice's user id as far as
  // the route is concerned: the path takes drive ids.
  const std::string personal = registry_->GetUserDriveID(alice.String());
  const std::string stick = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
  // The USB drive is just a row in the table; no device is needed, since the request for it is
  // refused before any rename.
  handle_->Exec("INSERT INTO shared_drives (id, name, type) VALUES ($1, 'stick', 'usb')", {stick});
  // An empty answer is found in every body, so the editor's case checks the status alone.
  // 9223372037 times 10^9 is 9223372037000000000, just above the int64 maximum of
  // 9223372036854775807. "docs" is the name of an existing drive and still gives 404, because the
  // path is matched by id.
  struct Case {
    std::string label;
    std::string drive;
    json body;
    model::Uuid as;
    int status;
    std::string answer;
  } cases[] = {
      {"a personal drive", personal, {{"name", "x"}}, boss_, 400, "personal drive is not patchable"},
      {"quota 0", id, {{"quota", 0}}, boss_, 400, "invalid request body"},
      {"a negative quota", id, {{"quota", -1}}, boss_, 400, "invalid request body"},
      {"a quota too large to be written in bytes", id, {{"quota", 9223372037LL}}, boss_, 400, "invalid request body"},
      {"a name of blanks", id, {{"name", "  "}}, boss_, 400, "invalid request body"},
      {"a USB drive with quota", stick, {{"name", "y"}, {"quota", 3}}, boss_, 400, "usb drive is not patchable"},
      {"an id that is no UUID", "docs", {{"name", "x"}}, boss_, 404, "drive not found"},
      {"an editor renaming", id, {{"name", "x"}}, ed_, 403, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto r = V2("PATCH", "/api/v2/drives/" + tc.drive, tc.as, tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_NE(r.body.find(tc.answer), std::string::npos) << r.body;
  }
  // The drive keeps the name and the quota of 5 it was created with, and no refused request has
  // published an event.
  EXPECT_EQ(Column(id, "name"), "docs");
  EXPECT_EQ(Column(id, "quota"), "5");
  EXPECT_EQ(changes_->Of(id), 0);
}

TEST_F(DriveEditRouteTest, PatchRenamesAndResizesAndPublishesOnce) {
  const std::string id = Team("docs");
  // An empty object is a valid patch: it passes the checks and answers null without writing or
  // publishing.
  auto r = V2("PATCH", "/api/v2/drives/" + id, boss_, json::object());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(changes_->Of(id), 0);

  r = V2("PATCH", "/api/v2/drives/" + id, boss_, {{"name", "papers"}, {"quota", 8}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Column(id, "name"), "papers");
  EXPECT_EQ(Column(id, "quota"), "8");
  // Two fields changed in one request make one event, not two.
  EXPECT_EQ(changes_->Of(id), 1);

  // A rename into a taken name fails while the quota stays changed.
  Team("taken");
  r = V2("PATCH", "/api/v2/drives/" + id, boss_, {{"name", "taken"}, {"quota", 9}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Column(id, "name"), "papers");
  EXPECT_EQ(Column(id, "quota"), "9");
  // The quota is applied before the name, so it is stored when the rename fails. One failure out
  // of two attempts still publishes, which takes the count from 1 to 2.
  EXPECT_EQ(changes_->Of(id), 2);
}

TEST_F(DriveEditRouteTest, MembersActOnTheDriveOfTheIdOnly) {
  // A shared drive bears the name of alice's personal drive.
  const model::Uuid alice = model::testing::CreateUserWithPersonalDrive(*handle_, "alice", kPool);
  json entry = {{"username", "alice"}, {"first_name", "Al"}, {"last_name", "Ice"}};
  control().Call("PUT", "/directory/users/" + alice.String(), &entry);
  const std::string shared = Team("alice");
  const std::string personal = registry_->GetUserDriveID(alice.String());
  // The roles are compared as a whole, so a change to any member of the shared drive would show.
  const auto before = Roles(shared);
  // The body names people of the shared drive. Were the personal drive's name "alice" used for the
  // look-up, this request would alter the shared drive's members.
  auto r = V2("POST", "/api/v2/drives/" + personal + "/members", alice,
              {{"members", {Member(other_, "admin")}}, {"revokeMemberIds", {ed_.String(), vic_.String()}}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("drive is not a shared drive or usb drive"), std::string::npos) << r.body;
  EXPECT_EQ(Roles(shared), before);
  EXPECT_EQ(changes_->Of(shared), 0);
}

TEST_F(DriveEditRouteTest, MembersChangeAndAdminChangesNeedTheirPermission) {
  const std::string id = Team("docs");
  const std::string path = "/api/v2/drives/" + id + "/members";
  // Ed owns the drive; owners here may change members but not admins.
  handle_->Exec("UPDATE shared_drives_users_roles SET role_id = $1 WHERE user_id = $2",
                {model::RoleOwnerID.String(), ed_.String()});
  // Taking the permission from the owner role leaves ed, who is no manager, able to edit members
  // but not admins.
  handle_->Exec("DELETE FROM roles_permissions WHERE role_id = $1 AND permission_id = $2",
                {model::RoleOwnerID.String(), model::PermissionEditAdmins.id.String()});

  // Ed's cases are refused for what he may not do, the boss's for what the body holds. One unknown
  // user refuses the valid entry for vic beside it. A body with none of the known fields is
  // refused too, while the empty object further down is accepted.
  struct Case {
    std::string label;
    json body;
    model::Uuid as;
    int status;
  } refused[] = {
      {"making an admin", {{"members", {Member(other_, "admin")}}}, ed_, 403},
      {"adding oneself", {{"members", {Member(ed_, "viewer")}}}, ed_, 403},
      {"revoking oneself", {{"revokeMemberIds", {ed_.String()}}}, ed_, 403},
      {"a member without role", {{"members", {{{"id", vic_.String()}}}}}, boss_, 400},
      {"a member id that is no UUID", {{"members", {{{"id", "vic"}, {"role", "editor"}}}}}, boss_, 400},
      {"a member who is no user", {{"members", {Member(vic_, "editor"), Member(model::Uuid::NewRandom(), "viewer")}}},
       boss_, 400},
      {"a member of a role that is none", {{"members", {Member(vic_, "boss")}}}, boss_, 400},
      {"members not a list", {{"members", "not-a-list"}}, boss_, 400},
      {"no field of the request", {{"users", {Member(vic_, "editor")}}}, boss_, 400},
  };
  // One snapshot serves the whole table, so a change let through by one case would also fail the
  // cases after it.
  const auto before = Roles(id);
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.label);
    auto r = V2("POST", path, tc.as, tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(Roles(id), before);
  }
  EXPECT_EQ(changes_->Of(id), 0);

  // Both lists empty: nothing changes, nothing is published.
  auto r = V2("POST", path, ed_, json::object());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(changes_->Of(id), 0);

  // Listed members get their role, revoked ones go, the others stay; a
  // member both listed and revoked keeps the listed role, a manager is
  // never stored.
  r = V2("POST", path, ed_,
         {{"members", {Member(other_, "editor"), Member(vic_, "editor"), Member(deputy_, "viewer")}},
          {"revokeMemberIds", {vic_.String()}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  // Ed stays because he is neither listed nor revoked, vic is kept by his listing, and the deputy,
  // a manager, is missing from the stored roles.
  EXPECT_EQ(Roles(id), (std::map<std::string, std::string>{
                           {ed_.String(), "owner"}, {vic_.String(), "editor"}, {other_.String(), "editor"}}));
  EXPECT_EQ(changes_->Of(id), 1);

  // A manager may name himself here: the self check is skipped for him and his id is dropped from
  // the revoked set, so other_ alone leaves the drive.
  r = V2("POST", path, boss_, {{"revokeMemberIds", {other_.String(), boss_.String()}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Roles(id), (std::map<std::string, std::string>{{ed_.String(), "owner"}, {vic_.String(), "editor"}}));
  // The stored event may appear after the answer, so the test polls for up to ten seconds.
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDrivePermissionRevokedV1") >= 1; }, std::chrono::seconds(10)));
}

TEST_F(DriveEditRouteTest, ZFSAnswersCarryTheDatasetPropertiesAndRecordDeduplication) {
  const std::string id = Team("docs");
  const std::string path = registry_->GetDrive(id).DrivePath(paths_)->String();
  client::Prop on;
  on.dedup = client::PropDedup::kOn;
  on.recordsize = client::PropRecordsize::k1M;
  zdc_->DrivePropSet(path, on);  // behind the program's back
  // Setting the property directly on the dataset leaves the drive's row at false; this gap is what
  // the later request has to close.
  ASSERT_EQ(Column(id, "deduplication_ever_enabled"), "false");

  // Without the expansions the properties stay empty and nothing is recorded.
  auto r = V2("GET", "/api/v2/drives", boss_, nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  json item;
  item = Item(r.body, id);
  EXPECT_EQ(item["recordSize"], "") << r.body;
  EXPECT_EQ(item["deduplicationEverEnabled"], false);
  EXPECT_FALSE(item.contains("uncompressedUsage"));
  EXPECT_EQ(Column(id, "deduplication_ever_enabled"), "false");

  r = V2("GET", "/api/v2/drives?expand=recordSize,deduplication,uncompressedUsage", boss_, nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  item = Item(r.body, id);
  EXPECT_EQ(item["recordSize"], "1M");
  EXPECT_EQ(item["deduplication"], "on");
  EXPECT_EQ(item["dataSync"], "");  // not asked for
  // The same request that finds deduplication on answers true and updates the row, so no second
  // call is needed to see it.
  EXPECT_EQ(item["deduplicationEverEnabled"], true);
  EXPECT_TRUE(item.contains("uncompressedUsage"));
  EXPECT_EQ(Column(id, "deduplication_ever_enabled"), "true");

  // Turned off again, the record keeps that it was once on; the detail reads
  // every property.
  client::Prop off;
  off.dedup = client::PropDedup::kOff;
  // Only deduplication is set here, so the record size of 1M from the first call is expected to
  // remain.
  zdc_->DrivePropSet(path, off);
  r = V2("GET", "/api/v2/drives/" + id, boss_, nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  // The detail is the drive object itself, not wrapped in a "drives" list, so Item is not used.
  item = json::parse(r.body);
  EXPECT_EQ(item["deduplication"], "off");
  EXPECT_EQ(item["recordSize"], "1M");
  EXPECT_NE(item["compressionLevel"], "");
  EXPECT_EQ(item["deduplicationEverEnabled"], true);
}

}  // namespace
}  // namespace sundrel::api::drivesapi
