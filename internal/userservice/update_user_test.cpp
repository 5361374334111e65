// Manager rights, group rows, shared-drive names, profile names and
// passwords of stored users, against PostgreSQL and the daemon and
// directory stand-ins.
#include <fmt/format.h>

#include <algorithm>

#include "internal/userservice/test_fixture.h"

namespace sundrel::userservice::testing {
namespace {

using Ops = std::vector<pb::Op>;

class Drives final : public SharedDriveSamba {
 public:
  std::vector<model::SharedDrive> ListSharedDrives(const std::optional<Uuid>&, std::string_view) override {
    std::lock_guard lock(mu);
    if (fail) throw vask::errors::Unavailable("shared drives unavailable");
    return listed;
  }
  void UpdateSambaConfig(const model::SharedDrive&) override {}
  std::mutex mu;
  bool fail = false;
  std::vector<model::SharedDrive> listed;
};

model::SharedDrive Drive(const std::string& name) {
  model::SharedDrive d;
  d.basic.id = Uuid::NewRandom();
  d.name = name;
  return d;
}

vask::meta::Any Entry(const Uuid& id, const std::string& name, const std::string& role) {
  return model::UserSharedDrive{id, name, role, {}}.ToBrief();
}

// "id name role" of a rendered entry.
std::string Text(const vask::meta::Any& entry) {
  const auto* view = entry.Get<model::View>();
  if (!view) return "not a rendered drive";
  std::string out;
  for (const char* key : {"id", "name", "role"}) {
    auto it = view->find(key);
    const std::string* s = it == view->end() ? nullptr : it->second.Get<std::string>();
    out += (out.empty() ? "" : " ") + (s ? *s : std::string("-"));
  }
  return out;
}

std::vector<std::string> Texts(const model::User& u) {
  std::vector<std::string> out;
  for (const auto& e : u.shared_drives) out.push_back(Text(e));
  return out;
}

class UpdateUserTest : public UserServiceTest {
 protected:
  UserService& WithDrives() { return Service({.shared_drives = drives_}); }
  model::Uuid Group(const std::string& name) { return NewGroup(*db_, name); }
  void Join(const model::Uuid& group, model::User& u) {
    model::GroupsUsers row{group, u.basic.id};
    model::CreateGroupsUsers(*db_, row);
    u.group_ids.push_back(group);
  }
  std::vector<Uuid> GroupRows(const model::User& u) const {
    std::vector<Uuid> out;
    for (const auto& r : db_->Query("SELECT group_id FROM groups_users WHERE user_id = $1 ORDER BY group_id",
                                    {u.basic.id.String()})) {
      out.push_back(r.Get<Uuid>("group_id"));
    }
    return out;
  }
  static std::vector<Uuid> Sorted(std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  Ops DaemonOps() const {
    Ops ops;
    for (const auto& r : daemon_->Requests()) ops.push_back(r.op());
    return ops;
  }

  std::shared_ptr<Drives> drives_ = std::make_shared<Drives>();
};

TEST_F(UpdateUserTest, RoleChangeComparesWithTheManagersGroupRow) {
  auto& s = Service();
  auto plain = NewUser("ann");
  auto boss = NewUser("boss");
  Join(model::ManagerGroupID, boss);
  struct Case {
    bool manager;
    const model::User* user;
    bool changed;
  };
  for (const auto& c : std::vector<Case>{{true, &plain, true}, {false, &plain, false}, {true, &boss, false},
                                         {false, &boss, true}}) {
    EXPECT_EQ(s.IsRoleChanged(c.manager, *c.user), c.changed) << c.user->username << " manager " << c.manager;
  }
  // A failed lookup answers "unchanged", whatever the flag.
  db_->Exec("ALTER TABLE groups_users RENAME TO groups_users_away");
  EXPECT_FALSE(s.IsRoleChanged(false, boss));
  EXPECT_FALSE(s.IsRoleChanged(true, plain));
  db_->Exec("ALTER TABLE groups_users_away RENAME TO groups_users");
  EXPECT_EQ(log_.Count("failed to check manager status for user " + plain.basic.id.String()), 1);
}

TEST_F(UpdateUserTest, PermissionChangeFailuresLeaveGroupRowsAndSmbAsTheyWere) {
  auto& s = WithDrives();
  auto ann = NewUser("ann");
  auto staff = Group("staff");
  Join(staff, ann);

  // The SMB administrator change fails: nothing else is tried.
  daemon_->SetFault(pb::OP_SAMBA_ADMIN_ADD, {.status = pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});
  auto err = ErrorOf([&] { s.UpdateUserPermissions(ann, {WithManagerPerm(true)}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("update samba admin err: ")) << err.what();
  EXPECT_EQ(GroupRows(ann), std::vector<Uuid>{staff});

  // The group rows cannot be written (a group the record still names is
  // gone): the rows stay and the new SMB administrator right is taken back.
  daemon_->ClearRequests();
  model::User stale = ann;
  stale.group_ids.push_back(Uuid::NewRandom());
  err = ErrorOf([&] { s.UpdateUserPermissions(stale, {WithManagerPerm(true)}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("update user groups err: ")) << err.what();
  EXPECT_EQ(GroupRows(ann), std::vector<Uuid>{staff});
  EXPECT_EQ(DaemonOps(), (Ops{pb::OP_SAMBA_ADMIN_ADD, pb::OP_SAMBA_ADMIN_DEL}));
  EXPECT_FALSE(daemon_->State()["samba"]["admins"].value("ann", false));

  // Losing the right: the removal is given back when the rows fail.
  daemon_->ClearRequests();
  stale.group_ids.push_back(model::ManagerGroupID);
  err = ErrorOf([&] { s.UpdateUserPermissions(stale, {WithManagerPerm(false)}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("update user groups err: ")) << err.what();
  EXPECT_EQ(DaemonOps(), (Ops{pb::OP_SAMBA_ADMIN_DEL, pb::OP_SAMBA_ADMIN_ADD}));

  s.WaitBackground();
  EXPECT_TRUE(DirectoryRequests("AddUserAssignments").empty());
  EXPECT_TRUE(DirectoryRequests("ReplaceAllUsersAssignments").empty());
  EXPECT_EQ(log_.Count("permission to manager"), 0);
}

TEST_F(UpdateUserTest, SystemNameManagerGetsTheGroupRowAndAssignmentsButNoSmbChange) {
  auto& s = WithDrives();
  drives_->listed = {Drive("team")};
  db_->Exec("INSERT INTO shared_drives (id, name, storage_pool_id, type) VALUES ($1, 'stick', '', 'usb')",
            {Uuid::NewRandom().String()});
  auto sys = NewUser(model::GenSystemUsername(Uuid::NewRandom()));
  s.UpdateUserPermissions(sys, {WithManagerPerm(true)});
  EXPECT_EQ(GroupRows(sys), std::vector<Uuid>{model::ManagerGroupID});
  EXPECT_TRUE(daemon_->Requests().empty());
  s.WaitBackground();
  json a = Assignments();
  EXPECT_EQ(a[sys.basic.id.String()], (json{"drive:shared-drives", "drive:usb-drives"}));
  EXPECT_TRUE(log_.Contains("updated user (" + sys.basic.id.String() + ") permission to manager(true) successfully"));
}

TEST_F(UpdateUserTest, ManagerRowAlreadyThereStillGrantsTheRight) {
  auto& s = WithDrives();
  auto ann = NewUser("ann");
  auto staff = Group("staff");
  Join(staff, ann);
  // A record read before the managers-group row was written elsewhere.
  db_->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
            {model::ManagerGroupID.String(), ann.basic.id.String()});
  model::User fresh = ann;
  fresh.group_ids.push_back(model::ManagerGroupID);

  for (const auto* record : {&ann, &fresh}) {
    SCOPED_TRACE(record == &ann ? "record without the row" : "record with the row");
    daemon_->ClearRequests();
    s.UpdateUserPermissions(*record, {WithManagerPerm(true)});
    EXPECT_EQ(GroupRows(ann), Sorted({staff, model::ManagerGroupID}));
    EXPECT_EQ(DaemonOps(), Ops{pb::OP_SAMBA_ADMIN_ADD});
    EXPECT_TRUE(daemon_->State()["samba"]["admins"].value("ann", false));
  }
  s.WaitBackground();
  EXPECT_EQ(log_.Count("updated user (" + ann.basic.id.String() + ") permission to manager(true) successfully"), 2);
  EXPECT_EQ(DirectoryRequests("AddUserAssignments").size(), 2u);
}

TEST_F(UpdateUserTest, GroupRowsAreReplacedAndTheHooksTold) {
  auto& s = Service();
  auto ann = NewUser("ann");
  auto a = Group("a"), b = Group("b"), c = Group("c");
  Join(a, ann);
  Join(b, ann);
  std::mutex mu;
  std::vector<std::string> told;
  auto hooks_193 = s.AddPostUserGroupsChangeFns([&](const Uuid& id, const std::vector<Uuid>& before, const std::vector<Uuid>& after) {
    std::lock_guard lock(mu);
    told.push_back(fmt::format("{} {} -> {}", id == ann.basic.id, Sorted(before).size(), after.size()));
  });
  struct Case {
    std::string name;
    std::optional<std::vector<Uuid>> groups;
    std::vector<Uuid> rows;
    std::string told;  // empty: no hook run
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, Sorted({a, b}), ""},
      {"replaced", std::vector<Uuid>{c, a}, Sorted({a, c}), "true 2 -> 2"},
      {"empty", std::vector<Uuid>{}, {}, "true 2 -> 0"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    told.clear();
    s.UpdateUserGroups(cs.groups, ann.basic.id);
    s.WaitBackground();
    EXPECT_EQ(GroupRows(ann), cs.rows);
    EXPECT_EQ(told, cs.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{cs.told});
  }
  // One missing group fails the whole replacement.
  Join(a, ann);
  EXPECT_ANY_THROW(s.UpdateUserGroups(std::vector<Uuid>{b, Uuid::NewRandom()}, ann.basic.id));
  EXPECT_EQ(GroupRows(ann), std::vector<Uuid>{a});
}

TEST_F(UpdateUserTest, SharedDriveNamesAreFilledAndManagersSeeEveryDrive) {
  auto alpha = Drive("Alpha"), beta = Drive("Beta"), gamma = Drive("Gamma");
  model::User member;
  member.basic.id = Uuid::NewRandom();
  member.shared_drives = {Entry(alpha.basic.id, "old", "editor"), Entry(beta.basic.id, "stale", "viewer")};
  model::User manager = member;
  manager.group_ids = {model::ManagerGroupID};
  const std::vector<std::string> before = Texts(member);
  drives_->listed = {gamma, alpha};

  auto& s = WithDrives();
  s.FillUserSharedDrives(member);
  EXPECT_EQ(Texts(member), (std::vector<std::string>{alpha.basic.id.String() + " Alpha editor",
                                                     beta.basic.id.String() + "  viewer"}));
  s.FillUserSharedDrives(manager);
  EXPECT_EQ(Texts(manager), (std::vector<std::string>{gamma.basic.id.String() + " Gamma admin",
                                                      alpha.basic.id.String() + " Alpha admin"}));

  // Nothing listed, a failed listing, no shared-drive manager: unchanged.
  model::User copy;
  copy.basic.id = Uuid::NewRandom();
  copy.group_ids = {model::ManagerGroupID};
  copy.shared_drives = {Entry(beta.basic.id, "stale", "viewer")};
  drives_->listed.clear();
  s.FillUserSharedDrives(copy);
  EXPECT_EQ(Texts(copy), std::vector<std::string>{before[1]});
  drives_->fail = true;
  s.FillUserSharedDrives(copy);
  EXPECT_EQ(Texts(copy), std::vector<std::string>{before[1]});
  EXPECT_TRUE(log_.Contains("fill user (" + copy.basic.id.String() + ") shared drives name: get user shared drives err"));
  service_.reset();
  drives_->fail = false;
  drives_->listed = {gamma};
  Service().FillUserSharedDrives(copy);
  EXPECT_EQ(Texts(copy), std::vector<std::string>{before[1]});
}

TEST_F(UpdateUserTest, ProfileNameAndPasswordUpdates) {
  auto& s = Service();
  auto ann = NewUser("ann");
  auto profile = ProfileOf(ann, 0, false);
  model::CreatePolicy(*db_, profile);
  s.UpdateUserStorageProfileName(ann, "Ann Smith");
  EXPECT_EQ(db_->MustQueryRow("SELECT name FROM policies WHERE id = $1", {profile.basic.id.String()}).Get<std::string>("name"),
            "Ann Smith");
  auto err = ErrorOf([&] { s.UpdateUserStorageProfileName(ann, std::string(200, 'x')); });
  EXPECT_TRUE(std::string(err.what()).starts_with("update db err: ")) << err.what();

  const std::string secret = "Pw-never-logged-7";
  zdc_->CreateLocalUser("ann", "Old-password-1a", false);
  daemon_->ClearRequests();
  s.UpdateUserPassword("ann", secret);
  auto calls = Calls(pb::OP_USER_PASSWD);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].user_passwd().username(), "ann");
  EXPECT_TRUE(log_.Contains("updated user (ann) password successfully"));
  daemon_->SetFault(pb::OP_USER_PASSWD, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  err = ErrorOf([&] { s.UpdateUserPassword("ann", secret); });
  EXPECT_TRUE(std::string(err.what()).starts_with("zdc update password err: ")) << err.what();
  EXPECT_FALSE(log_.Contains(secret));
}

}  // namespace
}  // namespace sundrel::userservice::testing
