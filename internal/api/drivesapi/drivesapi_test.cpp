// The drive list, the detail and the group-permissions route over a real
// socket, with the drive registry over a real PostgreSQL and a group
// service that records what it is asked.
#include "internal/api/drivesapi/drivesapi.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/api/frame/base.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/drives/drive.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/columns.h"
#include "internal/zdpath/service_path.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/sysevent/activity_usbActivity.pb.h"

namespace sundrel::api::drivesapi {
namespace {

using nlohmann::json;
using group::grouptypes::UpdateGroupRole;

constexpr const char* kDocs = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
constexpr const char* kStick = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
// This id plays two parts: a group to revoke in the request bodies, and a caller whose directory
// lookup throws in GroupPermissionsRouteTest.
constexpr const char* kOps = "b26f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

// Records the role updates; every other operation is unused here.
class RecordingGroups final : public group::grouptypes::Service {
 public:
  // The arguments of one UpdateDriveGroupRoles call, copied so that a test can inspect them after
  // the request has ended.
  struct Call {
    std::string admin;
    model::Uuid drive;
    std::vector<UpdateGroupRole> updates;
    std::vector<model::Uuid> revoke;
  };
  // No lock guards this list; the tests read it only once Do has returned.
  std::vector<Call> calls;
  bool fail = false;
  // Group ids by user id, both as strings. A user without an entry is in no group.
  std::map<std::string, std::vector<std::string>> user_groups;
  bool fail_user_groups = false;

  void UpdateDriveGroupRoles(const vask::ctx::Context&, const model::NosUser& admin, const model::Uuid& drive_id,
                             const std::vector<UpdateGroupRole>& updates,
                             const std::vector<model::Uuid>& revoke) override {
    // The call is recorded before the failure is thrown, so a failing update still counts as one
    // that reached the service.
    calls.push_back({admin.username, drive_id, updates, revoke});
    if (fail) throw std::runtime_error("partially succeeded: group x does not exist");
  }
  void UpdateGroupDriveRoles(const vask::ctx::Context&, const model::NosUser&, const model::Group&,
                             const std::vector<group::grouptypes::UpdateDriveRole>&,
                             const std::vector<model::Uuid>&) override {}
  group::grouptypes::GroupDriveRolesMap GetAllGroupDriveRolesMap(const vask::ctx::Context&) override { return {}; }
  group::grouptypes::GroupDriveRolesMap GetGroupDriveRolesMap(const vask::ctx::Context&,
                                                              const std::vector<model::Uuid>&) override {
    return {};
  }
  // The answer is empty on purpose of nothing being asked: the groups that the list and detail
  // tests expect on a drive are rows of groups_drives_roles, not something this service supplies.
  group::grouptypes::DriveGroupRolesMap GetDriveGroupRolesMap(const vask::ctx::Context&,
                                                              const std::vector<model::Uuid>&) override {
    return {};
  }
  // Nothing in these tests fires the subject; it exists because the interface returns a reference,
  // which needs an object that lives as long as the service.
  vask::observer::subject::Observable& OnDriveGroupRolesChanged() override { return changes_; }
  std::vector<model::Group> GetAllGroups(const vask::ctx::Context&) override { return {}; }
  model::Group GetGroup(const vask::ctx::Context&, const model::Uuid&) override { return {}; }
  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context&, const std::string& user) override {
    if (fail_user_groups) throw std::runtime_error("directory down");
    // operator[] inserts an empty list for an unknown user, so asking about one is not an error.
    return user_groups[user];
  }
  group::grouptypes::UserGroupMap GetUserGroupMap(const vask::ctx::Context&,
                                                  const std::vector<std::string>&) override {
    return {};
  }
  std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context&, const std::vector<std::string>&) override {
    return {};
  }
  void PostRestore() override {}
  std::vector<model::Group> RefreshGroups(const vask::ctx::Context&) override { return {}; }
  void SyncGroups(const vask::ctx::Context&) override {}
  void UpdateGroupUsers(const vask::ctx::Context&, const model::Uuid&) override {}

 private:
  vask::observer::subject::Subject changes_;
};

// The message of a v2 error body, else the body.
std::string Msg(const vask::http::server::testing::ClientResponse& r) {
  // With exceptions turned off, a malformed body parses to a discarded value. That is no object,
  // so the raw body is returned and shows up in the failed comparison.
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("err") ? j["err"].value("msg", "") : r.body;
}

// A drives handler served on a real socket; a test's SetUp builds its
// routes with Serve.
class DrivesRouteTest : public shared::testing::RoutesTest {
 protected:
  explicit DrivesRouteTest(std::string name) : RoutesTest(std::move(name)) {}

