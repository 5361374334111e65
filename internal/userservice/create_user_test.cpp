// Creating users against PostgreSQL, the daemon stand-in (accounts in the
// sandbox's account files) and the directory stand-in.
#include <pwd.h>

#include <algorithm>

#include "internal/model/shared_drive.h"
#include "internal/strchecker/strchecker.h"
#include "internal/userservice/nos_user.h"
#include "internal/userservice/test_fixture.h"
#include "internal/storage/model.h"
#include "platform/zdcd/accounts.h"

namespace sundrel::userservice::testing {
namespace {

constexpr const char* kPassword = "Valid-Passw0rd-never-logged";

class Alarms final : public AlarmDefaultSettings {
 public:
  void PatchUserDefaultSetting(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    ids_.push_back(user_id);
  }
  std::vector<std::string> Ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

class Drives final : public SharedDriveSamba {
 public:
  std::vector<model::SharedDrive> ListSharedDrives(const std::optional<Uuid>& user, std::string_view status) override {
    std::lock_guard lock(mu_);
    lists_.push_back((user ? user->String() : "all") + " " + std::string(status));
    return {};
  }
  void UpdateSambaConfig(const model::SharedDrive&) override {}
  std::vector<std::string> Lists() const {
    std::lock_guard lock(mu_);
    return lists_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lists_;
};

bool AccountExists(const std::string& name) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr;
}

// A lower-case name no other test uses (accounts outlive a test).
std::string FreshName(const char* prefix) { return prefix + Uuid::NewRandom().String().substr(0, 8); }

// The daemon stand-in changes the sandbox's own account files, so that an
// account it makes is visible to look-ups.
class CreateUserTest : public UserServiceTest {
 protected:
  void SetUp() override {
    UserServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure() || !db_) return;
    ASSERT_TRUE(platform::zdcd::AccountFilesAreCopies("/etc", layout().fs_dir + "/etc"))
        << "/etc holds the machine's account files";
    platform::zdcd::Options opts = daemon_->options();
    opts.account_dir = "/etc";
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
  }

  UserService& Service(std::string file_system_type = "") {
    return UserServiceTest::Service({.events = RecordedEvents::Center(events_),
                                     .shared_drives = drives_,
                                     .checkers = strchecker::NewCheckerFactory(nullptr),
                                     .alarm_defaults = alarms_,
                                     .file_system_type = std::move(file_system_type)});
  }

  // A record as the users API fills it: names, password, a profile.
  model::User Record(std::string username, std::int64_t quota = 0, bool manager = false) {
    model::User u;
    u.basic.id = Uuid::NewRandom();
    u.username = std::move(username);
    u.first_name = "Ann";
    u.last_name = "Lee";
    u.password = kPassword;
    u.status = "active";
    auto profile = model::GenUserPolicy("Ann Lee", quota);
    profile.storage_pool_id = kPool;
    profile.type = "personal";
    u.applied_policy = std::make_shared<model::Policy>(profile);
    if (manager) u.group_ids = {model::ManagerGroupID};
    return u;
  }

