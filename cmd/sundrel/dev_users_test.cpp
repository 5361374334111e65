// Users made in the stand-in directory as the console makes them, with each
// role, come out of the program's own user handling: the directory's change
// event makes the users row, the drive-manage scope makes a manager, and the
// owner gets the personal drive on the first pool. No row is written here.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "internal/nlpgo/client.h"
#include "internal/access/lookups.h"
#include "internal/model/store.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;

class DevUsersTest : public WiringDrivesTest {
 protected:
  // The program and its servers with nobody in the directory yet, listening
  // to the console core's events.
  void StartProgram() {
    InitApplication(*app_, *s_);
    StartServers();
    const std::string addr = app_->InternalAddr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_TRUE(Eventually([&] { return control().PushNcoreEvent("devUsersProbe", json::object()) > 0; }, 15s))
        << "the program never connected to the console core";
    ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  }

  // The users row the program made for the id, once it is there.
  std::optional<sundrel::model::User> Row(const std::string& id) {
    sundrel::model::User u;
    try {
      sundrel::model::FirstUser(*app_->RawDB(), u, {"id = $1", {id}});
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return u;
  }

  sundrel::model::User WaitRow(const std::string& id) {
    std::optional<sundrel::model::User> row;
    EXPECT_TRUE(Eventually([&] { return (row = Row(id)).has_value(); }, 10s)) << "no users row for " << id << "\n"
                                                                               << Logs();
    return row.value_or(sundrel::model::User{});
  }
};

TEST_F(DevUsersTest, EachRoleComesOutOfTheProgramsOwnUserHandling) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartProgram();
  if (HasFatalFailure()) return;

  // The directory's user cache is filled before the owner exists, as a
  // console's start fills it: the first pool must still find the owner.
  ASSERT_TRUE(s_->directory->GetAllUsersWithCache()->empty());
  const std::string owner_id = control().AddDirectoryUser("olga", "owner", "Olga-pass-2024");
  const std::string admin_id = control().AddDirectoryUser("mona", "administrator");
  const std::string user_id = control().AddDirectoryUser("ed", "user", "Ed-secret-2024");
  sundrel::model::User owner = WaitRow(owner_id), admin = WaitRow(admin_id), user = WaitRow(user_id);
  if (HasFailure()) return;

  // A password the checkers pass keeps the name (SMB access); without one
  // the program gives a system name.
  EXPECT_EQ(owner.username, "olga");
  EXPECT_EQ(user.username, "ed");
  EXPECT_TRUE(sundrel::model::IsSysGenUsername(admin.username)) << admin.username;
  for (const auto* u : {&owner, &admin, &user}) EXPECT_EQ(u->status, "active") << u->username;

  auto managers = sundrel::access::GetAdminIDs(*app_->RawDB());
  auto is_manager = [&](const sundrel::model::User& u) {
    return std::find(managers.begin(), managers.end(), u.basic.id) != managers.end();
  };
  EXPECT_TRUE(is_manager(owner)) << "the owner is an administrator";
  EXPECT_TRUE(is_manager(admin));
  EXPECT_FALSE(is_manager(user));

  // Any user reaches the user routes.
  for (const auto* u : {&owner, &admin, &user}) {
    auto r = Send("GET", "/api/v1/shared", *u);
    EXPECT_EQ(r.status, 200) << u->username << ": " << r.body;
  }

  // The first pool goes to the console owner the program finds in the
  // directory.
  pool_ = CreatePool();
  ASSERT_FALSE(pool_.empty());
  auto pool_of = [&](const sundrel::model::User& u) {
    auto row = app_->RawDB()->QueryRow("SELECT COALESCE(storage_pool_id, '') AS pool FROM policies WHERE id = $1",
                                       {u.applied_policy_id.String()});
    return row ? row->Get<std::string>("pool") : std::string();
  };
  EXPECT_TRUE(Eventually([&] { return pool_of(owner) == pool_; }, 20s)) << Logs();
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(Personal("olga", "/")); }, 10s)) << Logs();
  EXPECT_EQ(pool_of(user), "") << "an ordinary user gets no personal drive of its own";

  // Only managers pass the manager-only shared drive creation.
  struct Case {
    const sundrel::model::User* as;
    std::string drive;
    int status;
  };
  for (const Case& c : {Case{&admin, "team", 201}, Case{&owner, "board", 201}, Case{&user, "mine", 403}}) {
    json body = {{"name", c.drive}, {"quota", -1}, {"members", json::array()}, {"storagePoolId", pool_}};
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Send("POST", "/api/v1/shared", *c.as, h, body.dump());
    EXPECT_EQ(r.status, c.status) << c.as->username << ": " << r.body;
  }
}

// Removing a user from the directory removes the program's user with it;
// the manager's membership goes too.
TEST_F(DevUsersTest, ARemovedDirectoryUserLeavesTheProgram) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartProgram();
  if (HasFatalFailure()) return;
  control().AddDirectoryUser("olga", "owner");
  const std::string admin_id = control().AddDirectoryUser("mona", "administrator");
  WaitRow(admin_id);
  if (HasFailure()) return;
  control().RemoveDirectoryUser(admin_id);
  EXPECT_TRUE(Eventually([&] { return !Row(admin_id).has_value(); }, 10s)) << Logs();
  auto managers = sundrel::access::GetAdminIDs(*app_->RawDB());
  EXPECT_EQ(std::count(managers.begin(), managers.end(), *sundrel::model::Uuid::Parse(admin_id)), 0);
}

}  // namespace
}  // namespace sundrel::cmd::testing
