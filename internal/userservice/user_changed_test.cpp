// Directory change events and the alignment of stored users with their
// directory records, against PostgreSQL and the daemon and directory
// stand-ins. Events reach the service through the subscription it makes at
// construction, on a subject updated the way the console core client does.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>

#include "internal/strchecker/strchecker.h"
#include "internal/userservice/nos_user.h"
#include "internal/userservice/test_fixture.h"
#include "orvane/internal/event/manager.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::userservice::testing {
namespace {

constexpr const char* kPassword = "Pw-never-logged-7";

using Ops = std::vector<pb::Op>;

class Drives final : public SharedDriveSamba {
 public:
  std::vector<model::SharedDrive> ListSharedDrives(const std::optional<Uuid>& user, std::string_view status) override {
    std::lock_guard lock(mu);
    lists.push_back((user ? user->String() : "all") + " " + std::string(status));
    return listed;
  }
  void UpdateSambaConfig(const model::SharedDrive& d) override {
    std::lock_guard lock(mu);
    updated.push_back(d.name);
  }
  std::mutex mu;
  std::vector<model::SharedDrive> listed;
  std::vector<std::string> lists, updated;
};

class Alarms final : public AlarmDefaultSettings {
 public:
  void PatchUserDefaultSetting(const std::string& id) override {
    std::lock_guard lock(mu);
    patched.push_back(id);
  }
  std::mutex mu;
  std::vector<std::string> patched;
};

class UserChangedTest : public UserServiceTest {
 protected:
  UserService& Events() {
    return Service({.console_owner = [this] { return owner_; },
                    .shared_drives = drives_,
                    .checkers = strchecker::NewCheckerFactory(nullptr),
                    .backup_restore_state = [this] { return restore_state_.load(); },
                    .alarm_defaults = alarms_,
                    .subscribe_user_changed = [subject = subject_](vask::observer::subscriber::Callback cb) {
                      subject->Register(vask::observer::subscriber::New(std::move(cb)));
                    }});
  }

  // Stores (merges) the directory record; gives it as the directory keeps it.
  json PutDirectory(const Uuid& id, json entry) const {
    return control().Call("PUT", "/directory/users/" + id.String(), &entry);
  }
  void SetCredential(const Uuid& id, const std::string& password) const {
    json j = {{"password", password}};
    control().Call("PUT", "/directory/users/" + id.String() + "/credential", &j);
  }
  // The body the directory stand-in pushes for a record, delivered as the
  // console core client delivers it.
  void Push(const std::string& action, const json& record) {
    json body = {{"action", action}, {"user", record}};
    body["user"]["id"] = record.value("unique_id", "");
    subject_->Update(body);
  }

  // A stored drive user "ann" (or with a system name) applying the profile
  // "Ann Lee" without drive, with its account; "ann" has the local
  // credential kPassword, a manager its group row and the SMB administrator
  // right. The directory holds the matching record.
  model::User StoredUser(bool system_name, bool manager) {
    model::Policy profile;
    profile.name = "Ann Lee";
    profile.type = "personal";
    profile.storage_pool_id = kPool;
    model::CreatePolicy(*db_, profile);
    model::User u;
    u.username = "placeholder";
    u.status = "active";
    u.applied_policy_id = profile.basic.id;
    model::CreateUser(*db_, u);
    std::string name = system_name ? model::GenSystemUsername(u.basic.id) : "ann";
    db_->Exec("UPDATE users SET username = $1 WHERE id = $2", {name, u.basic.id.String()});
    if (manager) {
      model::GroupsUsers row{model::ManagerGroupID, u.basic.id};
      model::CreateGroupsUsers(*db_, row);
    }
    json record = {{"first_name", "Ann"}, {"last_name", "Lee"}, {"status", "active"}};
    record["scopes"] = manager ? json::array({std::string(kDriveManageScope)}) : json::array();
    if (system_name) {
      zdc_->CreateQXUser(name);
    } else {
      zdc_->CreateLocalUser(name, kPassword, false);
      record["username"] = name;
      SetCredential(u.basic.id, kPassword);
      if (manager) zdc_->SambaAdminAdd(name);
    }
    PutDirectory(u.basic.id, record);
    daemon_->ClearRequests();
    control().Call("DELETE", "/directory/requests");
    return Read(u.basic.id);
  }
  model::User Read(const Uuid& id) const {
    model::User u;
    model::FirstUser(*db_, u, {"id = $1", {id.String()}});
    return u;
  }
  json Record(const model::User& u) const { return control().ModelGet("/directory/users/" + u.basic.id.String()); }
  model::NosUser Directory(const model::User& u) const { return directory_->GetUser(u.basic.id.String()); }

