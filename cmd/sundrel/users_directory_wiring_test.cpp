// Users made, switched and deleted over HTTP through the start-up wiring,
// the real user service, platformd's directory and its configuration
// daemon: the directory hears who created a user, a status change switches
// the SMB account and the personal drive, a deletion removes the user from
// the directory and the daemon, and every user view shows the full name
// the directory keeps.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/model/store.h"
#include "internal/userservice/pools.h"
#include "internal/userservice/service.h"
#include "internal/userservice/transfer.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;

class UsersDirectoryWiringTest : public testing::WiringDrivesTest {
 protected:
  static vask::http::server::Headers JSONHeaders() {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return h;
  }

  // The directory's record of its requests of one operation.
  json DirectoryRequests(const std::string& operation) const {
    return control().Call("GET", "/directory/requests?operation=" + operation)["requests"];
  }
  json Samba() const { return control().ZdcdState().value("samba", json::object()); }
  // A flag of the daemon's SMB state ("users_on", "drives_on") for a user,
  // null when never set.
  json SambaFlag(const std::string& section, const std::string& user) const {
    const json s = Samba().value(section, json::object());
    return s.contains(user) ? s[user] : json();
  }
  bool HasAccount(const std::string& user) const {
    return control().ZdcdState().value("accounts", json::object()).contains(user);
  }

  // carol made over HTTP by the manager mona; the answer's user.
  json CreateCarol() {
    AddManager();
    return PostCarol();
  }
  void AddManager() {
    manager_ = AddAccount("mona", false, true);
    // An administrator's role ranks above a user's, which renaming asks for.
    json roles = {{"roles", json::array({{{"system_key", "admin"}, {"level", 2}}})}};
    control().Call("PUT", "/directory/users/" + manager_.basic.id.String(), &roles);
  }
  json PostCarol() {
    control().Call("DELETE", "/directory/requests");
    const json body = {{"username", "carol"},
                       {"password", "Carol-pass-2024"},
                       {"firstName", "Carol"},
                       {"lastName", "Reed"},
                       {"email", "carol@example.test"}};
    auto r = Send("POST", "/api/v1/users", manager_, JSONHeaders(), body.dump());
    EXPECT_EQ(r.status, 201) << r.body << "\n" << Logs();
    if (r.status != 201) return json();
    return json::parse(r.body)["data"];
  }

  // The stored record of a user, read as the user service reads it.
  sundrel::model::User Stored(const std::string& id) {
    sundrel::model::User u;
    sundrel::model::FirstUser(*app_->RawDB(), u, {"id = $1", {id}});
    return u;
  }

  // Gives the user an unlimited personal drive on the pool through the user
  // service, as the storage profile routes do.
  void GivePersonalDrive(const std::string& id) {
    auto u = Stored(id);
    ASSERT_TRUE(u.applied_policy);
    sundrel::model::Policy profile = *u.applied_policy;
    profile.storage_pool_id = pool_;
    profile.quota = -1;
    profile.enable = true;
    s_->users->Service().CreatePersonalDrive(profile, std::nullopt);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::is_directory(Personal(u.username, "/")); }, 10s)) << Logs();
  }

  // Start, and carol made over HTTP with a personal drive; carol's id, ""
  // when that failed.
  std::string StartWithCarolsDrive() {
    Start();
    if (HasFatalFailure()) return "";
    const json carol = CreateCarol();
    if (!carol.is_object()) return "";
    const std::string id = carol.value("id", "");
    GivePersonalDrive(id);
    return HasFatalFailure() ? "" : id;
  }
};

