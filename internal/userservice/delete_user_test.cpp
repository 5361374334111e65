// Deleting users and moving personal drives to the trash, against
// PostgreSQL, the daemon stand-in and the directory stand-in.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/model/store.h"
#include "internal/userservice/test_fixture.h"
#include "internal/userservice/trash.h"
#include "internal/xattr/xattr.h"
#include "internal/zdchelper/config.h"
#include "platform/zdcd/accounts.h"

namespace sundrel::userservice::testing {
namespace {

constexpr std::int64_t kQuotaGb = 5;
constexpr std::int64_t kQuotaBytes = kQuotaGb * 1000 * 1000 * 1000;
constexpr const char* kViewerRole = "6b6a37e5-d7f6-4316-98d1-93dab88a9472";

class TrashNotifications final : public DriveNotifications {
 public:
  void NotifyMovedToTrash(const std::string& path) override {
    std::lock_guard lock(mu);
    paths.push_back(path);
  }
  std::mutex mu;
  std::vector<std::string> paths;
};

class DeleteUserTest : public UserServiceTest {
 protected:
  void TearDown() override {
    service_.reset();
    for (const auto& name : accounts_) platform::zdcd::AccountFiles("/etc").Remove(name);
    UserServiceTest::TearDown();
  }

  Collaborators WithOwner() {
    Collaborators c;
    c.console_owner = [this] { return owner_; };
    c.notifications = notes_;
    return c;
  }

  // A user as read from the database, with its account and (quota not 0)
  // its drive; a manager also holds the SMB administrator right.
  model::User StoredUser(const std::string& name, std::int64_t quota, bool manager = false,
                         const std::string& status = "active") {
    auto u = NewUser(name, "", status);
    zdc_->CreateQXUser(name);
    auto profile = ProfileOf(u, quota, quota != 0);
    if (quota != 0) {
      Service(WithOwner()).CreatePersonalDrive(profile, std::nullopt);
    } else {
      model::CreatePolicy(*db_, profile);
    }
    if (manager) {
      db_->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
                {model::ManagerGroupID.String(), u.basic.id.String()});
      zdc_->SambaAdminAdd(name);
    }
    daemon_->ClearRequests();
    return Reload(u.basic.id);
  }
  model::User Reload(const Uuid& id) {
    model::User u;
    model::FirstUser(*db_, u, {"id = $1", {id.String()}});
    return u;
  }

  // Relation rows and share links of the user, and one link of someone else.
  void AddRelationsAndLinks(const model::User& u) {
    const std::string id = u.basic.id.String();
    std::string drive = Uuid::NewRandom().String(), policy = Uuid::NewRandom().String();
    db_->Exec("INSERT INTO shared_drives (id, name) VALUES ($1, 'team')", {drive});
    db_->Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
              {drive, id, kViewerRole});
    db_->Exec("INSERT INTO policies (id, name, quota) VALUES ($1, 'team policy', 0)", {policy});
    db_->Exec("INSERT INTO policies_users (policy_id, user_id) VALUES ($1, $2)", {policy, id});
    for (const auto& [token, by] : std::vector<std::pair<std::string, std::string>>{
             {"link-a", id}, {"link-b", id}, {"link-other", Uuid::NewRandom().String()}}) {
      db_->Exec(
          "INSERT INTO file_sharings (token, type, created_by, updated_at) "
          "VALUES ($1, 'file', $2, '2020-01-02T03:04:05Z')",
          {token, by});
    }
  }

  // Every row (as JSON text) that a deletion may touch.
  std::vector<std::string> Snapshot(const model::User& u) const {
    std::vector<std::string> out;
    const std::string id = u.basic.id.String();
    for (const auto& [table, cond] : std::vector<std::pair<std::string, std::string>>{
             {"users", "id = $1"},
             {"policies", "id = (SELECT applied_policy_id FROM users WHERE id = $1) OR name = 'team policy'"},
             {"groups_users", "user_id = $1"},
             {"policies_users", "user_id = $1"},
             {"shared_drives_users_roles", "user_id = $1"},
             {"file_sharings", "$1::uuid IS NOT NULL"}}) {
      for (const auto& r :
           db_->Query(fmt::format("SELECT to_jsonb(t)::text AS j FROM {} t WHERE {} ORDER BY 1", table, cond), {id})) {
        out.push_back(table + " " + r.Get<std::string>("j"));
      }
    }
    return out;
  }
  std::int64_t Count(const std::string& sql, const std::vector<vask::database::Value>& args) const {
    return db_->MustQueryRow(sql, args).Get<std::int64_t>(0);
  }

