// The group-permissions route over a real socket, with the drive registry
// over a real PostgreSQL and a group service that records what it is asked.
#include "internal/api/drivesapi/drivesapi.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/drives/drive.h"
#include "internal/group/grouptypes/service.h"

namespace sundrel::api::drivesapi {
namespace {

using nlohmann::json;
using group::grouptypes::UpdateGroupRole;

constexpr const char* kDocs = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
constexpr const char* kStick = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kOps = "b26f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

// Records the role updates; every other operation is unused here.
class RecordingGroups final : public group::grouptypes::Service {
 public:
  struct Call {
    std::string admin;
    model::Uuid drive;
    std::vector<UpdateGroupRole> updates;
    std::vector<model::Uuid> revoke;
  };
  std::vector<Call> calls;
  bool fail = false;

  void UpdateDriveGroupRoles(const vask::ctx::Context&, const model::NosUser& admin, const model::Uuid& drive_id,
                             const std::vector<UpdateGroupRole>& updates,
                             const std::vector<model::Uuid>& revoke) override {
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
  group::grouptypes::DriveGroupRolesMap GetDriveGroupRolesMap(const vask::ctx::Context&,
                                                              const std::vector<model::Uuid>&) override {
    return {};
  }
  vask::observer::subject::Observable& OnDriveGroupRolesChanged() override { return changes_; }
  std::vector<model::Group> GetAllGroups(const vask::ctx::Context&) override { return {}; }
  model::Group GetGroup(const vask::ctx::Context&, const model::Uuid&) override { return {}; }
  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context&, const std::string&) override { return {}; }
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

class GroupPermissionsRouteTest : public shared::testing::RoutesTest {
 protected:
  GroupPermissionsRouteTest() : RoutesTest("drivesapi") {}

  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    db().Exec("INSERT INTO shared_drives (id, name, type) VALUES ($1, 'docs', 'shared'), ($2, 'stick', 'usb')",
              {std::string(kDocs), std::string(kStick)});
    registry_ = std::make_shared<drives::Drives>(handle());
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log_.Logger();
    api_ = New({.log = log_.Logger(),
                .base = base,
                .drives = registry_,
                .get_user =
                    [](const std::string& id) {
                      if (id == kOps) throw std::runtime_error("directory down");
                      model::NosUser u;
                      u.username = "admin-" + id.substr(0, 4);
                      return u;
                    },
                .groups = groups_});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    engine_->Group("/api/v2/drives/:driveId")
        .POST("/group-permissions", {[api = api_](vask::http::router::GroupContext& c) { api->UpdateGroupPermissions(c); }});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          shared::testing::SignIn(r);
          engine_->ServeHTTP(w, r);
        });
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    RoutesTest::TearDown();
  }

  std::string Msg(const vask::http::server::testing::ClientResponse& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("err") ? j["err"].value("msg", "") : r.body;
  }
  std::string Path(const std::string& drive) { return "/api/v2/drives/" + drive + "/group-permissions"; }

  std::shared_ptr<RecordingGroups> groups_ = std::make_shared<RecordingGroups>();
  std::shared_ptr<drives::Drives> registry_;
  std::shared_ptr<DrivesAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
};

TEST_F(GroupPermissionsRouteTest, RefusalsChangeNothing) {
  const std::string personal = registry_->GetUserDriveID(root_.String());
  const std::string good = std::string(R"({"groupPermissions": [{"id": ")") + kStaff + R"(", "role": "editor"}]})";
  struct Case {
    std::string label;
    std::string drive;
    std::string body;
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"drive id not a UUID", "docs", good, 400, "invalid drive id not uuid"},
      {"unknown drive", "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff", good, 404, "drive not found"},
      {"personal drive", personal, good, 400, "drive is not a shared drive or usb drive"},
      {"body not an object", kDocs, "[]", 400, "invalid request body"},
      {"entry without role", kDocs, std::string(R"({"groupPermissions": [{"id": ")") + kStaff + R"("}]})", 400,
       "invalid request body"},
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
  }
  EXPECT_TRUE(groups_->calls.empty()) << "nothing was changed";
}

TEST_F(GroupPermissionsRouteTest, HandsTheRolesToTheGroupServiceAndAnswers204) {
  const std::string body = std::string(R"({"groupPermissions": [{"id": ")") + kStaff +
                           R"(", "role": "editor"}], "revokeGroupIds": [")" + kOps + R"("]})";
  for (const char* drive : {kDocs, kStick}) {
    auto r = Do(root_, "POST", Path(drive), body);
    EXPECT_EQ(r.status, 204) << r.body;
  }
  ASSERT_EQ(groups_->calls.size(), 2u);
  const auto& call = groups_->calls[0];
  EXPECT_EQ(call.drive, model::Uuid::MustParse(kDocs));
  EXPECT_EQ(call.admin, "admin-" + root_.String().substr(0, 4));
  ASSERT_EQ(call.updates.size(), 1u);
  EXPECT_EQ(call.updates[0].group_id, model::Uuid::MustParse(kStaff));
  EXPECT_EQ(call.updates[0].role, "editor");
  EXPECT_EQ(call.revoke, std::vector<model::Uuid>{model::Uuid::MustParse(kOps)});

  EXPECT_EQ(Do(model::Uuid::MustParse(kOps), "POST", Path(kDocs), body).status, 500)
      << "the caller's directory record is unreadable";
  EXPECT_EQ(groups_->calls.size(), 2u);

  groups_->fail = true;
  auto r = Do(root_, "POST", Path(kDocs), body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("does not exist"), std::string::npos) << "the cause stays in the log";
}

}  // namespace
}  // namespace sundrel::api::drivesapi
