// Changes made in platformd's directory reach the wired program as the
// console core's "userChanged" event over the stand-in's websocket, and the
// program's own user handling acts on them: the drive-manage scope given or
// taken gives or takes the manager's rights, and a change that leaves the
// scope alone leaves them alone.
#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/access/lookups.h"
#include "internal/userservice/nos_user.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd::testing {
namespace {

using nlohmann::json;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;

class DirectoryChangesTest : public WiringDrivesTest {
 protected:
  void SetUp() override {
    WiringDrivesTest::SetUp();
    if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  }
  // Start, with the program listening on the console core's websocket.
  void StartListening() {
    Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Eventually([&] { return control().PushNcoreEvent("directoryChangesProbe", json::object()) > 0; }, 15s))
        << "the program never connected to the console core";
  }

  // Changes the directory user; the directory tells the console core, whose
  // websocket tells the program.
  void ChangeInDirectory(const sundrel::model::User& u, const json& change) {
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &change);
  }
  bool IsManager(const sundrel::model::User& u) {
    auto ids = sundrel::access::GetAdminIDs(*app_->RawDB());
    return std::find(ids.begin(), ids.end(), u.basic.id) != ids.end();
  }
  std::string ProfileName(const sundrel::model::User& u) {
    auto row = app_->RawDB()->QueryRow("SELECT name FROM policies WHERE id = $1", {u.applied_policy_id.String()});
    return row ? row->Get<std::string>("name") : std::string();
  }
  int CreateDrive(const sundrel::model::User& as, const std::string& name) {
    json body = {{"name", name}, {"quota", -1}, {"members", json::array()}, {"storagePoolId", pool_}};
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send("POST", "/api/v1/shared", as, h, body.dump()).status;
  }
};

TEST_F(DirectoryChangesTest, TheDriveManageScopeGivenAndTakenInTheDirectoryGivesAndTakesTheRights) {
  StartListening();
  if (HasFatalFailure()) return;
  const sundrel::model::User ed = AddAccount("ed", false, false);
  ASSERT_FALSE(IsManager(ed));
  EXPECT_EQ(CreateDrive(ed, "refused"), 403);

  ChangeInDirectory(ed, {{"scopes", json::array({std::string(sundrel::userservice::kDriveManageScope)})}});
  ASSERT_TRUE(Eventually([&] { return IsManager(ed); }, 10s)) << "no manager rights from the directory\n" << Logs();
  EXPECT_EQ(CreateDrive(ed, "eds"), 201);

  ChangeInDirectory(ed, {{"scopes", json::array()}});
  ASSERT_TRUE(Eventually([&] { return !IsManager(ed); }, 10s)) << "manager rights kept\n" << Logs();
  EXPECT_EQ(CreateDrive(ed, "refused"), 403);
}

// A manager of the fixtures is one the directory knows as one: a later
// change of the user in the directory (here the first name, which the
// program takes into the storage profile's name) keeps the rights.
TEST_F(DirectoryChangesTest, AManagerKeepsTheRightsThroughALaterDirectoryChange) {
  StartListening();
  if (HasFatalFailure()) return;
  const sundrel::model::User mona = AddAccount("mona", false, true);
  ASSERT_TRUE(IsManager(mona));

  ChangeInDirectory(mona, {{"first_name", "Monika"}});
  ASSERT_TRUE(Eventually([&] { return ProfileName(mona) == "Monika"; }, 10s))
      << "the change never reached the program\n" << Logs();
  EXPECT_TRUE(IsManager(mona));
  EXPECT_EQ(CreateDrive(mona, "board"), 201);
}

}  // namespace
}  // namespace sundrel::cmd::testing
