/*
 * Exercises creation and deletion of shared drives through the manager, checking the database
 * rows, the requests that reached the test daemon, the files on disk and the published events.
 * Creation tests provoke a failure at a chosen step and verify that what came before it is undone
 * and what comes after it never happens. Deletion tests add recording hooks and follow the same
 * traces for deactivated, active, unknown and USB drives. Daemon requests accumulate, so tests
 * clear them after their preparations when they want to judge a single call.
 */
#include <atomic>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/shareddrive/manager_test_fixture.h"
#include "internal/zdchelper/config.h"

namespace sundrel::shareddrive::testing {
namespace {

using nlohmann::json;

json ReadJSON(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

// Refuses one request and then lets later ones of the same operation through, so cleanup or a
// retry is not hit again.
platform::zdcd::Fault FailOnce() {
  platform::zdcd::Fault f;
  f.status = pb::STATUS_INTERNAL_SERVER_ERROR;
  f.times = 1;
  return f;
}

// The group is returned after the insert so that tests can put its basic.id into a drive's group
// list.
model::Group AddGroup(db::DB& d, const std::string& name) {
  model::Group g;
  g.name = name;
  model::CreateGroup(d, g);
  return g;
}

TEST_F(ManagerTest, CreateStoresRowsFolderQuotaShareAndOneEvent) {
  model::User ed = AddUser("ed"), vi = AddUser("vi");
  model::SharedDrive d = manager_->Create(Options("team", {MemberOf(ed, "editor"), MemberOf(vi, "viewer")}));

  EXPECT_FALSE(d.basic.id.IsNil());
  EXPECT_EQ(d.type.value, "shared");
  EXPECT_EQ(d.status, "active");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE id = $1 AND quota = 5", {d.basic.id.String()}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles WHERE shared_drive_id = $1 AND role_id = $2",
                  {d.basic.id.String(), model::RoleEditorID.String()}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles WHERE shared_drive_id = $1 AND role_id = $2",
                  {d.basic.id.String(), model::RoleViewerID.String()}),
            1);

