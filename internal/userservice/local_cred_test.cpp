// Local credentials, status changes, credential removal and the AD logon
// name hook against PostgreSQL and the daemon and directory stand-ins.
#include <algorithm>

#include "internal/eventcenter/center.h"
#include "internal/model/store.h"
#include "internal/userservice/cred_removal.h"
#include "internal/userservice/test_fixture.h"

namespace sundrel::userservice::testing {
namespace {

constexpr const char* kPassword = "Pw-never-logged-7";

class Reported final : public eventcenter::EventService {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lock(mu);
    names.push_back(m->GetDescriptor()->name());
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
  std::mutex mu;
  std::vector<std::string> names;
};

class Drives final : public SharedDriveSamba {
 public:
  std::vector<model::SharedDrive> ListSharedDrives(const std::optional<Uuid>& user, std::string_view status) override {
    std::lock_guard lock(mu);
    lists.push_back((user ? user->String() : "all") + " " + std::string(status));
    model::SharedDrive d;
    d.name = "team";
    return {d, d};
  }
  void UpdateSambaConfig(const model::SharedDrive&) override {
    std::lock_guard lock(mu);
    ++updates;
    throw vask::errors::Internal("boom");
  }
  std::mutex mu;
  std::vector<std::string> lists;
  int updates = 0;
};

class LocalCredTest : public UserServiceTest {
 protected:
  // A manager with a system name, its account and (quota not 0) its drive.
  model::User SystemUser(std::int64_t quota, bool manager = true) {
    auto u = NewUser("placeholder");
    u.username = model::GenSystemUsername(u.basic.id);
    db_->Exec("UPDATE users SET username = $1 WHERE id = $2", {u.username, u.basic.id.String()});
    zdc_->CreateQXUser(u.username);
    auto profile = ProfileOf(u, quota);
    profile.name = u.username;
    if (quota != 0) Service().CreatePersonalDrive(profile, std::nullopt);
    u.applied_policy = std::make_shared<model::Policy>(profile);
    if (manager) u.group_ids.push_back(model::ManagerGroupID);
    daemon_->ClearRequests();
    return u;
  }
  std::string StoredName(const model::User& u) const {
    return db_->MustQueryRow("SELECT username FROM users WHERE id = $1", {u.basic.id.String()}).Get<std::string>("username");
  }
  std::string Root() const { return paths_.GetServicePathByStoragePoolID(kPool)->String(); }
  std::vector<pb::Op> Ops() const {
    std::vector<pb::Op> ops;
    for (const auto& r : daemon_->Requests()) ops.push_back(r.op());
    return ops;
  }
  // One account rollback from the local name to u's system name, on the
  // pool's service path, ending the shadow name's sessions.
  void ExpectOneRollback(const std::string& local, const model::User& u) const {
    auto back = Calls(pb::OP_ROLLBACK_QXUSER);
    ASSERT_EQ(back.size(), 1u);
    const auto& r = back[0].rollback_qxuser();
    EXPECT_EQ(r.local_username(), local);
    EXPECT_EQ(r.system_username(), model::GenSystemUsername(u.basic.id));
    EXPECT_EQ(r.root_path(), Root());
    ASSERT_EQ(r.additional_usernames_for_smb_session_kill_size(), 1);
    EXPECT_EQ(r.additional_usernames_for_smb_session_kill(0), model::GenShadowUsername(u.basic.id));
  }
  // Index of the first log line containing text (-1 when none).
  int LineOf(std::string_view text) const {
    auto lines = log_.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST_F(LocalCredTest, AddThenRemoveLocalCredential) {
  std::shared_ptr<Drives> drives = std::make_shared<Drives>();
  auto& s = Service({.shared_drives = drives});
  std::mutex mu;
  std::vector<std::string> hooks;
  auto hooks_101 = s.AddPostUsernameChangeFns([&](const model::User& u, const std::string& name) {
    std::lock_guard lock(mu);
    hooks.push_back(u.username + " -> " + name);
  });
  auto u = SystemUser(5);
  const std::string sys = u.username, shadow = model::GenShadowUsername(u.basic.id);

  s.AddLocalCred(u, "ann", kPassword);
  EXPECT_EQ(StoredName(u), "ann");
  EXPECT_TRUE(fs::is_directory(DrivePath("ann")));
  EXPECT_FALSE(fs::exists(DrivePath(sys)));
  auto trans = Calls(pb::OP_TRANS_QXUSER_TO_LOCAL_USER);
  ASSERT_EQ(trans.size(), 1u);
  EXPECT_EQ(trans[0].trans_qxuser_to_local_user().old_username(), sys);
  EXPECT_EQ(trans[0].trans_qxuser_to_local_user().new_username(), "ann");
  EXPECT_TRUE(trans[0].trans_qxuser_to_local_user().with_personal_drive_access());
  EXPECT_EQ(trans[0].trans_qxuser_to_local_user().root_path(), Root());
  EXPECT_EQ(std::vector<std::string>(trans[0].trans_qxuser_to_local_user().additional_usernames_for_smb_session_kill().begin(),
                                     trans[0].trans_qxuser_to_local_user().additional_usernames_for_smb_session_kill().end()),
            std::vector<std::string>{shadow});
  auto admins = Calls(pb::OP_SAMBA_ADMIN_ADD);
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].samba_admin_add().username(), "ann");
  // The refresh asked for the user's active drives and went on past a failure.
  EXPECT_EQ(drives->lists, std::vector<std::string>{u.basic.id.String() + " active"});
  EXPECT_EQ(drives->updates, 2);
  EXPECT_EQ(log_.Count("shared drive (team) samba config err"), 2);