  std::string TrashPath(const std::string& name) const {
    return (root_ / "volume" / kPool / ".srv" / ".sundrel" / ".trashcan" / "homes" / name).string();
  }
  std::vector<pb::Op> Ops() const {
    std::vector<pb::Op> ops;
    for (const auto& r : daemon_->Requests()) ops.push_back(r.op());
    return ops;
  }
  std::int64_t Limit(const std::string& path) const { return zdc_->DriveQuotaGet(path, false)->limit; }

  Uuid owner_ = Uuid::NewRandom();
  std::shared_ptr<TrashNotifications> notes_ = std::make_shared<TrashNotifications>();
  std::vector<std::string> accounts_;
};

TEST_F(DeleteUserTest, DriveGoesToFirstFreeTrashNameAndRowsLeave) {
  auto events = std::make_shared<RecordedEvents>();
  Collaborators c = WithOwner();
  c.events = RecordedEvents::Center(events);
  // The trash folder goes to the drive account the service was given.
  c.drive_config.drive_user_id = 4321;
  auto& s = Service(c);
  auto u = StoredUser("ann", kQuotaGb, true);
  AddRelationsAndLinks(u);
  fs::create_directories(TrashPath("ann"));
  std::vector<std::string> deleted;
  auto hooks_141 = s.AddPostUserDeleteFns([&](const model::User& x) { deleted.push_back(x.username); });

  s.DeleteUser(std::nullopt, u, {WithDeleteManagerPerm(true), WithDeleteNosUser(true)});

  EXPECT_TRUE(fs::is_directory(TrashPath("ann (1)")));
  EXPECT_TRUE(fs::is_directory(TrashPath("ann")));
  EXPECT_FALSE(fs::exists(DrivePath("ann")));
  auto profile =
      db_->MustQueryRow("SELECT name, quota, enable FROM policies WHERE id = $1", {u.applied_policy_id.String()});
  EXPECT_EQ(profile.Get<std::string>("name"), "ann (1)");
  EXPECT_EQ(profile.Get<std::int64_t>("quota"), -1);
  EXPECT_FALSE(profile.Get<bool>("enable"));
  const std::string id = u.basic.id.String();
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1", {id}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM groups_users WHERE user_id = $1", {id}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings WHERE created_by = $1", {owner_.String()}), 2);
  EXPECT_EQ(
      Count("SELECT count(*) FROM file_sharings WHERE token = 'link-other' AND created_by = $1", {owner_.String()}), 0);

  auto moves = Calls(pb::OP_DRIVE_MOVE_TO_TRASH);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].drive_move_to_trash().source_path(), DrivePath("ann"));
  EXPECT_EQ(moves[0].drive_move_to_trash().target_path(), TrashPath("ann (1)"));
  EXPECT_TRUE(moves[0].drive_move_to_trash().with_deferred_deletion());
  EXPECT_EQ(Calls(pb::OP_DRIVE_QUOTA_SET).at(0).drive_quota_set().limit(), "none");
  std::vector<pb::Op> tail = {pb::OP_SAMBA_ADMIN_DEL, pb::OP_SAMBA_USER_OFF, pb::OP_USER_DEL};
  auto ops = Ops();
  EXPECT_TRUE(std::search(ops.begin(), ops.end(), tail.begin(), tail.end()) != ops.end());
  EXPECT_EQ(daemon_->State()["samba"]["admins"]["ann"], false);

  struct stat st {};
  ASSERT_EQ(::stat(TrashPath("ann (1)").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);

  s.WaitBackground();
  EXPECT_EQ(notes_->paths, std::vector<std::string>{TrashPath("ann (1)")});
  ASSERT_TRUE(Eventually([&] { return !events->Messages().empty() && !events->Legacy().empty(); }));
  EXPECT_EQ(events->Messages().at(0).first, "AdminRemovedWithDriveV1");
  EXPECT_EQ(events->Legacy(), std::vector<std::string>{"adminDeletedWithPersonalDrive"});
  // Without a shared-drive manager the refresh of all active drives says it skipped.
  EXPECT_TRUE(log_.Contains("skipped active shared drives samba config"));
  EXPECT_EQ(deleted, std::vector<std::string>{"ann"});
  EXPECT_EQ(DirectoryRequests("DeleteUser").size(), 1u);
  EXPECT_TRUE(log_.Contains("transferred 2 file sharings from user " + id + " to console owner"));
  EXPECT_TRUE(log_.Contains("deleted user ann (" + id + ") successfully"));
}