  auto creates = RequestsOf(pb::OP_DRIVE_CREATE);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].drive_create().path(), DriveDir("team").string());
  // The configured drive user is sent as both user and group of the folder.
  EXPECT_EQ(creates[0].drive_create().user(), zdchelper::Config{}.drive_user);
  EXPECT_EQ(creates[0].drive_create().group(), zdchelper::Config{}.drive_user);
  EXPECT_TRUE(fs::is_directory(DriveDir("team") / ".data"));
  auto quotas = RequestsOf(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(quotas.size(), 1u);
  // The quota of 5 stored in the row is in gigabytes; the daemon gets it in bytes, 5 *
  // 1,000,000,000.
  EXPECT_EQ(quotas[0].drive_quota_set().limit(), "5000000000");
  ASSERT_TRUE(fs::exists(ShareFile(d.basic.id)));
  EXPECT_EQ(ReadJSON(ShareFile(d.basic.id))["share_drive"]["name"], "team");

  // Events arrive asynchronously, so the test first waits for one, then pauses briefly to let an
  // unwanted second one show up before counting.
  ASSERT_TRUE(Eventually([&] { return !events_.Events().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = events_.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, shareddriveevent::Action::kCreate);
  EXPECT_EQ(got[0].shared_drive.basic.id, d.basic.id);
}

TEST_F(ManagerTest, QuotaTextSentToTheDaemon) {
  struct Case {
    std::optional<std::int64_t> quota;
    // A quota of -1 means unlimited and is sent as a word, not as a number.
    std::string limit;
  } cases[] = {{-1, "none"}, {5, "5000000000"}, {1, "1000000000"}};
  int n = 0;
  for (const Case& c : cases) {
    // Cleared in each round so that the single expected quota request belongs to this case.
    daemon_->ClearRequests();
    // Drive names must be unique, hence q0, q1 and q2.
    CreateOptions o = Options("q" + std::to_string(n++));
    o.quota = c.quota;
    manager_->Create(o);
    auto quotas = RequestsOf(pb::OP_DRIVE_QUOTA_SET);
    ASSERT_EQ(quotas.size(), 1u);
    EXPECT_EQ(quotas[0].drive_quota_set().limit(), c.limit);
  }
}

TEST_F(ManagerTest, FailedQuotaUndoesRowsGroupsShareAndFolder) {
  model::User ed = AddUser("ed");
  model::Group g = AddGroup(db(), "staff");
  CreateOptions o = Options("team", {MemberOf(ed, "editor")});
  o.groups = {{g.basic.id, "viewer"}};
  // The quota comes after the folder and the rows but before the share and the event, so this one
  // refusal tests both the undo and the steps that must not start.
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, FailOnce());

  vask::errors::Error err = ErrorOf([&] { manager_->Create(o); });
  // The prefix names the step that failed; errors during the rollback must not replace it.
  EXPECT_TRUE(std::string(err.what()).starts_with("zdc quota set err: ")) << err.what();

  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  // The undo deletes the drive row and the group relations but does not name this table, so the
  // member rows have to disappear together with the drive row.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM groups_drives_roles"), 0);
  // The directory may not exist at all if no share was ever written, which is just as good as an
  // empty one.
  EXPECT_TRUE(!fs::exists(dir_ / "samba") || fs::is_empty(dir_ / "samba"));
  EXPECT_TRUE(RequestsOf(pb::OP_SAMBA_SHAREUPDATE).empty());
  auto deletes = RequestsOf(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].drive_delete().path(), DriveDir("team").string());
  EXPECT_TRUE(deletes[0].drive_delete().with_deferred_deletion());
  EXPECT_FALSE(fs::exists(DriveDir("team")));
  // There is nothing to wait for when no event is expected, so a short pause gives a stray one the
  // time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(ManagerTest, ExistingNameConflictsBeforeTheDaemonIsAsked) {
  // The first creation is the real owner of the folder, and the file put into it would be lost if
  // the second attempt ran an undo step for that path.
  manager_->Create(Options("team"));
  { std::ofstream(DriveDir("team") / ".data" / "keep.txt") << "precious"; }
  daemon_->ClearRequests();

  vask::errors::Error err = ErrorOf([&] { manager_->Create(Options("team")); });
  EXPECT_TRUE(err.Has(kErrNameConflict)) << err.what();
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_CREATE).empty());
  // No deletion may be requested, because the second attempt stopped before it had made anything.
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_DELETE).empty());
  EXPECT_TRUE(fs::exists(DriveDir("team") / ".data" / "keep.txt"));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = 'team'"), 1);
}

TEST_F(ManagerTest, FailedFolderCreationAddsNoUndoStep) {
  // A folder of that name exists without a row: the daemon refuses, and the
  // folder stays as it was.
  fs::create_directories(DriveDir("stray") / ".data");
  { std::ofstream(DriveDir("stray") / ".data" / "keep.txt") << "x"; }

  vask::errors::Error err = ErrorOf([&] { manager_->Create(Options("stray")); });
  // The name check passes, since there is no row, and the refusal comes from the daemon itself.
  EXPECT_TRUE(std::string(err.what()).starts_with("zdc drive create err: ")) << err.what();
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_DELETE).empty());
  EXPECT_TRUE(fs::exists(DriveDir("stray") / ".data" / "keep.txt"));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
}

TEST_F(ManagerTest, MemberListedTwiceConflictsAndRemovesOnlyTheNewFolder) {
  // An unrelated drive that has to survive the rollback with both its folder and its row.
  manager_->Create(Options("other"));
  daemon_->ClearRequests();
  model::User ed = AddUser("ed");

  vask::errors::Error err =
      ErrorOf([&] { manager_->Create(Options("team", {MemberOf(ed, "editor"), MemberOf(ed, "viewer")})); });
  // The second role row for the same user breaks a unique key inside the insert transaction, and
  // Create reports every unique violation there as a name conflict.
  EXPECT_TRUE(err.Has(kErrNameConflict)) << err.what();
  // By then the folder of the new drive had been made, so exactly that one is deleted again.
  auto deletes = RequestsOf(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].drive_delete().path(), DriveDir("team").string());
  EXPECT_TRUE(deletes[0].drive_delete().with_deferred_deletion());
  EXPECT_TRUE(fs::exists(DriveDir("other")));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
}