  // The registry is made here and not in Serve, so a derived SetUp or a test can look up drive ids
  // before any handler exists.
  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function. Without this
    // check the rest would run without a usable database; each derived SetUp repeats the check for
    // the same reason.
    if (HasFatalFailure() || IsSkipped()) return;
    registry_ = std::make_shared<drives::Drives>(handle());
  }
  void TearDown() override {
    // The server goes before the engine because its callback dereferences engine_ on every
    // request.
    server_.reset();
    engine_.reset();
    RoutesTest::TearDown();
  }

  // Builds the handler; `routes` adds its routes to the engine.
  void Serve(Deps deps, const std::function<void(vask::http::router::GroupEngine&)>& routes) {
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log_.Logger();
    deps.log = log_.Logger();
    deps.base = base;
    deps.db_service = db_service_;
    // A raw pointer: a fixture that wants usage must set zdc_ before calling Serve and keep it
    // alive until the server is gone.
    deps.zdc = zdc_.get();
    deps.drives = registry_;
    deps.groups = groups_;
    deps.service_paths = &paths_;
    api_ = New(std::move(deps));
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    // The routes are added after api_ is set, because Route copies api_ at the moment it is
    // called.
    routes(*engine_);
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          // Signing in comes before routing, so the handlers already find the caller on the
          // request. A request without credentials still reaches the engine and is answered with
          // 401 there.
          shared::testing::SignIn(r);
          engine_->ServeHTTP(w, r);
        });
  }
  // A route of the handler.
  vask::http::router::GroupHandler Route(void (DrivesAPI::*handler)(vask::http::router::GroupContext&) const) {
    return [api = api_, handler](vask::http::router::GroupContext& c) { ((*api).*handler)(c); };
  }

  std::shared_ptr<RecordingGroups> groups_ = std::make_shared<RecordingGroups>();
  std::shared_ptr<drives::Drives> registry_;
  std::shared_ptr<DrivesAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::shared_ptr<client::Daemon> zdc_;  // none: no usage is read
};

class GroupPermissionsRouteTest : public DrivesRouteTest {
 protected:
  GroupPermissionsRouteTest() : DrivesRouteTest("drivesapi") {}

  void SetUp() override {
    DrivesRouteTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // One drive of each type the route accepts. The personal drive that it must refuse comes from
    // the base fixture.
    db().Exec("INSERT INTO shared_drives (id, name, type) VALUES ($1, 'docs', 'shared'), ($2, 'stick', 'usb')",
              {std::string(kDocs), std::string(kStick)});
    // The user name is derived from the id, so a test can tell which caller was handed to the
    // group service: an id starting with a16f becomes "admin-a16f".
    Serve({.get_user =
               [](const std::string& id) {
                 if (id == kOps) throw std::runtime_error("directory down");
                 model::NosUser u;
                 u.username = "admin-" + id.substr(0, 4);
                 return u;
               }},
          [this](vask::http::router::GroupEngine& e) {
            e.Group("/api/v2/drives/:driveId").POST("/group-permissions", {Route(&DrivesAPI::UpdateGroupPermissions)});
          });
  }

  std::string Path(const std::string& drive) { return "/api/v2/drives/" + drive + "/group-permissions"; }
};

// Empty dependencies must make New throw an internal error. An exception of another type is not
// caught here and fails the test as well.
TEST(DrivesAPIMakingTest, NoHandlerIsMadeWithoutTheServicePaths) {
  try {
    New({});
    ADD_FAILURE() << "made without service paths";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kInternal) << e.what();
  }
}

