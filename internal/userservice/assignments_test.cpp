// The directory assignments against PostgreSQL and the directory stand-in.
#include "internal/userservice/test_fixture.h"

namespace sundrel::userservice::testing {
namespace {

class AssignmentsTest : public UserServiceTest {
 protected:
  model::Uuid SharedDrive(const std::string& name, const std::string& pool, const std::string& type = "shared") {
    auto id = model::Uuid::NewRandom();
    db_->Exec("INSERT INTO shared_drives (id, name, storage_pool_id, type) VALUES ($1, $2, $3, $4)",
              {id.String(), name, pool, type});
    return id;
  }
  void Role(const model::Uuid& drive, const model::User& u) {
    db_->Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
              {drive.String(), u.basic.id.String(), model::RoleEditorID.String()});
  }
  model::Uuid Group(const std::string& name) {
    model::Group g;
    g.name = name;
    g.type = "custom";
    model::CreateGroup(*db_, g);
    return g.basic.id;
  }
  void Join(const model::Uuid& group, const model::User& u) {
    model::GroupsUsers row{group, u.basic.id};
    model::CreateGroupsUsers(*db_, row);
  }
  void GroupRole(const model::Uuid& group, const model::Uuid& drive) {
    db_->Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1, $2, 'shared', $3)",
              {group.String(), drive.String(), model::RoleEditorID.String()});
  }
  std::vector<std::string> Of(const model::User& u) const {
    std::vector<std::string> out;
    json a = Assignments();
    if (!a.contains(u.basic.id.String())) return out;
    for (const auto& s : a[u.basic.id.String()]) out.push_back(s.get<std::string>());
    return out;
  }
  void Report(const std::vector<std::string>& ids = {}) {
    ReportUserAssignmentsToNLP(log_.Logger(), *db_, *directory_, ids);
  }
  model::Member MemberOf(const model::User& u) {
    model::Member m;
    m.user = u;
    return m;
  }
};

using V = std::vector<std::string>;

TEST_F(AssignmentsTest, ReportReplacesEveryUsersAssignments) {
  auto sys = NewUser("qxsys-" + std::string(26, 'a'));
  auto long_name = NewUser("qxsys-" + std::string(25, 'a'));
  auto ann = NewUser("ann");
  auto boss = NewUser("boss");
  Join(model::ManagerGroupID, boss);
  Service().CreatePersonalDrive(ProfileOf(ann, 1), std::nullopt);
  auto empty_pool = SharedDrive("nowhere", "");
  Role(empty_pool, ann);

  Report();
  EXPECT_EQ(Of(sys), V{});
  EXPECT_EQ(Of(long_name), V{"drive:local-access"});
  EXPECT_EQ(Of(ann), (V{"drive:local-access", "drive:personal-drive", "drive:shared-drives"}))
      << "a role on a drive without pool counts for its member";
  EXPECT_EQ(Of(boss), V{"drive:local-access"}) << "a drive without pool does not count for managers";

  SharedDrive("team", kPool);
  SharedDrive("stick", "", "usb");
  Report({boss.basic.id.String()});
  EXPECT_EQ(Of(boss), (V{"drive:local-access", "drive:shared-drives", "drive:usb-drives"}));
}

TEST_F(AssignmentsTest, GroupRolesRaiseFlagsAndEmptyDatabaseSendsNothing) {
  Report();
  EXPECT_TRUE(DirectoryRequests("ReplaceAllUsersAssignments").empty());

  auto ann = NewUser("ann");
  auto g = Group("staff");
  Join(g, ann);
  GroupRole(g, SharedDrive("team", kPool));
  Report();
  EXPECT_EQ(Of(ann), (V{"drive:local-access", "drive:shared-drives"}));
  EXPECT_THROW(Report({"../users"}), vask::errors::Error);
}

TEST_F(AssignmentsTest, ManagersFollowTheExistenceOfDrives) {
  auto boss = NewUser("boss");
  Join(model::ManagerGroupID, boss);
  auto& s = Service();
  s.SyncDriveAdminsAssignments("shared");
  EXPECT_EQ(DirectoryRequests("RemoveUserAssignments").size(), 1u);
  SharedDrive("team", kPool);
  s.SyncDriveAdminsAssignments("shared");
  EXPECT_EQ(DirectoryRequests("AddUserAssignments").size(), 1u);
  EXPECT_EQ(Of(boss), V{"drive:shared-drives"});

  control().Call("DELETE", "/directory/requests");
  s.SyncDriveAdminsAssignments("shared");
  EXPECT_TRUE(DirectoryRequests("AddUserAssignments").empty());
  EXPECT_TRUE(DirectoryRequests("RemoveUserAssignments").empty());
}

// A manager who is also in another group keeps "drive:shared-drives" when
// it leaves one drive while others exist.
TEST_F(AssignmentsTest, ManagersAreNeverRemovalCandidates) {
  auto boss = NewUser("boss");
  Join(model::ManagerGroupID, boss);
  Join(Group("staff"), boss);
  auto t1 = SharedDrive("t1", kPool);
  SharedDrive("t2", kPool);
  model::SharedDrive drive;
  drive.basic.id = t1;
  drive.type.value = "shared";
  drive.members = std::vector<model::Member>{};
  Service().OnSharedDriveUpdateMembers(drive, {MemberOf(boss)});
  EXPECT_TRUE(DirectoryRequests("RemoveUserAssignments").empty());
}

TEST_F(AssignmentsTest, MemberChangesMoveTheAssignment) {
  auto ann = NewUser("ann");    // leaves, no other drive: loses it
  auto bob = NewUser("bob");    // leaves, keeps a role elsewhere
  auto cid = NewUser("cid");    // leaves, reaches drives through a group
  auto dan = NewUser("dan");    // joins
  auto t1 = SharedDrive("t1", kPool);
  auto t2 = SharedDrive("t2", kPool);
  Role(t2, bob);
  auto g = Group("staff");
  Join(g, cid);
  GroupRole(g, t2);
  Role(t1, dan);

  model::SharedDrive drive;
  drive.basic.id = t1;
  drive.type.value = "shared";
  Service().OnSharedDriveUpdateMembers(drive, {MemberOf(ann), MemberOf(bob), MemberOf(cid)});
  auto removed = DirectoryRequests("RemoveUserAssignments");
  ASSERT_EQ(removed.size(), 1u) << removed.dump();
  EXPECT_NE(removed[0].dump().find(ann.basic.id.String()), std::string::npos);
  auto added = DirectoryRequests("AddUserAssignments");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].dump().find(dan.basic.id.String()), std::string::npos);
  EXPECT_EQ(Of(dan), V{"drive:shared-drives"});
}

TEST_F(AssignmentsTest, PersonalDriveUpdatesMoveThePersonalAssignment) {
  auto ann = NewUser("ann");
  auto& s = Service();
  s.UpdatePersonalDriveAssignment("ann", ProfileOf(ann, 3));
  EXPECT_EQ(Of(ann), V{"drive:personal-drive"});
  s.UpdatePersonalDriveAssignment("ann", ProfileOf(ann, 0));
  EXPECT_EQ(Of(ann), V{});
  auto err = ErrorOf([&] { s.UpdatePersonalDriveAssignment("nobody", ProfileOf(ann, 3)); });
  EXPECT_EQ(std::string(err.what()).rfind("get user id err", 0), 0u) << err.what();
}

}  // namespace
}  // namespace sundrel::userservice::testing