TEST_F(DeleteUserTest, FailedAccountDeletionPutsEverythingBack) {
  auto& s = Service(WithOwner());
  auto u = StoredUser("ann", kQuotaGb, true);
  AddRelationsAndLinks(u);
  fs::create_directories(TrashPath("ann"));
  const auto before = Snapshot(u);
  bool announced = false;
  auto hooks_197 = s.AddPostUserDeleteFns([&](const model::User&) { announced = true; });
  daemon_->SetFault(pb::OP_USER_DEL, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});

  auto err = ErrorOf([&] { s.DeleteUser(std::nullopt, u, {WithDeleteManagerPerm(true)}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("delete zdc user err: zdc user del err: ")) << err.what();

  EXPECT_EQ(Snapshot(u), before);
  EXPECT_TRUE(fs::is_directory(DrivePath("ann")));
  EXPECT_FALSE(fs::exists(TrashPath("ann (1)")));
  EXPECT_EQ(Limit(DrivePath("ann")), kQuotaBytes);
  EXPECT_EQ(daemon_->State()["samba"]["admins"]["ann"], true);
  s.WaitBackground();
  EXPECT_FALSE(announced);
  EXPECT_TRUE(notes_->paths.empty());
}

TEST_F(DeleteUserTest, FailedDeletionKeepsTheUserAsRecipientOfShareLinks) {
  auto& s = Service(WithOwner());
  auto u = StoredUser("ann", kQuotaGb);
  const std::string other = Uuid::NewRandom().String();
  std::vector<std::string> links;
  for (const char* token : {"link-a", "link-b"}) {
    links.push_back(db_->MustQueryRow("INSERT INTO file_sharings (token, type, created_by) VALUES ($1, 'file', $2) "
                                      "RETURNING id::text AS id",
                                      {std::string(token), other})
                        .Get<std::string>("id"));
    db_->Exec("INSERT INTO file_sharings_users (file_sharing_id, user_id) VALUES ($1, $2)",
              {links.back(), u.basic.id.String()});
  }
  auto recipients = [&] {
    std::vector<std::string> out;
    for (const auto& r : db_->Query("SELECT file_sharing_id::text || ' ' || user_id::text AS r FROM file_sharings_users "
                                    "ORDER BY 1")) {
      out.push_back(r.Get<std::string>("r"));
    }
    return out;
  };
  const auto before = recipients();
  ASSERT_EQ(before.size(), 2u);
  daemon_->SetFault(pb::OP_USER_DEL, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});

  ErrorOf([&] { s.DeleteUser(std::nullopt, u); });

  EXPECT_EQ(recipients(), before);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1", {u.basic.id.String()}), 1);
}

TEST_F(DeleteUserTest, FailedDeletionOfAnUnlimitedDriveLeavesItUnlimited) {
  auto& s = Service(WithOwner());
  auto u = StoredUser("ann", -1);
  daemon_->SetFault(pb::OP_USER_DEL, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});

  ErrorOf([&] { s.DeleteUser(std::nullopt, u); });

  EXPECT_TRUE(fs::is_directory(DrivePath("ann")));
  auto sets = Calls(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].drive_quota_set().path(), DrivePath("ann"));
  EXPECT_EQ(sets[1].drive_quota_set().limit(), "none");
  // The stand-in keeps a limit only for drives that have one.
  // Held by name: the loop walks a part of it.
  auto state = daemon_->State();
  for (const auto& [path, limit] : state["quotas"].items()) {
    EXPECT_FALSE(path.ends_with("homes/ann")) << path << " holds a limit of " << limit;
  }
}