// Each case must be refused before the group service is called. In "group id not a UUID" the first
// entry is valid and only the second is bad, so applying entries while parsing them would leave a
// recorded call behind.
TEST_F(GroupPermissionsRouteTest, RefusalsChangeNothing) {
  const std::string personal = registry_->GetUserDriveID(root_.String());
  const std::string good = std::string(R"({"groupPermissions": [{"id": ")") + kStaff + R"(", "role": "editor"}]})";
  struct Case {
    std::string label;
    std::string drive;
    std::string body;
    int status;
    std::string msg;
    // Left empty, it demands that the error names no field; a missing meta and a meta without a
    // field both count as that.
    std::string field = "";  // err.meta.field
  };
  const std::vector<Case> cases = {
      {"drive id not a UUID", "docs", good, 400, "invalid drive id not uuid"},
      {"roles not a list", kDocs, R"({"groupPermissions": "not-a-list"})", 400, "invalid request body",
       "groupPermissions"},
      {"revocations not a list", kDocs, R"({"revokeGroupIds": {"id": "x"}})", 400, "invalid request body",
       "revokeGroupIds"},
      {"no field of the request", kDocs, R"({"groups": "not-a-list"})", 400, "invalid request body", "groups"},
      {"unknown drive", "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff", good, 404, "drive not found"},
      {"personal drive", personal, good, 400, "drive is not a shared drive or usb drive"},
      {"body not an object", kDocs, "[]", 400, "invalid request body"},
      {"entry without role", kDocs, std::string(R"({"groupPermissions": [{"id": ")") + kStaff + R"("}]})", 400,
       "invalid request body", "groupPermissions"},
      {"group id not a UUID", kDocs,
       std::string(R"({"groupPermissions": [{"id": ")") + kStaff + R"(", "role": "editor"}, {"id": "staff", "role": "viewer"}]})",
       400, "parse update group roles err"},
      {"revoked id not a UUID", kDocs, std::string(R"({"revokeGroupIds": [")") + kOps + R"(", "ops"]})", 400,
       "parse revoke group ids err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Do(root_, "POST", Path(c.drive), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Msg(r), c.msg);
    // value throws when the body is not a JSON object, so a plain-text answer ends the test here
    // with an exception.
    const json err = json::parse(r.body, nullptr, false).value("err", json::object());
    EXPECT_EQ(err.contains("meta") ? err["meta"].value("field", "") : "", c.field) << r.body;
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(groups_->calls.empty()) << "nothing was changed";
  // An empty body still changes nothing, as the route's lists are optional.
  EXPECT_EQ(Do(root_, "POST", Path(kDocs), "{}").status, 204);
}

TEST_F(GroupPermissionsRouteTest, HandsTheRolesToTheGroupServiceAndAnswers204) {
  const std::string body = std::string(R"({"groupPermissions": [{"id": ")") + kStaff +
                           R"(", "role": "editor"}], "revokeGroupIds": [")" + kOps + R"("]})";
  // The same body must be accepted for a shared drive and for a USB drive.
  for (const char* drive : {kDocs, kStick}) {
    auto r = Do(root_, "POST", Path(drive), body);
    EXPECT_EQ(r.status, 204) << r.body;
  }
  // Fatal on purpose: the lines below index into the list and would read past its end if a call
  // were missing.
  ASSERT_EQ(groups_->calls.size(), 2u);
  const auto& call = groups_->calls[0];
  EXPECT_EQ(call.drive, model::Uuid::MustParse(kDocs));
  EXPECT_EQ(call.admin, "admin-" + root_.String().substr(0, 4));
  ASSERT_EQ(call.updates.size(), 1u);
  EXPECT_EQ(call.updates[0].group_id, model::Uuid::MustParse(kStaff));
  EXPECT_EQ(call.updates[0].role, "editor");
  EXPECT_EQ(call.revoke, std::vector<model::Uuid>{model::Uuid::MustParse(kOps)});

  // Here kOps is the caller, whose lookup throws. The count staying at 2 shows that the caller is
  // resolved before the group service is asked to change anything.
  EXPECT_EQ(Do(model::Uuid::MustParse(kOps), "POST", Path(kDocs), body).status, 500)
      << "the caller's directory record is unreadable";
  EXPECT_EQ(groups_->calls.size(), 2u);

  groups_->fail = true;
  auto r = Do(root_, "POST", Path(kDocs), body);
  EXPECT_EQ(r.status, 500);
  // The recording service throws "partially succeeded: group x does not exist"; no part of that
  // text may reach the client.
  EXPECT_EQ(r.body.find("does not exist"), std::string::npos) << "the cause stays in the log";
}

constexpr const char* kSecret = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c03";
constexpr const char* kIsolated = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c04";

// A console of two managers (root, boss), a normal user (daemon) in the
// group "staff", a user whose personal drive has no quota, three shared
// drives (one NFS-isolated) and a read-only USB stick of 64 GB.
class DriveListRouteTest : public DrivesRouteTest {
 protected:
  DriveListRouteTest() : DrivesRouteTest("drivesapi-list") {}

  // The order matters: the rows and the group membership come first, then the daemon, its client
  // and the USB drives, and Serve last, because it passes the client on as a raw pointer and takes
  // usb_ as it is at that moment.
  void SetUp() override {
    DrivesRouteTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    boss_ = model::testing::CreateUserWithPersonalDrive(db(), "boss");
    // The last argument is the quota. With 0 the personal drive is missing from the list but is
    // still served by the detail route.
    zero_ = model::testing::CreateUserWithPersonalDrive(db(), "zero", "pool-a", 0);
    // Membership of this group is what makes a user a manager in these tests; daemon_ and zero_
    // are left out of it.
    for (const auto& m : {root_, boss_}) {
      db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
                {model::ManagerGroupID.String(), m.String()});
    }
    model::DriveUSBInfo usb{"SN1", "vol-1", "exfat", 64'000'000'000ULL, "ro"};
    // The stick has a quota of 0 and no storage pool in its row; the size that the list reports
    // for it comes from the usb column.
    db().Exec(
        "INSERT INTO shared_drives (id, name, type, storage_pool_id, quota, nfs_isolated, usb) VALUES "
        "($1, 'docs', 'shared', 'pool-a', 10, false, NULL), ($2, 'secret', 'shared', 'pool-a', -1, false, NULL), "
        "($3, 'iso', 'shared', 'pool-a', -1, true, NULL), ($4, 'stick', 'usb', NULL, 0, false, $5::jsonb)",
        {std::string(kDocs), std::string(kSecret), std::string(kIsolated), std::string(kStick), usb.ToJSON()});
    const auto role = [this](const char* drive, const model::Uuid& user, const model::Uuid& r) {
      db().Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
                {std::string(drive), user.String(), r.String()});
    };
    role(kDocs, daemon_, model::RoleEditorID);
    // A manager with a lesser role of its own: the list must still say "admin" for root, not
    // "viewer".
    role(kDocs, root_, model::RoleViewerID);
    role(kIsolated, daemon_, model::RoleViewerID);
    role(kStick, daemon_, model::RoleViewerID);
    // Daemon reaches this drive only through the group. Both halves are needed: this row gives the
    // group its role on the drive, and user_groups below puts daemon into the group.
    db().Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1, $2, 'shared', $3)",
              {std::string(kStaff), std::string(kSecret), model::RoleViewerID.String()});
    groups_->user_groups[daemon_.String()] = {kStaff};
    // Daemon's personal drive and the stick are backed up; a folder inside
    // docs protects nothing.
    db().Exec(
        "INSERT INTO remote_backup_tasks (id, name, user_id, remote_type, source_dirs) VALUES "
        "(gen_random_uuid(), 't1', $1, 'rsync', $2), (gen_random_uuid(), 't2', NULL, 'rsync', $3)",
        {daemon_.String(), model::cols::EncodeTextList({"/mydrive"}),
         model::cols::EncodeTextList({"/shared/docs/sub", "/shared/stick"})});

    // The configuration daemon stand-in over the service folder.
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = std::filesystem::canonical(dir_).string();
    opts.state_dir = (dir_ / "state").string();
    // The daemon is started before a client is made for the same socket path.
    daemon_zdc_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_zdc_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    // The listing and the tool are replaced, so no real device is touched. Both callbacks take
    // mu_, which is not recursive: a test that held it during a request or a sync would block
    // forever.
    usb_ = std::make_shared<drives::USBDrives>(
        handle(), std::vector<drives::USBDrivesOption>{
                      drives::WithExtStorageLister([this] {
                        std::lock_guard lock(mu_);
                        return attached_;
                      }),
                      drives::WithToolRunner([this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
                        std::lock_guard lock(mu_);
                        // The third argument is taken as the verb. A failing run returns before
                        // the next line, so a failed eject leaves the storage attached, while a
                        // successful one empties the list that the next sync will read.
                        if (argv.size() > 2 && argv[2] == failing_verb_) return drives::ToolOutput{"", "exit status 1"};
                        if (argv.size() > 2 && argv[2] == "eject") attached_.clear();
                        return drives::ToolOutput{};
                      }),
                      drives::WithNewDriveTimeout(std::chrono::milliseconds(200))});
    // The first name is "F" and the first four characters of the id, which ties an owner in an
    // answer to one particular user.
    const auto user = [](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.first_name = "F" + id.String().substr(0, 4);
      u.last_name = "L";
      return u;
    };
    // The two directory lookups fail differently for boss: the single lookup throws and the full
    // list leaves him out. That lets the tests check the detail and the list separately.
    Serve({.get_user =
                    [this, user](const std::string& id) {
                      if (id == boss_.String()) throw std::runtime_error("directory down");
                      return user(model::Uuid::MustParse(id));
                    },
                .db = handle(),
                // Boss is missing from the directory's list.
                .get_users = [this, user] { return std::vector<model::NosUser>{user(root_), user(daemon_)}; },
                .usb_info =
                    [] {
                      std::map<std::string, usb::ExtStorageChild> m;
                      // Keyed by drive id. The size is text here and must come out as the number
                      // 1234 in the answers.
                      m[kStick].fs_used = "1234";
                      return m;
                    },
                .usb = usb_,
                .on_usb_sync = [this](const drives::SyncUSBDriveStatusResult& r) {
                  std::lock_guard lock(mu_);
                  syncs_.push_back(r);
                },
                .report_event = [this](model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
                  std::lock_guard lock(mu_);
                  reports_.emplace_back(std::move(e), std::move(m));
                }},
          [this](vask::http::router::GroupEngine& e) {
            auto& g = e.Group("/api/v2/drives");
            g.GET("", {Route(&DrivesAPI::GetDrives)});
            g.GET("/:driveId", {Route(&DrivesAPI::GetDrive)});
            g.DELETE("/:driveId/eject", {Route(&DrivesAPI::EjectDrive)});
            g.POST("/:driveId/format", {Route(&DrivesAPI::FormatDrive)});
          });
  }

  void TearDown() override {
    // The server stops first because the handler holds the client as a raw pointer; then the
    // client goes, and after it the daemon it talks to. The base TearDown resets server_ again,
    // which does nothing by then.
    server_.reset();
    zdc_.reset();
    daemon_zdc_.reset();
    DrivesRouteTest::TearDown();
  }

  std::string PersonalID(const model::Uuid& user) { return registry_->GetUserDriveID(user.String()); }

  // The list as the user, by drive id.
  std::map<std::string, json> List(const model::Uuid& as, const std::string& query = "") {
    auto r = Do(as, "GET", "/api/v2/drives" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, json> out;
    const json j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("drives")) {
      ADD_FAILURE() << r.body;
      return out;
    }
    for (const auto& d : j["drives"]) {
      // A drive can be reached in more than one way, for example by a role and as a manager, as
      // docs is for root. The map would hide a repeated entry, so it is checked before the insert.
      EXPECT_FALSE(out.contains(d["id"].get<std::string>())) << "listed once: " << d["id"];
      out[d["id"].get<std::string>()] = d;
    }
    return out;
  }

  model::Uuid boss_, zero_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_zdc_;
  // The attached storage and the USB tool: a run of `failing_verb_` fails,
  // an eject detaches everything.
  std::mutex mu_;
  std::vector<usb::ExtStorage> attached_;
  std::string failing_verb_;
  // Shared with the handler, so a test can run a sync directly and have the routes see the
  // resulting rows.
  std::shared_ptr<drives::USBDrives> usb_;
  std::vector<drives::SyncUSBDriveStatusResult> syncs_;
  std::vector<std::pair<model::SysEvent, std::unique_ptr<google::protobuf::Message>>> reports_;
};