// The manager's id reaches the directory with the creation, the password
// is kept out of the directory's record, and the user is made once: in the
// database, in the directory and as an SMB account of the daemon.
TEST_F(UsersDirectoryWiringTest, CreationNamesTheActingManagerToTheDirectory) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const json carol = CreateCarol();
  ASSERT_TRUE(carol.is_object());
  const std::string id = carol.value("id", "");
  ASSERT_FALSE(id.empty()) << carol;

  const json created = DirectoryRequests("CreateUser");
  ASSERT_EQ(created.size(), 1u) << created;
  EXPECT_EQ(created[0]["headers"].value("X-UserId", ""), manager_.basic.id.String()) << created[0];
  EXPECT_EQ(created[0]["body"].value("username", ""), "carol");
  EXPECT_EQ(created[0].dump().find("Carol-pass-2024"), std::string::npos) << "the password is kept: " << created[0];

  EXPECT_EQ(control().DirectoryUserID("carol"), id);
  EXPECT_TRUE(HasAccount("carol")) << control().ZdcdState().dump();
  // The directory's "add" event comes back to the program: the user stays one.
  std::this_thread::sleep_for(1500ms);
  auto rows = app_->RawDB()->Query("SELECT id FROM users WHERE username = 'carol'");
  EXPECT_EQ(rows.Size(), 1u) << Logs();
  EXPECT_EQ(Send("GET", "/api/v1/users/" + id, manager_).status, 200) << Logs();
}

// The directory tells of the new user before its row is written (here the
// row waits for a lock on the users table): the change event waits for the
// creation and does not make the user a second time.
TEST_F(UsersDirectoryWiringTest, TheDirectoryEventOfACreationInProgressMakesNoSecondUser) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  AddManager();
  std::promise<void> locked;
  std::jthread holder([&] {
    app_->RawDB()->Transaction([&](vask::database::Executor& tx) {
      tx.Exec("LOCK TABLE users IN EXCLUSIVE MODE");
      locked.set_value();
      // Long enough for the directory's "add" event to arrive and be read.
      std::this_thread::sleep_for(1500ms);
    });
  });
  locked.get_future().wait();
  const json carol = PostCarol();
  holder.join();
  ASSERT_TRUE(carol.is_object());
  const std::string id = carol.value("id", "");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Logs().find("create user (" + id + ")"), std::string::npos) << Logs();
  EXPECT_EQ(app_->RawDB()->Query("SELECT id FROM users WHERE id = $1", {id}).Size(), 1u);
  EXPECT_EQ(control().DirectoryUserID("carol"), id);
  EXPECT_TRUE(HasAccount("carol"));
}

// Every user view shows the full name the directory keeps: the creation's
// answer, the user read by id, the list, and the caller's own user.
TEST_F(UsersDirectoryWiringTest, UserViewsShowTheDirectoryFullName) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const json carol = CreateCarol();
  ASSERT_TRUE(carol.is_object());
  EXPECT_EQ(carol.value("fullName", ""), "Carol Reed") << carol;
  EXPECT_EQ(carol.value("username", ""), "carol") << carol;
  const std::string id = carol.value("id", "");

  auto one = Send("GET", "/api/v1/users/" + id, manager_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["data"].value("fullName", ""), "Carol Reed") << one.body;

  auto list = Send("GET", "/api/v1/users", manager_);
  ASSERT_EQ(list.status, 200) << list.body;
  const json listed = json::parse(list.body)["data"];
  const auto in_list = std::find_if(listed.begin(), listed.end(), [&](const json& u) { return u.value("id", "") == id; });
  ASSERT_NE(in_list, listed.end()) << list.body;
  EXPECT_EQ(in_list->value("fullName", ""), "Carol Reed") << list.body;

  // A change of the names through the route carries the full name along.
  auto renamed = Send("PATCH", "/api/v1/users/" + id, manager_, JSONHeaders(), json{{"firstName", "Caroline"}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body << "\n" << Logs();
  auto again = Send("GET", "/api/v1/users/" + id, manager_);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["data"].value("fullName", ""), "Caroline Reed") << again.body;

  sundrel::model::User carol_user;
  carol_user.basic.id = sundrel::model::Uuid::Parse(id).value();
  auto me = Send("GET", "/api/v1/users/me", carol_user);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json::parse(me.body)["data"].value("fullName", ""), "Caroline Reed") << me.body;
}