  bool ManagerRow(const model::User& u) const {
    return db_->QueryRow("SELECT 1 FROM groups_users WHERE group_id = $1 AND user_id = $2",
                         {model::ManagerGroupID.String(), u.basic.id.String()})
        .has_value();
  }
  std::string Column(const model::User& u, const char* sql) const {
    return db_->MustQueryRow(sql, {u.basic.id.String()}).Get<std::string>("v");
  }
  std::string StoredName(const model::User& u) const { return Column(u, "SELECT username AS v FROM users WHERE id = $1"); }
  std::string ProfileName(const model::User& u) const {
    return Column(u, "SELECT COALESCE(p.name, '') AS v FROM users u JOIN policies p ON p.id = u.applied_policy_id "
                     "WHERE u.id = $1");
  }
  bool SambaAdmin(const std::string& name) const {
    json admins = daemon_->State()["samba"]["admins"];
    return admins.is_object() && admins.value(name, false);
  }
  Ops DaemonOps() const {
    Ops ops;
    for (const auto& r : daemon_->Requests()) ops.push_back(r.op());
    return ops;
  }
  int UserRows() const { return static_cast<int>(db_->MustQueryRow("SELECT count(*) AS n FROM users").Get<std::int64_t>("n")); }
  int WarningsAndErrors() const {
    auto lines = log_.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("warning:") || l.starts_with("error:");
    }));
  }
  std::vector<std::string> AssignmentsOf(const model::User& u) const {
    std::vector<std::string> out;
    json a = Assignments();
    if (a.contains(u.basic.id.String())) {
      for (const auto& s : a[u.basic.id.String()]) out.push_back(s.get<std::string>());
    }
    return out;
  }

  std::shared_ptr<vask::observer::subject::Subject> subject_ =
      vask::observer::subject::New(orvane::event::UserChangedEventBody{});
  std::shared_ptr<Drives> drives_ = std::make_shared<Drives>();
  std::shared_ptr<Alarms> alarms_ = std::make_shared<Alarms>();
  std::atomic<int> restore_state_ = 0;
  Uuid owner_;
};

TEST_F(UserChangedTest, EventsThatChangeNothing) {
  Events();
  auto ann = StoredUser(false, false);
  json gained = PutDirectory(ann.basic.id, {{"scopes", {std::string(kDriveManageScope)}}});
  control().Call("DELETE", "/directory/requests");
  Uuid newcomer = Uuid::NewRandom();
  json member = PutDirectory(newcomer, {{"username", "bot"}, {"extras", {{"member_type", "sundrel"}}}});
  json nil = gained;
  nil["unique_id"] = model::kNilUuid.String();
  json malformed = gained;
  malformed["unique_id"] = "not-a-uuid";
  json secret = gained;
  secret["password"] = "Leaked-secret-1";

  struct Case {
    std::string name;
    std::string action;
    json record;
    int restore_state;
    std::string logged;  // empty: the event is dropped before it is logged
  };
  const std::vector<Case> cases = {
      {"during a restore", "update", secret, 1, ""},
      {"nil id", "update", nil, 0, "warning: nil user, event: update"},
      {"drive member added", "add", member, 0, "info: on user changed, event: add"},
      {"permission granted", "grant_permission", gained, 0, "info: on user changed, event: grant_permission"},
      {"permission revoked", "revoke_permission", gained, 0, "info: on user changed, event: revoke_permission"},
      {"id not a UUID", "update", malformed, 0, "error: decode user error"},
      {"add of a stored user", "add", gained, 0, "error: user had already existed"},
  };
  // The subject's starting value, as a first notification hands it over.
  subject_->NotifyAll();
  EXPECT_EQ(log_.Count("warning: nil user, event: "), 1);

  const int rows = UserRows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    restore_state_ = c.restore_state;
    Push(c.action, c.record);
    EXPECT_TRUE(DaemonOps().empty());
    EXPECT_EQ(UserRows(), rows);
    EXPECT_FALSE(ManagerRow(ann));
    EXPECT_TRUE(DirectoryRequests("AddUserAssignments").empty());
    if (c.logged.empty()) {
      EXPECT_EQ(log_.Count("on user changed, event"), 0);
    } else {
      EXPECT_EQ(log_.Count(c.logged), 1) << c.logged;
    }
    EXPECT_EQ(log_.Count("debug: on user changed, data: "), 1);
    EXPECT_FALSE(log_.Contains("Leaked-secret-1")) << "the raw data is logged redacted";
  }
  // The nil id yields its warning and nothing else.
  log_.Clear();
  restore_state_ = 0;
  nil["first_name"] = "Nil";
  Push("delete", nil);
  EXPECT_EQ(log_.Count("warning: nil user, event: delete"), 1);
  EXPECT_EQ(WarningsAndErrors(), 1);
}