  model::User stored = u;
  stored.username = "ann";
  daemon_->ClearRequests();
  s.RemoveLocalCred(stored);
  EXPECT_EQ(StoredName(u), sys);
  EXPECT_TRUE(fs::is_directory(DrivePath(sys)));
  EXPECT_FALSE(fs::exists(DrivePath("ann")));
  ExpectOneRollback("ann", u);
  EXPECT_EQ(Calls(pb::OP_SAMBA_ADMIN_DEL).size(), 1u);
  // A system name has no SMB access of its own: no SMB access is turned on.
  EXPECT_TRUE(Calls(pb::OP_SAMBA_USER_ON).empty());

  s.WaitBackground();
  EXPECT_EQ(hooks, (std::vector<std::string>{sys + " -> ann", "ann -> " + sys}));
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(LocalCredTest, FailedRollbackRestoresAdminNameAndDriveInReverseOrder) {
  auto& s = Service();
  auto u = SystemUser(5);
  const std::string sys = u.username;
  s.AddLocalCred(u, "ann", kPassword);
  model::User stored = u;
  stored.username = "ann";
  daemon_->ClearRequests();
  log_.Clear();
  daemon_->SetFault(pb::OP_ROLLBACK_QXUSER, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});

  auto err = ErrorOf([&] { s.RemoveLocalCred(stored); });
  EXPECT_TRUE(std::string(err.what()).starts_with("rollback to qx user err: ")) << err.what();
  EXPECT_EQ(StoredName(u), "ann");
  EXPECT_TRUE(fs::is_directory(DrivePath("ann")));
  EXPECT_FALSE(fs::exists(DrivePath(sys)));
  EXPECT_EQ(Ops(), (std::vector<pb::Op>{pb::OP_DRIVE_RENAME, pb::OP_SAMBA_ADMIN_DEL, pb::OP_ROLLBACK_QXUSER,
                                         pb::OP_SAMBA_ADMIN_ADD, pb::OP_DRIVE_RENAME}));
  int admin = LineOf("add back samba admin successfully");
  int name = LineOf("rolled back username in db successfully");
  int drive = LineOf("rolled back user drive name successfully");
  ASSERT_GE(admin, 0);
  EXPECT_LT(admin, name);
  EXPECT_LT(name, drive);
}

TEST_F(LocalCredTest, FailedLastStepUndoesConversionRowAndDrive) {
  auto& s = Service();
  auto u = SystemUser(5);
  const std::string sys = u.username;
  daemon_->SetFault(pb::OP_SAMBA_ADMIN_ADD, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});

