#include <algorithm>
#include <set>

#include "internal/group/helper.h"
#include "internal/shareddrive/manager_test_fixture.h"

namespace sundrel::shareddrive::testing {
namespace {

platform::zdcd::Fault Fail() {
  platform::zdcd::Fault f;
  f.status = pb::STATUS_INTERNAL_SERVER_ERROR;
  return f;
}

std::set<std::string> Names(const std::vector<model::SharedDrive>& drives) {
  std::set<std::string> out;
  for (const auto& d : drives) out.insert(d.name);
  return out;
}

// Group membership as the test sets it; the other lookups answer empty.
class FakeGroups final : public group::GroupHelper {
 public:
  std::map<std::string, std::vector<std::string>> groups_of;  // user id -> group ids

  std::vector<std::string> ExpandDriveUserIDsWithGroup(const vask::ctx::Context&, const std::string&,
                                                       const std::vector<std::string>& user_ids) override {
    return user_ids;
  }
  std::vector<model::Group> GetAllGroups(const vask::ctx::Context&) override { return {}; }
  model::Group GetGroup(const vask::ctx::Context&, const model::Uuid&) override {
    throw vask::errors::NotFound("no group");
  }
  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context&, const std::string& user_id) override {
    auto it = groups_of.find(user_id);
    return it == groups_of.end() ? std::vector<std::string>{} : it->second;
  }
  group::UserGroupMap GetUserGroupMap(const vask::ctx::Context&, const std::vector<std::string>&) override {
    return {};
  }
  std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context&, const std::vector<std::string>&) override {
    return {};
  }
};

// Drives: "mine" (ann is editor), "theirs" (bob is viewer, ann's group is
// editor), "empty" (no one), "isolated" (ann is viewer, NFS-isolated), and
// a USB row where ann is a member.
class ListTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
    boss_ = AddUser("boss", true);
    group_.name = "staff";
    model::CreateGroup(db(), group_);
    manager_->Create(Options("mine", {MemberOf(ann_, "editor")}));
    CreateOptions theirs = Options("theirs", {MemberOf(bob_, "viewer")});
    theirs.groups = {{group_.basic.id, "editor"}};
    manager_->Create(theirs);
    manager_->Create(Options("empty"));
    model::SharedDrive iso = manager_->Create(Options("isolated", {MemberOf(ann_, "viewer")}));
    db().Exec("UPDATE shared_drives SET nfs_isolated = true WHERE id = $1", {iso.basic.id.String()});
    model::Uuid usb = model::Uuid::NewRandom();
    db().Exec("INSERT INTO shared_drives (id, type, name, status) VALUES ($1, 'usb', 'stick', 'active')", {usb.String()});
    db().Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
              {usb.String(), ann_.basic.id.String(), model::RoleEditorID.String()});
  }

  model::User ann_, bob_, boss_;
  model::Group group_;
};