// Needs the creation of users from directory records.
TEST_F(UserChangedTest, AddAndUpdateOfAnUnknownUserCreateTheDriveUser) {
  Events();
  for (const std::string action : {"add", "update"}) {
    SCOPED_TRACE(action);
    Uuid id = Uuid::NewRandom();
    std::string name = "bob" + action;
    json record = PutDirectory(id, {{"username", name}, {"first_name", "Bob"}, {"status", "active"}});
    SetCredential(id, kPassword);
    log_.Clear();
    Push(action, record);
    EXPECT_EQ(log_.Count("updated user (" + id.String() + ") not exists"), action == "update" ? 1 : 0);
    auto row = db_->QueryRow("SELECT username FROM users WHERE id = $1", {id.String()});
    ASSERT_TRUE(row) << "no drive user created";
    EXPECT_EQ(row->Get<std::string>("username"), name);
  }
  Service().WaitBackground();
}

// Needs the deletion of users.
TEST_F(UserChangedTest, DeleteOfAUserGoneFromTheDirectoryDeletesTheDriveUser) {
  Events();
  owner_ = NewUser("owner").basic.id;
  auto ann = StoredUser(false, true);
  json record = Record(ann);
  control().Call("DELETE", "/directory/users/" + ann.basic.id.String());
  log_.Clear();
  Push("delete", record);
  EXPECT_FALSE(log_.Contains("failed to get nos user by id"));
  EXPECT_EQ(WarningsAndErrors(), 0) << fmt::format("{}", fmt::join(log_.Lines(), "\n"));
  EXPECT_FALSE(db_->QueryRow("SELECT 1 FROM users WHERE id = $1", {ann.basic.id.String()}));
  // The stored manager membership went to the deletion: its SMB right is gone.
  EXPECT_FALSE(SambaAdmin("ann"));
  Service().WaitBackground();
}

// A passing directory failure during an update must not strip a manager:
// the event's own record has no scopes and may lack the user name.
TEST_F(UserChangedTest, FailedDirectoryReadKeepsManagerRightsAndName) {
  Events();
  auto ann = StoredUser(false, true);
  json record = Record(ann);
  json failing = {{"status", 500}, {"raw", "directory down"}};
  control().Call("PUT", "/directory/replies/GetUser", &failing);

  record["last_name"] = "Smith";
  Push("update", record);
  json nameless = record;
  nameless.erase("username");
  Push("update", nameless);

  EXPECT_EQ(log_.Count("failed to get nos user by id"), 2);
  EXPECT_TRUE(ManagerRow(ann));
  EXPECT_TRUE(SambaAdmin("ann"));
  EXPECT_EQ(StoredName(ann), "ann");
  EXPECT_TRUE(DaemonOps().empty()) << "no SMB administrator, account or password change";
  // What the event does describe still follows.
  EXPECT_EQ(ProfileName(ann), "Ann Smith");
  Service().WaitBackground();
  EXPECT_TRUE(DirectoryRequests("ReplaceAllUsersAssignments").empty());
  EXPECT_TRUE(alarms_->patched.empty());
}