  std::int64_t Count(const std::string& sql, const std::string& id) const {
    return db_->MustQueryRow("SELECT count(*) AS n FROM " + sql, {id}).Get<std::int64_t>("n");
  }
  std::string StoredName(const Uuid& id) const {
    return db_->MustQueryRow("SELECT username FROM users WHERE id = $1", {id.String()}).Get<std::string>("username");
  }
  std::vector<std::string> SambaAdmins() const {
    std::vector<std::string> out;
    for (const auto& r : Calls(pb::OP_SAMBA_ADMIN_ADD)) out.push_back(r.samba_admin_add().username());
    return out;
  }
  // Index of the first log line containing text (-1 when none).
  int LineOf(std::string_view text) const {
    auto lines = log_.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  std::shared_ptr<Drives> drives_ = std::make_shared<Drives>();
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<Alarms> alarms_ = std::make_shared<Alarms>();
};

TEST_F(CreateUserTest, EmptyNameGetsSystemAccountAndNeverSmbAdministrator) {
  auto& s = Service();
  auto u = Record("", 0, true);
  s.CreateUser(u, {WithCreateManagerPerm(true)});
  s.WaitBackground();

  EXPECT_EQ(u.username, model::GenSystemUsername(u.basic.id));
  EXPECT_EQ(u.username.size(), 32u);
  EXPECT_TRUE(u.username.starts_with("qxsys-"));
  EXPECT_EQ(StoredName(u.basic.id), u.username);
  EXPECT_TRUE(AccountExists(u.username)) << "the account is not visible to getpwnam";
  auto adds = Calls(pb::OP_USER_ADD);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_FALSE(adds[0].user_add().with_samba_access()) << "a system account, not a local user";
  EXPECT_EQ(adds[0].user_add().root_path(), paths_.GetServicePathByStoragePoolID(kPool)->String());
  EXPECT_TRUE(SambaAdmins().empty());
  auto lists = drives_->Lists();
  EXPECT_NE(std::find(lists.begin(), lists.end(), u.basic.id.String() + " active"), lists.end())
      << "the user's shared drives get their SMB configuration instead";
}

TEST_F(CreateUserTest, ManagerOptionMakesSmbAdministratorAndPatchesAlarms) {
  struct Case {
    bool manager;
    bool usb;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.manager);
    daemon_->ClearRequests();
    auto& s = Service();
    auto u = Record(FreshName("ann"), 0, c.manager);
    s.CreateUser(u, {WithCreateManagerPerm(c.manager), WithAddUsbDriveAssignment(c.usb)});
    s.WaitBackground();

    EXPECT_TRUE(AccountExists(u.username));
    auto adds = Calls(pb::OP_USER_ADD);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_TRUE(adds[0].user_add().with_samba_access());
    EXPECT_FALSE(adds[0].user_add().with_personal_drive_access());
    auto alarms = alarms_->Ids();
    bool patched = std::find(alarms.begin(), alarms.end(), u.basic.id.String()) != alarms.end();
    auto lists = drives_->Lists();
    bool refreshed = std::find(lists.begin(), lists.end(), u.basic.id.String() + " active") != lists.end();
    if (c.manager) {
      EXPECT_EQ(SambaAdmins(), std::vector<std::string>{u.username});
      EXPECT_TRUE(patched);
      EXPECT_FALSE(refreshed);
      EXPECT_TRUE(db_->QueryRow("SELECT 1 FROM groups_users WHERE group_id = $1 AND user_id = $2",
                                {model::ManagerGroupID.String(), u.basic.id.String()}));
    } else {
      EXPECT_TRUE(SambaAdmins().empty());
      EXPECT_FALSE(patched);
      EXPECT_TRUE(refreshed);
    }
    json assigned = Assignments()[u.basic.id.String()];
    json want = c.usb ? json{"drive:local-access", "drive:usb-drives"} : json{"drive:local-access"};
    EXPECT_EQ(assigned, want);
  }
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(CreateUserTest, FailedPersonalDriveUndoesEveryStepInReverse) {
  auto& s = Service();
  auto u = Record(FreshName("bo"), 5, true);
  const std::string name = u.username;
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});

  auto err = ErrorOf([&] { s.CreateUser(u, {WithCreateNosUser(true), WithCreateManagerPerm(true)}); });
  EXPECT_NE(std::string(err.what()).find("zdc quota set err"), std::string::npos) << err.what();
  s.WaitBackground();

  // The daemon saw the removals in reverse order of the steps.
  std::vector<pb::Op> ops;
  for (const auto& r : daemon_->Requests()) {
    if (r.op() == pb::OP_SAMBA_ADMIN_DEL || r.op() == pb::OP_SAMBA_USER_OFF || r.op() == pb::OP_USER_DEL) {
      ops.push_back(r.op());
    }
  }
  EXPECT_EQ(ops, (std::vector<pb::Op>{pb::OP_SAMBA_ADMIN_DEL, pb::OP_SAMBA_USER_OFF, pb::OP_USER_DEL}));
  // Then the row, then the directory user.
  int zdc = LineOf("rolled back zdc user creation successfully");
  int row = LineOf("rolled back database user successfully");
  int nos = LineOf("rolled back nos user successfully");
  EXPECT_GE(zdc, 0);
  EXPECT_GT(row, zdc);
  EXPECT_GT(nos, row);
  auto status = DirectoryRequests("UpdateUserStatus");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0]["path"].get<std::string>().find("/deactivate"), std::string::npos);
  EXPECT_EQ(DirectoryRequests("DeleteUser").size(), 1u);

  // Nothing of the user is left.
  ASSERT_EQ(DirectoryRequests("CreateUser").size(), 1u);
  EXPECT_ANY_THROW(control().ModelGet("/directory/users/" + u.basic.id.String()));
  EXPECT_FALSE(AccountExists(name));
  EXPECT_EQ(Count("users WHERE id = $1", u.basic.id.String()), 0);
  EXPECT_EQ(Count("groups_users WHERE user_id = $1", u.basic.id.String()), 0);
  EXPECT_EQ(Count("policies WHERE id = $1", u.applied_policy_id.String()), 0);
  EXPECT_FALSE(fs::exists(DrivePath(name)));
}