TEST_F(DeleteUserTest, FailingPreDeleteHookStopsBeforeAnythingMoves) {
  auto& s = Service(WithOwner());
  auto u = StoredUser("ann", kQuotaGb);
  std::vector<int> ran;
  auto hooks_268 = s.AddPreUserDeleteFns([&](const model::User&) { ran.push_back(1); },
                        [&](const model::User&) {
                          ran.push_back(2);
                          throw vask::errors::Internal("shadow account busy");
                        },
                        [&](const model::User&) { ran.push_back(3); });

  auto err = ErrorOf([&] { s.DeleteUser(std::nullopt, u); });
  EXPECT_EQ(std::string(err.what()), "pre user delete functions: shadow account busy");
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_TRUE(fs::is_directory(DrivePath("ann")));
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1", {u.basic.id.String()}), 1);
}

TEST_F(DeleteUserTest, WithoutKnownConsoleOwnerNothingIsDeleted) {
  for (bool absent : {true, false}) {
    SCOPED_TRACE(absent ? "no owner lookup" : "nil owner id");
    service_.reset();
    Collaborators c = WithOwner();
    if (absent) {
      c.console_owner = nullptr;
    } else {
      c.console_owner = [] { return Uuid{}; };
    }
    auto& s = Service(c);
    const std::string name = absent ? "ann" : "bob";
    auto u = StoredUser(name, kQuotaGb);
    AddRelationsAndLinks(u);
    const auto before = Snapshot(u);

    auto err = ErrorOf([&] { s.DeleteUser(std::nullopt, u); });
    EXPECT_EQ(std::string(err.what()), "delete db user err: cannot delete user: console owner ID not available");
    EXPECT_EQ(Snapshot(u), before);
    EXPECT_TRUE(fs::is_directory(DrivePath(name)));
    EXPECT_EQ(Limit(DrivePath(name)), kQuotaBytes);
    EXPECT_TRUE(Calls(pb::OP_USER_DEL).empty());
    db_->Exec("DELETE FROM file_sharings");
    db_->Exec("DELETE FROM policies WHERE name = 'team policy'");
    db_->Exec("DELETE FROM shared_drives");
  }
}

TEST_F(DeleteUserTest, UserWithoutDriveLosesItsProfileAndIsAnnouncedUnderItsName) {
  auto& s = Service(WithOwner());
  auto u = StoredUser("ann", 0);
  db_->Exec("UPDATE policies SET name = 'Ann Drive' WHERE id = $1", {u.applied_policy_id.String()});
  u = Reload(u.basic.id);
  ASSERT_TRUE(u.Name().empty());
  std::vector<std::string> names;
  std::mutex mu;
  auto record = [&](const model::User& x) {
    std::lock_guard lock(mu);
    names.push_back(x.first_name + "|" + x.last_name);
  };
  auto hooks_323 = s.AddPreUserDeleteFns(record);
  auto hooks_324 = s.AddPostUserDeleteFns(record);
  // Gone from the directory already: only a warning.
  control().Call("DELETE", "/directory/users/" + u.basic.id.String());

  s.DeleteUser(std::nullopt, u, {WithDeleteNosUser(true)});

  EXPECT_TRUE(Calls(pb::OP_DRIVE_MOVE_TO_TRASH).empty());
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1", {u.basic.id.String()}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE id = $1", {u.applied_policy_id.String()}), 0);
  EXPECT_TRUE(log_.Contains("failed to delete user " + u.basic.id.String() + " from nlp-go"));
  s.WaitBackground();
  EXPECT_EQ(names, (std::vector<std::string>{"Ann Drive|", "Ann Drive|"}));
  EXPECT_TRUE(notes_->paths.empty());
}