TEST_F(UserChangedTest, GainingAndLosingTheManagerScope) {
  Events();
  model::SharedDrive team;
  team.basic.id = Uuid::NewRandom();
  team.name = "team";
  drives_->listed = {team};
  db_->Exec("INSERT INTO shared_drives (id, name, storage_pool_id, type) VALUES ($1, 'team', $2, 'shared')",
            {team.basic.id.String(), std::string(kPool)});
  db_->Exec("INSERT INTO shared_drives (id, name, storage_pool_id, type) VALUES ($1, 'stick', '', 'usb')",
            {Uuid::NewRandom().String()});
  const Uuid staff = NewGroup(*db_, "staff");
  auto ann = StoredUser(false, false);
  model::GroupsUsers row{staff, ann.basic.id};
  model::CreateGroupsUsers(*db_, row);
  const std::string id = ann.basic.id.String();

  Push("update", PutDirectory(ann.basic.id, {{"scopes", {std::string(kDriveManageScope)}}}));
  EXPECT_TRUE(ManagerRow(ann));
  EXPECT_EQ(Read(ann.basic.id).group_ids.size(), 2u) << "the staff row stays";
  EXPECT_EQ(drives_->lists.front(), id + " active") << "the shared drives' SMB configuration is refreshed first";
  EXPECT_EQ(drives_->updated, std::vector<std::string>{"team"});
  EXPECT_TRUE(SambaAdmin("ann"));
  // The still valid credential is set again.
  EXPECT_EQ(DaemonOps(), (Ops{pb::OP_SAMBA_ADMIN_ADD, pb::OP_USER_PASSWD}));
  Service().WaitBackground();
  auto assigned = AssignmentsOf(ann);
  EXPECT_NE(std::find(assigned.begin(), assigned.end(), "drive:shared-drives"), assigned.end());
  EXPECT_NE(std::find(assigned.begin(), assigned.end(), "drive:usb-drives"), assigned.end());
  EXPECT_EQ(alarms_->patched, std::vector<std::string>{id});

  daemon_->ClearRequests();
  control().Call("DELETE", "/directory/requests");
  Push("update", PutDirectory(ann.basic.id, {{"scopes", json::array()}}));
  EXPECT_FALSE(ManagerRow(ann));
  EXPECT_EQ(Read(ann.basic.id).group_ids, std::vector<Uuid>{staff});
  EXPECT_FALSE(SambaAdmin("ann"));
  EXPECT_EQ(DaemonOps(), (Ops{pb::OP_SAMBA_ADMIN_DEL, pb::OP_USER_PASSWD}));
  Service().WaitBackground();
  EXPECT_EQ(DirectoryRequests("ReplaceAllUsersAssignments").size(), 1u);
  EXPECT_EQ(alarms_->patched, (std::vector<std::string>{id, id}));
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(UserChangedTest, LocalCredentialFollowsTheDirectory) {
  auto& s = Events();
  struct Case {
    std::string name;
    bool system_name;
    json change;        // merged into the directory record
    bool credential;    // the directory holds kPassword for the user
    std::string stored;  // "ann", or "sys" for the user's system name
    Ops ops;
  };
  const std::vector<Case> cases = {
      {"system name gains a credential", true, {{"username", "ann"}}, true, "ann",
       {pb::OP_TRANS_QXUSER_TO_LOCAL_USER}},
      // Made manager by the same update: the new SMB name is administrator.
      {"system name gains a credential and the scope", true,
       {{"username", "ann"}, {"scopes", {std::string(kDriveManageScope)}}}, true, "ann",
       {pb::OP_TRANS_QXUSER_TO_LOCAL_USER, pb::OP_SAMBA_ADMIN_ADD}},
      {"credential without user name", false, {{"username", ""}}, true, "sys", {pb::OP_ROLLBACK_QXUSER}},
      {"credential still valid", false, json::object(), true, "ann", {pb::OP_USER_PASSWD}},
      {"system name, no credential", true, json::object(), false, "sys", {}},
      {"user name, password refused", false, json::object(), false, "ann", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = StoredUser(c.system_name, false);
    PutDirectory(u.basic.id, c.change);
    SetCredential(u.basic.id, c.credential ? kPassword : "short");
    daemon_->ClearRequests();
    s.UpdateUserFromNosUser(std::nullopt, u, Directory(u));
    EXPECT_EQ(DaemonOps(), c.ops);
    EXPECT_EQ(StoredName(u), c.stored == "sys" ? model::GenSystemUsername(u.basic.id) : c.stored);
    s.WaitBackground();
    // One "ann" at a time: the next case makes its own.
    if (StoredName(u) == "ann") {
      db_->Exec("UPDATE users SET username = $1 WHERE id = $2", {model::GenSystemUsername(u.basic.id), u.basic.id.String()});
      zdc_->UserDel("ann");
    }
  }
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(UserChangedTest, SyncAndChangeEventOfOneUserEndInTheDirectorysState) {
  control().ModelPut("/directory/users", json::object());
  auto& s = Events();
  const Uuid staff = NewGroup(*db_, "staff");
  auto ann = StoredUser(false, false);
  model::GroupsUsers row{staff, ann.basic.id};
  model::CreateGroupsUsers(*db_, row);
  const std::string id = ann.basic.id.String();
  auto groups = [&] {
    std::vector<Uuid> out;
    for (const auto& r : db_->Query("SELECT group_id FROM groups_users WHERE user_id = $1", {id})) {
      out.push_back(r.Get<Uuid>("group_id"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<Uuid> wanted = {staff, model::ManagerGroupID};
  std::sort(wanted.begin(), wanted.end());

  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // A plain user again, then the directory makes it a manager with a new name.
    db_->Exec("DELETE FROM groups_users WHERE group_id = $1 AND user_id = $2", {model::ManagerGroupID.String(), id});
    zdc_->SambaAdminDel("ann");
    const std::string last = fmt::format("Lee{}", i);
    json record = PutDirectory(ann.basic.id, {{"scopes", {std::string(kDriveManageScope)}}, {"last_name", last}});

    std::thread sync([&] { s.SyncUsers(); });
    Push("update", record);
    sync.join();

    EXPECT_EQ(groups(), wanted);
    EXPECT_TRUE(SambaAdmin("ann"));
    EXPECT_EQ(ProfileName(ann), "Ann " + last);
    if (HasFailure()) break;
  }
  s.WaitBackground();
  EXPECT_FALSE(log_.Contains("update user permission err"));
}

TEST_F(UserChangedTest, SyncAndChangeEventGiveASystemNamedUserItsNameOnce) {
  control().ModelPut("/directory/users", json::object());
  auto& s = Events();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto u = StoredUser(true, false);
    json record = PutDirectory(u.basic.id, {{"username", "ann"}});
    SetCredential(u.basic.id, kPassword);
    log_.Clear();

    std::thread sync([&] { s.SyncUsers(); });
    Push("update", record);
    sync.join();

    EXPECT_EQ(StoredName(u), "ann");
    EXPECT_EQ(Calls(pb::OP_TRANS_QXUSER_TO_LOCAL_USER).size(), 1u);
    EXPECT_FALSE(log_.Contains("add user local credential err"));
    s.WaitBackground();
    // One "ann" at a time: the next round makes its own.
    control().Call("DELETE", "/directory/users/" + u.basic.id.String());
    db_->Exec("UPDATE users SET username = $1 WHERE id = $2", {model::GenSystemUsername(u.basic.id), u.basic.id.String()});
    zdc_->UserDel("ann");
    if (HasFailure()) break;
  }
}

TEST_F(UserChangedTest, StatusAndProfileNameFollowAndFailuresAreJoined) {
  auto& s = Events();
  struct Name {
    std::string first, last, profile;
  };
  for (const auto& n : std::vector<Name>{{"Ann", "Smith", "Ann Smith"}, {"", "", ""}}) {
    SCOPED_TRACE(n.profile);
    auto u = StoredUser(true, false);
    PutDirectory(u.basic.id, {{"first_name", n.first}, {"last_name", n.last}});
    s.UpdateUserFromNosUser(std::nullopt, u, Directory(u));
    EXPECT_EQ(ProfileName(u), n.profile);
  }

  auto ann = StoredUser(false, false);
  PutDirectory(ann.basic.id, {{"status", "deactivated"}, {"last_name", "Smith"}});
  daemon_->SetFault(pb::OP_SAMBA_USER_OFF, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  daemon_->SetFault(pb::OP_USER_PASSWD, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  auto err = ErrorOf([&] { s.UpdateUserFromNosUser(std::nullopt, ann, Directory(ann)); });
  std::string text = err.what();
  EXPECT_NE(text.find("update user status err: "), std::string::npos) << text;
  EXPECT_NE(text.find("update user password err: zdc update password err: "), std::string::npos) << text;
  EXPECT_EQ(ProfileName(ann), "Ann Smith") << "the steps after the failures still ran";
  EXPECT_EQ(Column(ann, "SELECT status AS v FROM users WHERE id = $1"), "active");

  daemon_->ClearFaults();
  s.UpdateUserFromNosUser(std::nullopt, Read(ann.basic.id), Directory(ann));
  EXPECT_EQ(Column(ann, "SELECT status AS v FROM users WHERE id = $1"), "deactivated");
  s.WaitBackground();
  EXPECT_FALSE(log_.Contains(kPassword));
}

}  // namespace
}  // namespace sundrel::userservice::testing