TEST_F(ListTest, VisibilityByUser) {
  struct Case {
    const char* what;
    std::vector<GetOption> opts;
    std::set<std::string> want;
  } cases[] = {
      {"everyone", {}, {"mine", "theirs", "empty"}},
      {"manager", {WithUserID(boss_.basic.id)}, {"mine", "theirs", "empty"}},
      {"member without groups", {WithUserID(ann_.basic.id)}, {"mine"}},
      {"member of another drive", {WithUserID(bob_.basic.id)}, {"theirs"}},
      {"isolated included", {WithUserID(ann_.basic.id), WithNFSIsolated(true)}, {"mine", "isolated"}},
      {"isolated for everyone", {WithNFSIsolated(true)}, {"mine", "theirs", "empty", "isolated"}},
      {"nil user is everyone", {WithUserID(model::kNilUuid)}, {"mine", "theirs", "empty"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(manager_->GetSharedDrives(c.opts)), c.want) << c.what;
  }
}

TEST_F(ListTest, VisibilityThroughGroups) {
  model::User carl = AddUser("carl");
  auto groups = std::make_shared<FakeGroups>();
  groups->groups_of[ann_.basic.id.String()] = {group_.basic.id.String()};
  groups->groups_of[carl.basic.id.String()] = {group_.basic.id.String(), model::Uuid::NewRandom().String()};
  group_slot_.Set(groups);
  struct Case {
    const char* what;
    std::vector<GetOption> opts;
    std::set<std::string> want;
  } cases[] = {
      {"member and group member", {WithUserID(ann_.basic.id)}, {"mine", "theirs"}},
      {"group member only", {WithUserID(carl.basic.id)}, {"theirs"}},
      {"group member, isolated included", {WithUserID(ann_.basic.id), WithNFSIsolated(true)},
       {"mine", "theirs", "isolated"}},
      {"group member, deactivated only", {WithUserID(ann_.basic.id), WithStatus("deactivated")}, {}},
  };
  for (const Case& c : cases) {
    auto drives = manager_->GetSharedDrives(c.opts);
    EXPECT_EQ(Names(drives), c.want) << c.what;
    EXPECT_EQ(drives.size(), c.want.size()) << c.what << ": each drive once";
  }
  group_slot_.Set(nullptr);
}

TEST_F(ListTest, StatusFilterAndMembers) {
  Deactivate("empty");
  EXPECT_EQ(Names(manager_->GetSharedDrives({WithStatus("deactivated")})), (std::set<std::string>{"empty"}));
  EXPECT_EQ(Names(manager_->GetSharedDrives({WithStatus("active")})), (std::set<std::string>{"mine", "theirs"}));

  auto drives = manager_->GetSharedDrives({WithMembers(), WithGroups(), WithEncryption()});
  auto it = std::find_if(drives.begin(), drives.end(), [](const auto& d) { return d.name == "theirs"; });
  ASSERT_NE(it, drives.end());
  ASSERT_TRUE(it->members.has_value());
  ASSERT_EQ(it->members->size(), 1u);
  EXPECT_EQ(it->members->at(0).user.username, "bob");
  EXPECT_EQ(it->members->at(0).role, "viewer");
  ASSERT_TRUE(it->groups.has_value());
  ASSERT_EQ(it->groups->size(), 1u);
  EXPECT_EQ(it->groups->at(0).role, "editor");
  EXPECT_EQ(it->encryption_status, model::EncryptionStatus::kUnencrypted);
}

TEST_F(ListTest, FailedManagerCheckFailsTheListing) {
  db().Exec("ALTER TABLE groups_users RENAME TO groups_users_gone");
  vask::errors::Error err = ErrorOf([&] { manager_->GetSharedDrives({WithUserID(ann_.basic.id)}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("got shared drive db records err: check manager failed: "))
      << err.what();
  db().Exec("ALTER TABLE groups_users_gone RENAME TO groups_users");
}

TEST_F(ListTest, UsageFailureIsZeroInListsAndAnErrorForOneDrive) {
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_GET, Fail());
  for (const auto& d : manager_->GetSharedDrives({WithUsage()})) EXPECT_EQ(d.usage, 0) << d.name;
  vask::errors::Error err = ErrorOf([&] { manager_->GetSharedDrive("mine", {WithUsageFlush()}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("zdc quota get err: ")) << err.what();
  auto gets = RequestsOf(pb::OP_DRIVE_QUOTA_GET);
  ASSERT_FALSE(gets.empty());
  EXPECT_FALSE(gets.back().drive_quota_get().with_writes_uncommitted());
}

TEST_F(ListTest, GetSharedDriveByName) {
  model::SharedDrive missing = manager_->GetSharedDrive("ghost", {WithMembers()});
  EXPECT_TRUE(missing.basic.id.IsNil());
  model::SharedDrive mine = manager_->GetSharedDrive("mine", {WithMembers(), WithEncryption()});
  EXPECT_FALSE(mine.basic.id.IsNil());
  ASSERT_TRUE(mine.members.has_value());
  EXPECT_EQ(mine.members->size(), 1u);
  EXPECT_EQ(mine.encryption_status, model::EncryptionStatus::kUnencrypted);
}

TEST_F(ManagerTest, BatchStatusChanges) {
  model::SharedDrive a = manager_->Create(Options("a"));
  manager_->Create(Options("b"));
  Deactivate("b");
  ASSERT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kUpdate).size() == 1; }));

  OperateResult r = manager_->OperateSharedDrives(model::kDriveBatchOpDeactivate, {"a", "b"});
  ASSERT_EQ(r.succeeded.size(), 1u);
  EXPECT_EQ(r.succeeded[0].name, "a");
  EXPECT_EQ(r.succeeded[0].status, "deactivated");
  EXPECT_EQ(r.failed, std::vector<std::string>{"b"});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Has(kErrNotActive)) << r.error->what();
  EXPECT_FALSE(fs::exists(ShareFile(a.basic.id)));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = 'a' AND deactivated_at IS NOT NULL"), 1);

  r = manager_->OperateSharedDrives(model::kDriveBatchOpActivate, {"a"});
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(fs::exists(ShareFile(a.basic.id)));
  // Activating an active drive fails, and the change is still announced.
  r = manager_->OperateSharedDrives(model::kDriveBatchOpActivate, {"a"});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Has(kErrNotDeactivated));
  EXPECT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kUpdate).size() == 5; }));
  for (const auto& e : events_.Of(shareddriveevent::Action::kUpdate)) EXPECT_TRUE(shareddriveevent::HasUpdateStatus(e.Extras()));
}