TEST_F(CreateUserTest, DirectoryUserNamesTheActingManager) {
  auto& s = Service();
  const std::string manager = Uuid::NewRandom().String();
  auto by_manager = Record(FreshName("cy"));
  s.CreateUser(by_manager, {WithCreateNosUser(true), WithActingUser(manager)});
  auto unnamed = Record(FreshName("di"));
  s.CreateUser(unnamed, {WithCreateNosUser(true)});
  s.WaitBackground();

  const json calls = DirectoryRequests("CreateUser");
  ASSERT_EQ(calls.size(), 2u) << calls;
  EXPECT_EQ(calls[0]["headers"].value("X-UserId", ""), manager) << calls[0];
  EXPECT_FALSE(calls[1]["headers"].contains("X-UserId")) << "a creation that names no manager sends none: " << calls[1];
}

// The created record shows the full name the directory keeps for it.
TEST_F(CreateUserTest, CreatedRecordCarriesTheDirectoryNames) {
  auto& s = Service();
  auto u = Record(FreshName("fn"));
  s.CreateUser(u, {WithCreateNosUser(true)});
  s.WaitBackground();
  EXPECT_EQ(u.full_name, "Ann Lee");
  EXPECT_EQ(control().ModelGet("/directory/users/" + u.basic.id.String()).value("full_name", ""), "Ann Lee");
  // The view of the created record names the user as the directory does.
  EXPECT_EQ(u.nos_username, u.username);
}

TEST_F(CreateUserTest, PersonalDrivePropertiesFollowTheFileSystemType) {
  for (const auto& type : {storage::kFileSystemTypeZFS, storage::kFileSystemTypeBtrfs}) {
    SCOPED_TRACE(type);
    daemon_->ClearRequests();
    service_.reset();
    auto& s = Service(std::string(type));
    auto u = Record(FreshName("cy"), 5);
    s.CreateUser(u);
    s.WaitBackground();
    auto creates = Calls(pb::OP_DRIVE_CREATE);
    ASSERT_EQ(creates.size(), 1u);
    const auto& req = creates[0].drive_create();
    EXPECT_EQ(req.path(), DrivePath(u.username));
    if (type == storage::kFileSystemTypeZFS) {
      ASSERT_TRUE(req.has_prop());
      pb::Prop want;
      want.set_compression(pb::PROP_COMPRESSION_LZ4);
      EXPECT_EQ(req.prop().SerializeAsString(), want.SerializeAsString()) << req.prop().DebugString();
    } else {
      EXPECT_FALSE(req.has_prop());
    }
    EXPECT_TRUE(fs::is_directory(DrivePath(u.username)));
  }
}