TEST_F(ManagerTest, ManagersAreNeverStoredAsMembers) {
  // The second argument makes boss a manager. Placed after an ordinary member, he shows that the
  // whole list is looked at.
  model::User boss = AddUser("boss", true), ed = AddUser("ed");
  vask::errors::Error err =
      ErrorOf([&] { manager_->Create(Options("team", {MemberOf(ed, "editor"), MemberOf(boss, "viewer")})); });
  EXPECT_TRUE(err.Has(kErrManagerAsMember)) << err.what();
  // The refusal comes before the folder step, so there is nothing to undo.
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_CREATE).empty());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
}

TEST_F(ManagerTest, NamesAreUniqueAmongSharedDrivesOnly) {
  // Writes straight to the table, so what is tested is the database constraint and not the lookup
  // that Create does first.
  auto insert = [&](const char* type, const char* name) {
    db().Exec("INSERT INTO shared_drives (id, type, name) VALUES ($1, $2, $3)",
              {model::Uuid::NewRandom().String(), type, name});
  };
  insert("shared", "team");
  EXPECT_TRUE(ErrorOf([&] { insert("shared", "team"); }).Has(db::kSqlUniqueViolation));
  // Volume labels of USB drives may repeat.
  insert("usb", "stick");
  EXPECT_NO_THROW(insert("usb", "stick"));
}

TEST_F(ManagerTest, PoolMustExistAndBeProvisioned) {
  // pool-b is known but still being provisioned, while pool-x has no state at all; the two cases
  // must give different codes.
  states_["pool-b"] = storage::multipool::kProvisionInProgress;
  struct Case {
    std::string pool;
    std::string_view code;
  } cases[] = {{"pool-b", kErrStoragePoolNotReady}, {"pool-x", kErrStoragePoolNotFound}};
  for (const Case& c : cases) {
    CreateOptions o = Options("team");
    o.storage_pool_id = c.pool;
    vask::errors::Error err = ErrorOf([&] { manager_->Create(o); });
    EXPECT_TRUE(err.Has(c.code)) << c.pool << ": " << err.what();
  }
  // Checked after both cases: the pool is examined before the daemon is asked for a folder.
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_CREATE).empty());
  // An empty pool id is accepted and not reported as a pool that was not found.
  EXPECT_NO_THROW(manager_->CheckPoolReady(""));
}

TEST_F(ManagerTest, CreateWithoutFolderStillSetsQuotaAndShare) {
  // With create_zdc_drive off, Create makes no folder, so the test has to provide the one that the
  // quota applies to.
  fs::create_directories(DriveDir("kept") / ".data");
  CreateOptions o = Options("kept");
  o.create_zdc_drive = false;
  model::SharedDrive d = manager_->Create(o);
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_CREATE).empty());
  EXPECT_EQ(RequestsOf(pb::OP_DRIVE_QUOTA_SET).size(), 1u);
  EXPECT_TRUE(fs::exists(ShareFile(d.basic.id)));
}

TEST_F(ManagerTest, DeduplicationPropertyMarksTheRow) {
  CreateOptions o = Options("dedup");
  o.prop = client::Prop{};
  o.prop->dedup = client::PropDedup::kOn;
  model::SharedDrive d = manager_->Create(o);
  EXPECT_TRUE(d.deduplication_ever_enabled);
  // The row is inserted before the flag is set, so this proves the separate update reached the
  // database and not only the returned model.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE id = $1 AND deduplication_ever_enabled",
                  {d.basic.id.String()}),
            1);
}

// Adds to the manager fixture one hook before and one after deletion, both recording into a shared
// list, so tests can check whether they ran, in which order and with which path.
class DeleteTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // If the base set-up was skipped or failed, the manager may not be there to register hooks
    // with.
    if (IsSkipped() || HasFatalFailure()) return;
    hooks_handle_.Adopt(manager_->AddPreDeleteFn({[this](const zdpath::DrivePathPtr& p) { Hook("pre", p); }}));
    hooks_handle_.Adopt(manager_->AddPostDeleteFn({[this](const zdpath::DrivePathPtr& p) { Hook("post", p); }}));
  }
  void Hook(const std::string& which, const zdpath::DrivePathPtr& p) {
    // Deletions run on several threads in one of the tests, so the hooks may be called at the same
    // time.
    std::lock_guard lock(hooks_mu_);
    // A hook may be called without a path; that is recorded as a marker so that the call still
    // counts.
    hooks_.push_back(which + ":" + (p ? p->String() : std::string("<none>")));
  }
  // Returns a copy taken under the lock, so a test can compare it while hooks may still be adding
  // entries.
  std::vector<std::string> Hooks() {
    std::lock_guard lock(hooks_mu_);
    return hooks_;
  }

  std::mutex hooks_mu_;
  std::vector<std::string> hooks_;
  // Holds both registrations. Declared after the mutex and the list that the hooks use, it is
  // destroyed before them.
  vask::observer::hooks::Handle hooks_handle_;
};