// Deactivating switches off the SMB account and the personal drive in the
// daemon and marks the directory user; activating switches both on again.
TEST_F(UsersDirectoryWiringTest, StatusChangesSwitchTheSmbAccountAndThePersonalDrive) {
  if (!Ready()) return;
  const std::string id = StartWithCarolsDrive();
  if (id.empty()) return;
  ASSERT_EQ(SambaFlag("drives_on", "carol"), json(true)) << Samba().dump();

  const std::string status = "/api/v1/users/" + id + "/status";
  struct Step {
    std::string status;
    bool on;
  };
  for (const Step& step : {Step{"deactivated", false}, Step{"active", true}}) {
    SCOPED_TRACE(step.status);
    auto r = Send("PUT", status, manager_, JSONHeaders(), json{{"status", step.status}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
    EXPECT_EQ(SambaFlag("users_on", "carol"), json(step.on)) << Samba().dump();
    EXPECT_TRUE(Eventually([&] { return SambaFlag("drives_on", "carol") == json(step.on); }, 10s)) << Samba().dump();
    EXPECT_EQ(control().ModelGet("/directory/users/" + id).value("status", ""), step.status);
    auto row = app_->RawDB()->QueryRow(
        "SELECT u.status, p.enable FROM users u JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1", {id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<std::string>("status"), step.status);
    EXPECT_EQ(row->Get<bool>("enable"), step.on);
    auto read = Send("GET", "/api/v1/users/" + id, manager_);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(json::parse(read.body)["data"].value("status", ""), step.status) << read.body;
  }
  EXPECT_EQ(DirectoryRequests("UpdateUserStatus").size(), 2u);
}

// A deletion of a deactivated user removes it from the directory, the
// daemon's accounts and SMB users, and the database; its personal drive
// leaves the drive's place.
TEST_F(UsersDirectoryWiringTest, DeletionRemovesTheUserFromTheDirectoryAndTheDaemon) {
  if (!Ready()) return;
  const std::string id = StartWithCarolsDrive();
  if (id.empty()) return;
  ASSERT_TRUE(HasAccount("carol"));
  const std::filesystem::path drive = Personal("carol", "/");

  // Only a deactivated user may be deleted.
  EXPECT_EQ(Send("DELETE", "/api/v1/users/" + id, manager_).status, 403);
  auto off = Send("PUT", "/api/v1/users/" + id + "/status", manager_, JSONHeaders(),
                  json{{"status", "deactivated"}}.dump());
  ASSERT_EQ(off.status, 200) << off.body << "\n" << Logs();
  auto r = Send("DELETE", "/api/v1/users/" + id, manager_);
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
  EXPECT_EQ(DirectoryRequests("DeleteUser").size(), 1u);
  EXPECT_THROW(control().DirectoryUserID("carol"), vask::errors::Error);
  EXPECT_FALSE(HasAccount("carol")) << control().ZdcdState().dump();
  EXPECT_NE(SambaFlag("users_on", "carol"), json(true)) << Samba().dump();
  auto rows = app_->RawDB()->Query("SELECT id FROM users WHERE id = $1", {id});
  EXPECT_TRUE(rows.Empty());
  EXPECT_FALSE(std::filesystem::exists(drive));
  EXPECT_NE(Send("GET", "/api/v1/users/" + id, manager_).status, 200);
}

// The users' sync job stays in the cron, which outlives the family: run after
// the family and its service went, it finds no service to sync.
class UsersSyncJobWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    json c = WiringPlatformdTest::ExtraConfig();
    c["userservice"]["syncUsersSchedule"] = "* * * * * *";
    return c;
  }
};

TEST_F(UsersSyncJobWiringTest, TheSyncJobRunAfterTheFamilyWentReachesNoService) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->storage && s_->storage->Pools());
  CronJobs cron(app_->Logger("cron"));
  Steps after_setup;
  auto family = std::make_unique<UsersFamily>(
      *app_,
      UsersFamily::Peers{.directory = s_->directory,
                         .zdc = *s_->zdc,
                         .pools = *s_->storage->Pools(),
                         .storage_pools = sundrel::userservice::MultiPoolStoragePools(s_->storage->Pools()),
                         .file_system_type = s_->console.file_system_type,
                         .service_paths = &s_->console.service_paths,
                         .cron = cron,
                         .after_setup = after_setup},
      sundrel::userservice::Collaborators{}, sundrel::userservice::TransferDeps{});
  const std::weak_ptr<sundrel::userservice::UserService> service = family->SharedService();
  family.reset();
  ASSERT_TRUE(service.expired()) << "something else holds the family's service";

  cron.Start();
  ASSERT_FALSE(cron.Entries().empty());
  ASSERT_TRUE(Eventually([&] { return cron.Entries().front().runs >= 2; }, 10s)) << Logs();
  cron.Stop();
}

}  // namespace
}  // namespace sundrel::cmd