TEST_F(ManagerTest, FailedShareRemovalKeepsTheDriveActive) {
  model::SharedDrive a = manager_->Create(Options("a"));
  daemon_->SetFault(pb::OP_SAMBA_SHAREDELETE, Fail());
  OperateResult r = manager_->OperateSharedDrives(model::kDriveBatchOpDeactivate, {"a"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = 'a' AND status = 'active'"), 1);
}

TEST_F(ManagerTest, UnknownBatchOperation) {
  manager_->Create(Options("a"));
  EXPECT_FALSE(manager_->OperateSharedDrives("rename", {}).error);
  OperateResult r = manager_->OperateSharedDrives("rename", {"a"});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Has(kErrInvalidBatchOperation));
  EXPECT_TRUE(r.succeeded.empty());
  EXPECT_TRUE(r.failed.empty());
}

TEST_F(ManagerTest, NFSIsolationRemovesShareAndQuota) {
  model::SharedDrive a = manager_->Create(Options("a"));
  CreateOptions unlimited = Options("u");
  unlimited.quota = -1;
  model::SharedDrive u = manager_->Create(unlimited);
  ASSERT_TRUE(fs::exists(ShareFile(a.basic.id)));
  ASSERT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kCreate).size() == 2; }));
  daemon_->ClearRequests();

  manager_->ApplyNFSIsolation({a.basic.id});
  EXPECT_FALSE(fs::exists(ShareFile(a.basic.id)));
  auto quotas = RequestsOf(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].drive_quota_set().path(), DriveDir("a").string());
  EXPECT_EQ(quotas[0].drive_quota_set().limit(), "none");
  EXPECT_EQ(Count("SELECT quota FROM shared_drives WHERE id = $1", {a.basic.id.String()}), -1);
  ASSERT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kUpdate).size() == 1; }));
  EXPECT_EQ(events_.Of(shareddriveevent::Action::kUpdate)[0].shared_drive.settings.quota, -1);

  daemon_->ClearRequests();
  manager_->ApplyNFSIsolation({u.basic.id});
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_QUOTA_SET).empty());
  EXPECT_EQ(RequestsOf(pb::OP_SAMBA_SHAREDELETE).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kUpdate).size() == 2; }));

  // A drive that is gone: its share is still removed, and nothing is announced.
  manager_->ApplyNFSIsolation({model::Uuid::NewRandom()});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(events_.Of(shareddriveevent::Action::kUpdate).size(), 2u);
}

TEST_F(ManagerTest, NFSIsolationJoinsFailures) {
  model::SharedDrive a = manager_->Create(Options("a"));
  daemon_->SetFault(pb::OP_SAMBA_SHAREDELETE, Fail());
  vask::errors::Error err = ErrorOf([&] { manager_->ApplyNFSIsolation({a.basic.id}); });
  EXPECT_TRUE(std::string(err.what()).starts_with("drive " + a.basic.id.String() + ": ")) << err.what();
  // The quota is cleared all the same.
  EXPECT_EQ(Count("SELECT quota FROM shared_drives WHERE id = $1", {a.basic.id.String()}), -1);
}

TEST_F(ManagerTest, ConnectionSwitches) {
  model::SharedDrive a = manager_->Create(Options("a"));
  manager_->DisableSambaConnection("a");
  EXPECT_FALSE(fs::exists(ShareFile(a.basic.id)));
  manager_->EnableSambaConnection("a");
  EXPECT_TRUE(fs::exists(ShareFile(a.basic.id)));

  daemon_->ClearRequests();
  manager_->DisableNFSConnection("a");  // no NFS rules: nothing to remove
  EXPECT_TRUE(daemon_->Requests().empty());

  EXPECT_TRUE(ErrorOf([&] { manager_->DisableSambaConnection("ghost"); }).Has(db::kErrRecordNotFound));
}

TEST_F(ManagerTest, DeduplicationFlag) {
  model::SharedDrive a = manager_->Create(Options("a"));
  manager_->SetDeduplicationEverEnabled(a.basic.id.String());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE deduplication_ever_enabled"), 1);
  EXPECT_NO_THROW(manager_->SetDeduplicationEverEnabled(model::Uuid::NewRandom().String()));
}

}  // namespace
}  // namespace sundrel::shareddrive::testing