TEST_F(DeleteTest, ActiveDriveIsNotDeletedAndRunsNoHook) {
  model::SharedDrive d = manager_->Create(Options("team"));
  daemon_->ClearRequests();
  model::SharedDrive target;
  // Only the name is filled in; Delete finds the stored drive by it.
  target.name = "team";
  vask::errors::Error err = ErrorOf([&] { manager_->Delete(target); });
  EXPECT_TRUE(err.Has(kErrNotDeactivated)) << err.what();
  // The status is checked before the hooks run and before the daemon hears of the deletion.
  EXPECT_TRUE(Hooks().empty());
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
}

TEST_F(DeleteTest, DeactivatedDriveIsDeletedEverywhere) {
  model::User ed = AddUser("ed"), vi = AddUser("vi");
  model::SharedDrive d = manager_->Create(Options("team", {MemberOf(ed, "editor"), MemberOf(vi, "viewer")}));
  Deactivate("team");
  // Deactivating already removes the share file; the share deletion checked further down is a
  // request of Delete itself.
  EXPECT_FALSE(fs::exists(ShareFile(d.basic.id)));
  daemon_->ClearRequests();

  model::SharedDrive target;
  target.name = "team";
  manager_->Delete(target);

  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);
  auto deletes = RequestsOf(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].drive_delete().path(), DriveDir("team").string());
  EXPECT_TRUE(deletes[0].drive_delete().with_deferred_deletion());
  auto shares = RequestsOf(pb::OP_SAMBA_SHAREDELETE);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].samba_share_delete().uuid(), d.basic.id.String());
  // The pre hook has to come first, and both receive the path of the drive, even though its row is
  // gone by the end.
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"pre:" + DriveDir("team").string(), "post:" + DriveDir("team").string()}));

  ASSERT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kDelete).size() == 1; }));
  shareddriveevent::Event e = events_.Of(shareddriveevent::Action::kDelete)[0];
  EXPECT_EQ(e.shared_drive.basic.id, d.basic.id);
  // The target passed in had no members, so the list in the event must have been read before the
  // member rows were deleted.
  ASSERT_TRUE(e.shared_drive.members.has_value());
  std::set<std::string> roles;
  for (const auto& m : *e.shared_drive.members) roles.insert(m.user.basic.id.String() + "/" + m.role);
  // Compared as sets of user and role because the order of the members is not part of the promise.
  EXPECT_EQ(roles, (std::set<std::string>{ed.basic.id.String() + "/editor", vi.basic.id.String() + "/viewer"}));
}