// Only docs is examined for each query. The star stands for the defaults, and "%20members" decodes
// to a name with a leading space, which matches nothing and so expands nothing.
TEST_F(DriveListRouteTest, ExpansionsShapeTheItems) {
  struct Case {
    std::string label;
    std::string query;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"no expand is every default", "",
       {"role", "protections", "memberCount", "usage"},
       {"members", "groups", "rootFolder", "snapshotRestore", "uncompressedUsage"}},
      {"an empty expand expands nothing", "?expand=", {}, {"role", "protections", "memberCount", "usage", "members"}},
      {"defaults and members", "?expand=*,members", {"role", "protections", "memberCount", "usage", "members"},
       {"groups"}},
      {"items are not trimmed", "?expand=%20members", {}, {"members", "role"}},
      {"groups only", "?expand=groups", {"groups"}, {"role", "members", "usage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto list = List(root_, c.query);
    ASSERT_TRUE(list.contains(kDocs));
    const json& docs = list.at(kDocs);
    for (const auto& key : c.present) EXPECT_TRUE(docs.contains(key)) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(docs.contains(key)) << key;
    // These three belong to the item itself and must be there whatever the query expands.
    EXPECT_EQ(docs["dataSync"], "");
    EXPECT_EQ(docs["deduplication"], "");
    EXPECT_EQ(docs["deduplicationEverEnabled"], false);
  }

  // Members and groups come on every drive once asked for, empty or not.
  const auto both = List(root_, "?expand=members,groups");
  // Daemon and root have rows of their own on docs. Secret has none, so its list is empty yet
  // present; the detail route leaves an empty list out instead.
  EXPECT_EQ(both.at(kDocs)["members"].size(), 2u);
  EXPECT_EQ(both.at(kSecret)["members"], json::array());
  EXPECT_EQ(both.at(kSecret)["groups"], (json::array({{{"id", kStaff}, {"role", "viewer"}}})));
  EXPECT_EQ(both.at(PersonalID(root_))["members"], json::array());

  // Root folder times for active drives whose folder can be read.
  const std::string data = registry_->GetDrive(kDocs).DrivePath(paths_)->GetDataPath("/").String();
  std::filesystem::create_directories(data);
  const auto roots = List(root_, "?expand=rootFolder");
  ASSERT_TRUE(roots.at(kDocs).contains("rootFolder"));
  EXPECT_GT(roots.at(kDocs)["rootFolder"]["mtime"].get<std::int64_t>(), 0);
  EXPECT_FALSE(roots.at(kSecret).contains("rootFolder")) << "its folder does not exist";
  EXPECT_FALSE(roots.at(kStick).contains("rootFolder"));
}

// On ZFS every drive tells whether a restore may start and only the drive
// being restored is marked; a failing check leaves the state out, and other
// storage types never carry it.
TEST_F(DriveListRouteTest, RestoreStateMarksTheDriveBeingRestoredOnZFS) {
  // Both variables are captured by reference, so changing them alters the next answer without
  // serving again. The file system type is fixed when the handler is made, which is why the last
  // part needs a second serve.
  model::Uuid restoring = model::Uuid::MustParse(kDocs);
  bool failing = false;
  auto serve = [&](std::string file_system_type) {
    Serve({.get_user =
               [](const std::string& id) {
                 model::NosUser u;
                 u.id = model::Uuid::MustParse(id);
                 return u;
               },
           .db = handle(),
           .get_users = [] { return std::vector<model::NosUser>{}; },
           .file_system_type = std::move(file_system_type),
           .restoring_drive =
               [&] {
                 if (failing) throw std::runtime_error("scheduler unavailable");
                 return restoring;
               }},
          [this](vask::http::router::GroupEngine& e) {
            e.Group("/api/v2/drives").GET("", {Route(&DrivesAPI::GetDrives)});
          });
  };
  const auto state = [](bool restoring_drive, bool disabled) {
    return json{{"restoringDrive", restoring_drive}, {"restoreTriggerDisabled", disabled}};
  };
  // While docs is being restored, a restore is disabled on every drive checked here, but only docs
  // carries the restoring mark.
  serve("ZFS");
  auto list = List(root_, "?expand=snapshotRestore");
  EXPECT_EQ(list.at(kDocs)["snapshotRestore"], state(true, true));
  EXPECT_EQ(list.at(kSecret)["snapshotRestore"], state(false, true));
  EXPECT_EQ(list.at(PersonalID(root_))["snapshotRestore"], state(false, true));

  // A nil id means that no restore is running, so both flags turn false.
  restoring = model::Uuid();
  list = List(root_, "?expand=snapshotRestore");
  EXPECT_EQ(list.at(kDocs)["snapshotRestore"], state(false, false));

  failing = true;
  // List itself expects a 200, so this also shows that a failing check does not fail the whole
  // request.
  list = List(root_, "?expand=snapshotRestore");
  EXPECT_FALSE(list.at(kDocs).contains("snapshotRestore"));
  EXPECT_TRUE(log_.Contains("failed to check drive restore state: scheduler unavailable"));

  // Both are put back to the state that produced marks on ZFS, so the missing field can only be
  // due to the storage type.
  failing = false;
  restoring = model::Uuid::MustParse(kDocs);
  serve("Btrfs");
  list = List(root_, "?expand=snapshotRestore");
  EXPECT_FALSE(list.at(kDocs).contains("snapshotRestore"));
}

TEST_F(DriveListRouteTest, UsersSeeTheirDrivesWithTheirRoles) {
  // The maps are compared whole, so an extra drive fails the test just as a missing one does.
  const std::map<std::string, std::string> daemon_sees = {
      {PersonalID(daemon_), "owner"}, {kDocs, "editor"}, {kSecret, ""}, {kStick, "viewer"}};
  auto list = List(daemon_);
  std::map<std::string, std::string> roles;
  for (const auto& [id, d] : list) roles[id] = d["role"];
  EXPECT_EQ(roles, daemon_sees) << "a group's drive has no own role; the isolated one is left out";
  EXPECT_TRUE(List(daemon_, "?includeNFSIsolated=true").contains(kIsolated));
  // Of the two spellings tried, "true" takes effect and "1" is treated as if the parameter were
  // absent.
  EXPECT_FALSE(List(daemon_, "?includeNFSIsolated=1").contains(kIsolated));

  // Only the membership goes away; the group's row on the drive stays in the database.
  groups_->user_groups.clear();
  EXPECT_FALSE(List(daemon_).contains(kSecret)) << "without the group";

  list = List(root_);
  roles.clear();
  for (const auto& [id, d] : list) roles[id] = d["role"];
  const std::map<std::string, std::string> root_sees = {{PersonalID(root_), "owner"}, {PersonalID(daemon_), ""},
                                                        {PersonalID(boss_), ""},      {kDocs, "admin"},
                                                        {kSecret, "admin"},           {kStick, "admin"}};
  EXPECT_EQ(roles, root_sees) << "no quota-0 personal drive, no isolated drive";

  // Two members of docs, one a manager: one plus both managers.
  EXPECT_EQ(list.at(kDocs)["memberCount"], 3);
  EXPECT_EQ(list.at(PersonalID(daemon_))["memberCount"], 1);

  // The task on "/mydrive" belongs to daemon and so covers daemon's personal drive; the stick is
  // covered by a task without a user.
  EXPECT_EQ(list.at(PersonalID(daemon_))["protections"]["remoteBackupEnabled"], true);
  EXPECT_EQ(list.at(kStick)["protections"]["remoteBackupEnabled"], true);
  EXPECT_EQ(list.at(kDocs)["protections"]["remoteBackupEnabled"], false) << "only a folder inside it";
  EXPECT_EQ(list.at(kDocs)["protections"]["encryptionStatus"], "unencrypted");

  EXPECT_EQ(list.at(PersonalID(daemon_))["owner"]["id"], daemon_.String());
  EXPECT_EQ(list.at(PersonalID(daemon_))["owner"]["firstName"], "F" + daemon_.String().substr(0, 4));
  // The list takes owners from the full directory list, so a user missing there costs the item its
  // owner but not its place in the list.
  EXPECT_FALSE(list.at(PersonalID(boss_)).contains("owner")) << "absent from the directory";
  EXPECT_FALSE(list.at(kDocs).contains("owner"));

  const json& stick = list.at(kStick);
  // 64,000,000,000 bytes divided by 10^9 gives 64; the 0 in the row's own quota column is not what
  // is shown.
  EXPECT_EQ(stick["quota"], 64);
  EXPECT_EQ(stick["usb"], (json{{"serial", "SN1"}, {"fsType", "exfat"}, {"readOnly", true}}));
  EXPECT_EQ(stick["usage"], 1234);
  EXPECT_EQ(stick["storagePoolId"], "");
  EXPECT_EQ(list.at(kDocs)["usage"], 0) << "no quota record: no usage";
  EXPECT_EQ(list.at(kDocs)["sambaRecycleEnabled"], false);
  EXPECT_EQ(list.at(kDocs)["nfsIsolated"], false);
  EXPECT_FALSE(stick.contains("nfsIsolated"));

  groups_->fail_user_groups = true;
  EXPECT_EQ(Do(daemon_, "GET", "/api/v2/drives").status, 500);
  EXPECT_EQ(Do(root_, "GET", "/api/v2/drives").status, 200) << "a manager needs no groups";
  // Sent without the fixture's Do helper and with no headers, so the request carries no user.
  EXPECT_EQ(vask::http::server::testing::Do(server_->Port(), "GET", "/api/v2/drives", {}, "").status, 401);
}

TEST_F(DriveListRouteTest, DetailAnswersAndRefusals) {
  struct Case {
    std::string label;
    model::Uuid as;
    std::string drive;
    int status;
    std::string msg;
  };
  // A malformed id is a 404 on this route, unlike the group-permissions route, which answers it
  // with 400.
  const std::vector<Case> refusals = {
      {"not a UUID", root_, "docs", 404, "drive not found"},
      {"no such drive", root_, "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff", 404, "drive not found"},
      {"another user's personal drive", daemon_, PersonalID(root_), 403, "drive forbidden"},
      {"a drive without a role", daemon_, PersonalID(boss_), 403, "drive forbidden"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.label);
    auto r = Do(c.as, "GET", "/api/v2/drives/" + c.drive);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Msg(r), c.msg);
  }

  const auto get = [this](const model::Uuid& as, const std::string& drive) {
    auto r = Do(as, "GET", "/api/v2/drives/" + drive);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  json docs = get(daemon_, kDocs);
  EXPECT_EQ(docs["role"], "editor");
  EXPECT_EQ(docs["members"].size(), 2u);
  EXPECT_FALSE(docs.contains("groups")) << "an empty list is left out";
  // The list differs here: it reports the same drive with a usage of 0.
  EXPECT_FALSE(docs.contains("usage")) << "a usage of 0 is left out";
  EXPECT_FALSE(docs.contains("memberCount"));
  EXPECT_FALSE(docs.contains("protections"));

  json secret = get(daemon_, kSecret);
  EXPECT_EQ(secret["role"], "") << "reached through a group";
  EXPECT_EQ(secret["groups"], (json::array({{{"id", kStaff}, {"role", "viewer"}}})));
  EXPECT_FALSE(secret.contains("members"));

  // The plain list hides this drive from daemon, who has a viewer role on it.
  EXPECT_EQ(get(daemon_, kIsolated)["nfsIsolated"], true) << "isolation does not hide the detail";
  EXPECT_EQ(get(root_, kStick)["role"], "admin");
  EXPECT_EQ(get(root_, kStick)["usage"], 1234);
  EXPECT_EQ(get(daemon_, PersonalID(daemon_))["role"], "owner");

  json zero = get(root_, PersonalID(zero_));
  EXPECT_EQ(zero["role"], "");
  EXPECT_EQ(zero["owner"]["id"], zero_.String()) << "a quota-0 personal drive is served by the detail";
  // The owner's record cannot be read: the empty record stands in.
  EXPECT_EQ(get(root_, PersonalID(boss_))["owner"]["id"], model::kNilUuid.String());

  EXPECT_EQ(vask::http::server::testing::Do(server_->Port(), "GET", std::string("/api/v2/drives/") + kDocs, {}, "")
                .status,
            401);
}

TEST_F(DriveListRouteTest, EjectAndFormatActOnUSBDrivesOnly) {
  // A partition that has no row yet; the sync below creates its drive.
  usb::ExtStorageChild part;
  part.path = "/dev/sdb1";
  part.uuid = "vol-2";
  part.part_uuid = "pu-vol-2";
  part.fs_type = "exfat";
  part.mount_point = "/usbvolume/vol-2";
  part.size = 8'000'000'000ULL;
  part.label = "Photos";
  usb::ExtStorage disk;
  disk.disk_info.path = "/dev/sdb";
  disk.children = {part};
  {
    std::lock_guard lock(mu_);
    attached_ = {disk};
  }
  // The lock has to be released before this call, because the sync asks the lister, which takes
  // mu_ itself.
  ASSERT_FALSE(usb_->SyncUSBDriveStatus().error.has_value());
  // The drive id is computed from the volume's UUID, so the test knows it without reading it back.
  const std::string photos = drives::USBVolumeUUIDToDriveID("vol-2").String();
  // Reads the stored status directly, past the API; "none" stands for a missing row.
  const auto status = [this, &photos] {
    auto row = db().QueryRow("SELECT status FROM shared_drives WHERE id = $1", {photos});
    return row ? row->Get<std::string>(0) : std::string("none");
  };
  ASSERT_EQ(status(), "active");

  struct Case {
    std::string label;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string msg;
  };
  const std::string base = "/api/v2/drives/";
  const std::vector<Case> refusals = {
      {"eject a shared drive", "DELETE", base + kDocs + "/eject", "", 400, "drive ejection unsupported"},
      {"format a shared drive", "POST", base + kDocs + "/format", R"({"fsType": "exfat"})", 400,
       "drive formatting unsupported"},
      {"format as ntfs", "POST", base + photos + "/format", R"({"fsType": "ntfs"})", 400, "invalid request body"},
      {"format without a type", "POST", base + photos + "/format", "{}", 400, "invalid request body"},
      {"id not a UUID", "DELETE", base + "stick/eject", "", 404, "drive not found"},
      {"no such drive", "DELETE", base + "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff/eject", "", 404, "drive not found"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.label);
    auto r = Do(root_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Msg(r), c.msg);
  }
  // The sync made directly above does not arrive here either: the hook belongs to the handler, and
  // no refused request got as far as calling it.
  EXPECT_TRUE(syncs_.empty());

  {
    std::lock_guard lock(mu_);
    failing_verb_ = "mkfs";
  }
  // The body is valid this time, so the 500 comes from the tool run that is set to fail.
  auto r = Do(root_, "POST", base + photos + "/format", R"({"fsType": "ext4"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Msg(r), "format usb drive failed");

  // A failed eject resynchronises the rows before answering: the drive,
  // still attached, is active again.
  {
    std::lock_guard lock(mu_);
    failing_verb_ = "eject";
  }
  r = Do(root_, "DELETE", base + photos + "/eject");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Msg(r), "eject usb drive failed");
  EXPECT_EQ(status(), "active");
  // A count of 1 also shows that the failed format before it reported no sync.
  EXPECT_EQ(syncs_.size(), 1u);

  {
    std::lock_guard lock(mu_);
    failing_verb_.clear();
  }
  r = Do(root_, "DELETE", base + photos + "/eject");
  EXPECT_EQ(r.status, 204) << r.body;
  // The successful eject emptied the attached list, so the sync no longer finds the volume. The
  // row is kept and marked, not deleted.
  EXPECT_EQ(status(), "ejected");
  ASSERT_EQ(syncs_.size(), 2u);
  // Searched for rather than compared as a whole, so the result may name other drives too.
  EXPECT_NE(std::find(syncs_[1].ejected.begin(), syncs_[1].ejected.end(), photos), syncs_[1].ejected.end());

  // The event may arrive after the response, so the test polls. The lock is taken anew on each
  // try; holding it throughout would keep the callback from ever adding the report.
  ASSERT_TRUE(platform::testing::Eventually([this] {
    std::lock_guard lock(mu_);
    return !reports_.empty();
  }));
  // Held to the end of the test, which is possible because no further request is made.
  std::lock_guard lock(mu_);
  // Exactly one report: the failed eject before it must not have produced any.
  ASSERT_EQ(reports_.size(), 1u);
  const auto& [legacy, message] = reports_[0];
  EXPECT_EQ(legacy.type, "usbDriveEjected");
  EXPECT_EQ(legacy.data.params.at("drive")->id, photos);
  EXPECT_EQ(legacy.data.params.at("drive")->text, "Photos");
  EXPECT_EQ(legacy.data.params.at("user")->id, root_.String());
  // The cast yields null for a message of another type, and the fatal check after it keeps that
  // from being dereferenced.
  const auto* ejected = dynamic_cast<const sysevent::UsbDriveEjectedV1*>(message.get());
  ASSERT_NE(ejected, nullptr);
  EXPECT_EQ(ejected->data().usb(), "Photos");
  EXPECT_EQ(ejected->panel_data().usb().id(), photos);
  EXPECT_EQ(ejected->panel_data().targetuser().id(), root_.String());
}

TEST_F(DriveListRouteTest, UsageComesFromTheDaemonsQuotaRecord) {
  const auto docs = registry_->GetDrive(kDocs).DrivePath(paths_);
  std::filesystem::create_directories(docs->GetDataPath("/").String());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the usage is read.
  std::ofstream(docs->GetDataPath("/big.bin").String()) << std::string(50000, 'x');
  // Without a quota record the drive's usage would be reported as 0, as the list test above
  // expects for docs.
  zdc_->DriveQuotaSet(docs->String(), "10000000000");
  // The expected value is read from the daemon rather than written as 50000, since its count may
  // exceed the bytes of the file. The check below makes sure that the file was counted at all.
  const std::int64_t used = zdc_->DriveQuotaGet(docs->String(), true)->usage;
  ASSERT_GE(used, 50000);

  EXPECT_EQ(List(root_).at(kDocs)["usage"], used);
  // The list and the detail must agree on the figure.
  auto r = Do(root_, "GET", std::string("/api/v2/drives/") + kDocs);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["usage"], used);
}

}  // namespace
}  // namespace sundrel::api::drivesapi