TEST_F(DeleteUserTest, SmbSwitchOffFollowsStatusAndAccess) {
  struct Case {
    std::string name, status;
    bool system_name, off_fails, expect_off;
  };
  const std::vector<Case> cases = {
      {"ann", "active", false, false, true},
      {"bob", "deactivated", false, false, false},
      {"cid", "active", false, true, true},
      {"", "active", true, false, false},
  };
  auto& s = Service(WithOwner());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + " " + tc.status);
    daemon_->ClearFaults();
    log_.Clear();
    std::string name = tc.name;
    if (tc.system_name) name = model::GenSystemUsername(Uuid::NewRandom());
    auto u = StoredUser(name, 0, false, tc.status);
    if (tc.off_fails) daemon_->SetFault(pb::OP_SAMBA_USER_OFF, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});

    s.DeleteUser(std::nullopt, u);

    EXPECT_EQ(Calls(pb::OP_SAMBA_USER_OFF).size(), tc.expect_off ? 1u : 0u);
    EXPECT_EQ(Calls(pb::OP_USER_DEL).size(), 1u);
    EXPECT_EQ(log_.Contains("zdc samba user off err"), tc.off_fails);
    // Only a user with SMB access makes the shared drives' SMB configuration refresh.
    EXPECT_EQ(log_.Contains("skipped active shared drives samba config"), !tc.system_name);
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1", {u.basic.id.String()}), 0);
  }
}

TEST_F(DeleteUserTest, DeletedByAttributeNamesThePerformersAccount) {
  ASSERT_TRUE(platform::zdcd::AccountFilesAreCopies("/etc", layout().fs_dir + "/etc"));
  auto account = platform::zdcd::AccountFiles("/etc").Add("deladmin", "");
  accounts_.push_back("deladmin");
  struct Case {
    std::string user;
    std::optional<std::string> performer;
    std::optional<std::string> attribute;  // none: not set
  };
  const std::vector<Case> cases = {
      {"ann", std::nullopt, std::nullopt},
      {"bob", "deladmin", std::to_string(account.uid)},
      {"cid", "nobody-here", ""},
  };
  auto& s = Service(WithOwner());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto u = StoredUser(tc.user, kQuotaGb);
    std::optional<model::User> performer;
    if (tc.performer) {
      performer.emplace();
      performer->username = *tc.performer;
    }
    s.DeleteUser(performer, u);
    const std::string path = TrashPath(tc.user);
    char buf[64] = {};
    ssize_t n = ::getxattr(path.c_str(), xattr::kDeleteBy, buf, sizeof(buf));
    if (!tc.attribute) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ENODATA);
    } else {
      ASSERT_GE(n, 0) << std::strerror(errno);
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), *tc.attribute);
    }
  }
  EXPECT_TRUE(log_.Contains("get admin id by username (nobody-here) err"));
}

TEST_F(DeleteUserTest, FailureAfterTheMoveBringsTheDriveBack) {
  for (pb::Op op : {pb::OP_DRIVE_QUOTA_GET, pb::OP_DRIVE_QUOTA_SET}) {
    SCOPED_TRACE(pb::Op_Name(op));
    daemon_->ClearFaults();
    auto& s = Service(WithOwner());
    const std::string name = op == pb::OP_DRIVE_QUOTA_GET ? "ann" : "bob";
    auto u = StoredUser(name, kQuotaGb);
    const auto before = Snapshot(u);
    daemon_->SetFault(op, {.status = pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});

    auto err = ErrorOf([&] { s.DeleteUser(std::nullopt, u); });
    EXPECT_TRUE(std::string(err.what()).starts_with("delete user drive err: failed to ")) << err.what();
    EXPECT_TRUE(fs::is_directory(DrivePath(name)));
    EXPECT_FALSE(fs::exists(TrashPath(name)));
    EXPECT_EQ(Limit(DrivePath(name)), kQuotaBytes);
    EXPECT_EQ(Snapshot(u), before);
  }
}

TEST_F(DeleteUserTest, RecordWithoutProfileIsRefused) {
  auto& s = Service(WithOwner());
  auto u = StoredUser("ann", kQuotaGb);
  u.applied_policy.reset();
  EXPECT_EQ(std::string(ErrorOf([&] { s.DeleteUser(std::nullopt, u); }).what()),
            "user's storage profile cannot be nil");
  EXPECT_EQ(std::string(ErrorOf([&] {
              MoveUserDriveToTrash(log_.Logger(), *zdc_, *db_, paths_, std::nullopt, u, zdchelper::Config{}.drive_user_id);
            }).what()),
            "user (" + u.basic.id.String() + ") applied policy is nil");
  EXPECT_TRUE(daemon_->Requests().empty());
}

}  // namespace
}  // namespace sundrel::userservice::testing