TEST_F(DeleteTest, RefusedFolderDeletionBringsTheRowsBackAndStillRunsPostHooks) {
  model::User ed = AddUser("ed");
  model::Group g = AddGroup(db(), "staff");
  CreateOptions o = Options("team", {MemberOf(ed, "editor")});
  o.groups = {{g.basic.id, "viewer"}};
  model::SharedDrive d = manager_->Create(o);
  Deactivate("team");
  // Only the folder deletion is refused, once the rows are already gone, so they have to be put
  // back.
  daemon_->SetFault(pb::OP_DRIVE_DELETE, FailOnce());

  model::SharedDrive target;
  target.name = "team";
  // The group list is given by the caller here, while the members are left out and must be
  // restored all the same.
  target.groups = std::vector<model::SharedDriveGroup>{{g.basic.id, "viewer"}};
  vask::errors::Error err = ErrorOf([&] { manager_->Delete(target); });
  EXPECT_TRUE(std::string(err.what()).starts_with("zdc drive delete err: ")) << err.what();

  // The row returns under its old id and still deactivated, so the deletion can be tried again.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE id = $1 AND status = 'deactivated'", {d.basic.id.String()}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles WHERE shared_drive_id = $1 AND user_id = $2 AND role_id = $3",
                  {d.basic.id.String(), ed.basic.id.String(), model::RoleEditorID.String()}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM groups_drives_roles WHERE drive_id = $1", {d.basic.id.String()}), 1);
  EXPECT_EQ(Hooks().size(), 2u);
  // The post hook runs on failure too, so whatever a pre hook began can be ended.
  EXPECT_EQ(Hooks().back(), "post:" + DriveDir("team").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Subscribers must not hear of a deletion that was taken back.
  EXPECT_TRUE(events_.Of(shareddriveevent::Action::kDelete).empty());
}

TEST_F(DeleteTest, HooksTakenBackDoNotRun) {
  // A second registrant, taken back; the fixture's hooks stay.
  std::vector<std::string> late;
  vask::observer::hooks::Handle gone = manager_->AddPostDeleteFn(
      {[&late](const zdpath::DrivePathPtr& p) { late.push_back(p->String()); }, shareddrive::DeleteFn()});
  // Dropped before the deletion; from here on the function must not be called, while the fixture's
  // own registrations keep working.
  gone.Reset();
  manager_->Create(Options("team"));
  Deactivate("team");
  model::SharedDrive target;
  target.name = "team";
  manager_->Delete(target);
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"pre:" + DriveDir("team").string(), "post:" + DriveDir("team").string()}));
}

TEST_F(DeleteTest, UnknownNameFailsWithoutHooks) {
  model::SharedDrive target;
  target.name = "ghost";
  vask::errors::Error err = ErrorOf([&] { manager_->Delete(target); });
  // The lookup by name fails first, so the hooks never learn of a drive that does not exist.
  EXPECT_TRUE(err.Has(db::kErrRecordNotFound)) << err.what();
  EXPECT_TRUE(Hooks().empty());
}

TEST_F(DeleteTest, StorageRemovedDeletesAnActiveDriveWithoutTouchingTheFolder) {
  model::SharedDrive d = manager_->Create(Options("team"));
  // Makes the pool unknown to the manager, as it is once its storage has been taken away.
  states_.erase(kPool);
  daemon_->ClearRequests();
  model::SharedDrive target;
  target.name = "team";
  manager_->DeleteOnStorageRemoved(target);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  // The drive is still active, which Delete would refuse; this way removes row and share but sends
  // no folder deletion, so the directory stays.
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_DELETE).empty());
  EXPECT_EQ(RequestsOf(pb::OP_SAMBA_SHAREDELETE).size(), 1u);
  EXPECT_TRUE(fs::exists(DriveDir("team")));
}

TEST_F(DeleteTest, USBRowLosesOnlyItsRow) {
  // Inserted directly because Create makes drives of type shared.
  db().Exec("INSERT INTO shared_drives (id, type, name, status) VALUES ($1, 'usb', 'stick', 'active')",
            {model::Uuid::NewRandom().String()});
  model::SharedDrive target;
  target.name = "stick";
  manager_->DeleteOnStorageRemoved(target);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  // Not even a share deletion is sent for a USB drive, yet the hooks and the event below take
  // place as for other drives.
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_EQ(Hooks().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kDelete).size() == 1; }));
}

TEST_F(DeleteTest, ConcurrentDeletionsEachReachTheSubscriberOnce) {
  constexpr int kDrives = 20;
  // Created and deactivated one after another, so that only the deletions compete.
  for (int i = 0; i < kDrives; ++i) {
    manager_->Create(Options("d" + std::to_string(i)));
    Deactivate("d" + std::to_string(i));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kDrives; ++i) {
    threads.emplace_back([&, i] {
      model::SharedDrive target;
      target.name = "d" + std::to_string(i);
      try {
        manager_->Delete(target);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Waits for at least 20 events; the pause after it lets surplus ones arrive, and the exact count
  // is checked below.
  ASSERT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kDelete).size() >= kDrives; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto deletes = events_.Of(shareddriveevent::Action::kDelete);
  std::set<std::string> names;
  for (const auto& e : deletes) names.insert(e.shared_drive.name);
  EXPECT_EQ(deletes.size(), static_cast<std::size_t>(kDrives));
  // The number of events alone would not do: 20 events with 19 names would mean one drive reported
  // twice and another one lost.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kDrives));
}

}  // namespace
}  // namespace sundrel::shareddrive::testing