  auto err = ErrorOf([&] { s.AddLocalCred(u, "ann", kPassword); });
  EXPECT_TRUE(std::string(err.what()).starts_with("create samba admin err: ")) << err.what();
  EXPECT_EQ(StoredName(u), sys);
  EXPECT_TRUE(fs::is_directory(DrivePath(sys)));
  EXPECT_FALSE(fs::exists(DrivePath("ann")));
  // The account goes back to the system name too.
  ExpectOneRollback("ann", u);
}

TEST_F(LocalCredTest, WithoutDriveNothingIsRenamedButTheRootIsSent) {
  auto& s = Service();
  auto u = SystemUser(0, false);
  s.AddLocalCred(u, "bob", kPassword);
  EXPECT_TRUE(Calls(pb::OP_DRIVE_RENAME).empty());
  EXPECT_TRUE(Calls(pb::OP_SAMBA_ADMIN_ADD).empty());
  auto trans = Calls(pb::OP_TRANS_QXUSER_TO_LOCAL_USER);
  ASSERT_EQ(trans.size(), 1u);
  EXPECT_FALSE(trans[0].trans_qxuser_to_local_user().with_personal_drive_access());
  EXPECT_EQ(trans[0].trans_qxuser_to_local_user().root_path(), Root());
  EXPECT_EQ(StoredName(u), "bob");
}

TEST_F(LocalCredTest, WithoutProfileNothingChanges) {
  auto& s = Service();
  auto u = SystemUser(5);
  u.applied_policy.reset();
  model::User stored = u;
  stored.username = "ann";
  for (auto op : std::vector<std::function<void()>>{[&] { s.RemoveLocalCred(stored); },
                                                    [&] { s.AddLocalCred(u, "ann", kPassword); }}) {
    auto err = ErrorOf(op);
    EXPECT_TRUE(err.Has("no applied policy") || std::string(err.what()).find("no applied policy") != std::string::npos)
        << err.what();
  }
  EXPECT_EQ(std::string(ErrorOf([&] { s.RemoveLocalCred(stored); }).what()), "check user drive err: no applied policy");
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_EQ(StoredName(u), u.username);
}

TEST_F(LocalCredTest, ActiveForUserWhoMustChangePasswordStoresPending) {
  auto reported = std::make_shared<Reported>();
  auto& s = Service({.events = std::make_shared<eventcenter::EventCenter>(reported)});
  auto u = NewUser("carl", "", "deactivated");
  u.applied_policy = std::make_shared<model::Policy>(ProfileOf(u, 0));
  u.must_change_password = true;
  std::vector<std::string> seen;
  std::mutex mu;
  auto hooks_225 = s.AddPostUserStatusUpdateFns([&](const model::User& x) {
    std::lock_guard lock(mu);
    seen.push_back(x.status);
  });

  s.UpdateUserStatus(std::nullopt, u, "active", {WithUpdateNosUser(true)});
  EXPECT_EQ(db_->MustQueryRow("SELECT status FROM users WHERE id = $1", {u.basic.id.String()}).Get<std::string>("status"),
            "pending");
  auto on = Calls(pb::OP_SAMBA_USER_ON);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].samba_user_on().username(), "carl");
  s.WaitBackground();
  EXPECT_EQ(seen, std::vector<std::string>{"pending"});
  EXPECT_TRUE(Eventually([&] { return reported->Names() == std::vector<std::string>{"UserReactivatedV1"}; }));
}

TEST_F(LocalCredTest, DeactivatedManagerWithoutDriveReportsOnlyAdminDeactivated) {
  auto reported = std::make_shared<Reported>();
  auto& s = Service({.events = std::make_shared<eventcenter::EventCenter>(reported)});
  auto u = SystemUser(0);
  s.UpdateUserStatus(std::nullopt, u, "deactivated");
  s.WaitBackground();
  EXPECT_TRUE(Eventually([&] { return !reported->Names().empty(); }));
  EXPECT_EQ(reported->Names(), std::vector<std::string>{"AdminDeactivatedV1"});
  // A system name has no SMB access: no SMB call.
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_EQ(db_->MustQueryRow("SELECT status FROM users WHERE id = $1", {u.basic.id.String()}).Get<std::string>("status"),
            "deactivated");
}