TEST_F(CreateUserTest, SharedDriveRolesAreStoredOrRefusedBeforeAnything) {
  model::SharedDrive team;
  team.name = "team";
  team.settings.storage_pool_id = kPool;
  model::CreateSharedDrive(*db_, team);
  struct Case {
    const char* role;
    std::optional<Uuid> stored;  // none: refused
  };
  const std::vector<Case> cases = {
      {"editor", model::RoleEditorID},
      {"viewer", model::RoleViewerID},
      {"superuser", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    daemon_->ClearRequests();
    control().Call("DELETE", "/directory/requests");
    auto& s = Service();
    auto u = Record(FreshName("di"));
    u.shared_drives = {model::UserSharedDrive{team.basic.id, "team", c.role, {}}.ToBrief()};
    if (c.stored) {
      s.CreateUser(u, {WithCreateNosUser(true)});
      auto row = db_->MustQueryRow("SELECT role_id::text AS r FROM shared_drives_users_roles WHERE user_id = $1",
                                   {u.basic.id.String()});
      EXPECT_EQ(row.Get<std::string>("r"), c.stored->String());
    } else {
      auto err = ErrorOf([&] { s.CreateUser(u, {WithCreateNosUser(true)}); });
      EXPECT_EQ(err.kind(), vask::errors::Kind::kInvalid);
      EXPECT_NE(std::string(err.what()).find("unknown role (" + std::string(c.role) + ")"), std::string::npos)
          << err.what();
      EXPECT_TRUE(DirectoryRequests("CreateUser").empty());
      EXPECT_TRUE(daemon_->Requests().empty());
      EXPECT_EQ(Count("users WHERE id = $1", u.basic.id.String()), 0);
    }
    s.WaitBackground();
  }
}

struct FromDirectoryCase {
  const char* what;
  bool manager;
  bool credential;
  bool performer;
  const char* legacy;
  const char* message;
  const char* admin;  // the message's "admin"
};

TEST_F(CreateUserTest, DirectoryUserBecomesDriveUserWithItsEvents) {
  const std::vector<FromDirectoryCase> cases = {
      {"manager with a local credential", true, true, false, "adminAdded", "AdminAddedV1", "Ann Lee"},
      {"user added by an admin", false, true, true, "userAdded", "UserAddedV1", "Bo Park"},
      {"user without credential, no performer", false, false, false, "userAdded", "UserAddedV1", "Host Admin"},
  };
  model::User performer;
  performer.basic.id = Uuid::NewRandom();
  performer.first_name = "Bo";
  performer.last_name = "Park";
  auto& s = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_->ClearRequests();
    model::NosUser nos;
    nos.id = Uuid::NewRandom();
    nos.username = FreshName("ev");
    nos.first_name = "Ann";
    nos.last_name = "Lee";
    nos.status = "active";
    if (c.manager) nos.scopes = {std::string(kDriveManageScope)};
    json entry = {{"unique_id", nos.id.String()}, {"username", nos.username}, {"first_name", "Ann"},
                  {"last_name", "Lee"}, {"status", "active"}};
    control().ModelPut("/directory/users/" + nos.id.String(), entry);
    if (c.credential) {
      json cred = {{"password", kPassword}};
      control().Call("PUT", "/directory/users/" + nos.id.String() + "/credential", &cred);
    }
    auto before = events_->Messages().size();
    s.CreateUserFromNosUser(c.performer ? std::optional<model::User>(performer) : std::nullopt, nos);
    s.WaitBackground();

    const std::string want_name = c.credential ? nos.username : model::GenSystemUsername(nos.id);
    EXPECT_EQ(StoredName(nos.id), want_name);
    EXPECT_TRUE(AccountExists(want_name));
    EXPECT_EQ(SambaAdmins(), c.manager ? std::vector<std::string>{want_name} : std::vector<std::string>{});
    auto profile = db_->MustQueryRow(
        "SELECT p.name, p.quota, p.enable FROM policies p JOIN users u ON u.applied_policy_id = p.id WHERE u.id = $1",
        {nos.id.String()});
    EXPECT_EQ(profile.Get<std::string>("name"), "Ann Lee");
    EXPECT_EQ(profile.Get<std::int64_t>("quota"), 0);
    EXPECT_FALSE(profile.Get<bool>("enable"));

    ASSERT_TRUE(Eventually([&] { return events_->Messages().size() > before; }));
    auto [name, m] = events_->Messages().back();
    EXPECT_EQ(name, c.message);
    EXPECT_EQ(m["data"]["admin"], c.admin);
    EXPECT_EQ(m["panel_data"]["targetUser"]["id"], nos.id.String());
    if (!c.manager) {
      EXPECT_EQ(m["data"]["user"], "Ann Lee");
      EXPECT_EQ(m["panel_data"].contains("performedBy"), c.performer);
      if (c.performer) {
        EXPECT_EQ(m["panel_data"]["performedBy"]["id"], performer.basic.id.String());
      }
    }
    ASSERT_TRUE(Eventually([&] { return events_->Legacy().size() == events_->Messages().size(); }));
    EXPECT_EQ(events_->Legacy().back(), c.legacy);
  }
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(CreateUserTest, FailedCreationFromDirectoryReportsNoEvent) {
  auto& s = Service();
  model::NosUser nos;
  nos.id = Uuid::NewRandom();
  nos.first_name = "Ann";
  daemon_->SetFault(pb::OP_USER_ADD, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  auto err = ErrorOf([&] { s.CreateUserFromNosUser(std::nullopt, nos); });
  EXPECT_TRUE(std::string(err.what()).starts_with("create user err: zdc create qx user err")) << err.what();
  s.WaitBackground();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(events_->Messages().empty());
  EXPECT_TRUE(events_->Legacy().empty());
  EXPECT_EQ(Count("users WHERE id = $1", nos.id.String()), 0);
}

}  // namespace
}  // namespace sundrel::userservice::testing