TEST_F(LocalCredTest, StatusRefusalsAndDirectoryFailureUndoSmb) {
  auto& s = Service();
  auto u = NewUser("dora");
  u.applied_policy = std::make_shared<model::Policy>(ProfileOf(u, 0));
  EXPECT_EQ(std::string(ErrorOf([&] { s.UpdateUserStatus(std::nullopt, u, "unknown"); }).what()), "invalid user status");
  model::User no_profile = u;
  no_profile.applied_policy.reset();
  EXPECT_TRUE(std::string(ErrorOf([&] { s.UpdateUserStatus(std::nullopt, no_profile, "active"); }).what())
                  .starts_with("check user's drive err"));
  EXPECT_TRUE(daemon_->Requests().empty());

  // Gone from the directory: its update fails and SMB access is switched back.
  control().Call("DELETE", "/directory/users/" + u.basic.id.String());
  auto err = ErrorOf([&] { s.UpdateUserStatus(std::nullopt, u, "deactivated", {WithUpdateNosUser(true)}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("update user status to (deactivated) in nlp-go err")) << err.what();
  EXPECT_EQ(Ops(), (std::vector<pb::Op>{pb::OP_SAMBA_USER_OFF, pb::OP_SAMBA_USER_ON}));
  EXPECT_EQ(db_->MustQueryRow("SELECT status FROM users WHERE id = $1", {u.basic.id.String()}).Get<std::string>("status"),
            "active");
}

TEST_F(LocalCredTest, AdLogonHookHandlesEachUserOnce) {
  auto drives = std::make_shared<Drives>();
  auto& s = Service({.shared_drives = drives});
  auto hook = s.PostSyncADLogonNames();
  hook({}, {});
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_TRUE(drives->lists.empty());

  auto u = NewUser(model::GenSystemUsername(Uuid::NewRandom()), "eve@corp");
  hook({{u.basic.id, "eve@corp"}}, {u.basic.id});
  EXPECT_EQ(Ops(), std::vector<pb::Op>{pb::OP_SAMBA_USER_ON});
  EXPECT_EQ(drives->lists, std::vector<std::string>{"all active"});

  daemon_->ClearRequests();
  hook({}, {Uuid::NewRandom()});
  EXPECT_TRUE(log_.Contains("post sync ad logon names: failed to get user from db by id"));
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(LocalCredTest, AdSambaPermissionFollowsStatusAndAccess) {
  auto& s = Service();
  model::User m;
  m.username = "mgr";
  m.ad_logon_name = "mgr@corp";
  m.status = "active";
  m.group_ids = {model::ManagerGroupID};
  s.UpdateADUserSambaPermission(m);
  EXPECT_EQ(Ops(), (std::vector<pb::Op>{pb::OP_SAMBA_USER_ON, pb::OP_SAMBA_ADMIN_ADD}));
  daemon_->ClearRequests();
  m.status = "deactivated";
  s.UpdateADUserSambaPermission(m);
  EXPECT_EQ(Ops(), (std::vector<pb::Op>{pb::OP_SAMBA_ADMIN_DEL, pb::OP_SAMBA_USER_OFF}));
  daemon_->ClearRequests();
  daemon_->SetFault(pb::OP_SAMBA_ADMIN_DEL, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  EXPECT_TRUE(std::string(ErrorOf([&] { s.UpdateADUserSambaPermission(m); }).what()).starts_with("zdc samba admin del: "));
  EXPECT_EQ(Ops(), std::vector<pb::Op>{pb::OP_SAMBA_ADMIN_DEL});
}

TEST_F(LocalCredTest, RemoteBackupTaskPersonalDrives) {
  model::RemoteBackupTask task;
  task.created_by.username = "ann";
  task.created_by.applied_policy_id = Uuid::NewRandom();
  Uuid other = Uuid::NewRandom();
  task.source_dirs = {"/personal/" + other.String(), "/mydrive", "/mydrive/folder", "/personal/not-an-id",
                      "personal/" + other.String() + "/"};
  auto got = CheckRemoteBackupTaskContainsPersonalDrive(paths_, "/volume1/.srv/.sundrel", task);
  EXPECT_EQ(got.ids, (std::vector<Uuid>{other, task.created_by.applied_policy_id, other}));
  EXPECT_TRUE(got.error.has_value());
}

TEST_F(LocalCredTest, HelpersWithoutCollaborators) {
  auto& s = Service();
  EXPECT_FALSE(s.ValidateUsernamePassword("ann", kPassword));
  EXPECT_EQ(s.GetBackupRestoreState(), 0);
  auto u = NewUser("fay");
  s.FillSysUsername(u);
  EXPECT_EQ(u.username, model::GenSystemUsername(u.basic.id));
  model::User ghost;
  ghost.basic.id = Uuid::NewRandom();
  ghost.password = "stale";
  s.FillUserPassword(ghost);
  EXPECT_TRUE(ghost.password.empty());
  EXPECT_TRUE(log_.Contains("local credential error"));
}

}  // namespace
}  // namespace sundrel::userservice::testing
