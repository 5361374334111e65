// The personal drive lifecycle against PostgreSQL and the daemon stand-in.
#include <atomic>
#include <fstream>

#include "internal/userservice/pools.h"
#include "internal/userservice/test_fixture.h"

namespace sundrel::userservice::testing {
namespace {

using PersonalDriveTest = UserServiceTest;

std::string Text(const std::exception& e) { return e.what(); }

TEST_F(PersonalDriveTest, CreationWritesTheProfileAndAsksTheDaemon) {
  struct Case {
    std::int64_t quota;
    std::string limit;
  };
  for (const Case& c : std::vector<Case>{{-1, "none"}, {2, "2000000000"}}) {
    daemon_->ClearRequests();
    auto u = NewUser("ann" + std::to_string(c.quota + 1));
    std::vector<std::string> hooks;
    std::mutex mu;
    auto& s = Service();
    vask::observer::hooks::Handle recorded;
    if (c.quota == -1) {
      recorded = s.AddPostPersonalDriveUpdateFns([&](const std::string& name, const std::string& pool, const model::Policy& p) {
        std::lock_guard lock(mu);
        hooks.push_back(name + " " + pool + " " + std::to_string(p.quota));
      });
    }
    s.CreatePersonalDrive(ProfileOf(u, c.quota), std::nullopt);

    auto row = ProfileRow(u.applied_policy_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<std::int64_t>("quota"), c.quota);
    EXPECT_EQ(row->Get<std::string>("pool"), kPool);
    EXPECT_TRUE(row->Get<bool>("enable"));

    auto creates = Calls(pb::OP_DRIVE_CREATE);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].drive_create().path(), DrivePath(u.username));
    EXPECT_EQ(creates[0].drive_create().user(), u.username);
    auto quotas = Calls(pb::OP_DRIVE_QUOTA_SET);
    ASSERT_EQ(quotas.size(), 1u);
    EXPECT_EQ(quotas[0].drive_quota_set().limit(), c.limit);
    auto on = Calls(pb::OP_SAMBA_DRIVE_ON);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].samba_drive_on().username(), u.username);
    ASSERT_EQ(on[0].samba_drive_on().additional_usernames_for_smb_session_kill_size(), 1);
    EXPECT_EQ(on[0].samba_drive_on().additional_usernames_for_smb_session_kill(0), model::GenShadowUsername(u.basic.id));
    EXPECT_TRUE(fs::is_directory(DrivePath(u.username)));
    s.WaitBackground();
  }
}

// As the program's shutdown stops the service: a hook still running after a
// drive change ends before the stop returns (what it uses is closed right
// after), and no hook starts once it has.
TEST_F(PersonalDriveTest, StopBackgroundWaitsForTheRunningHooksAndStartsNoMore) {
  auto& s = Service();
  std::atomic<int> started{0};
  std::atomic<bool> ended{false};
  auto hooks_64 = s.AddPostPersonalDriveUpdateFns([&](const std::string&, const std::string&, const model::Policy&) {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ended = true;
  });
  s.CreatePersonalDrive(ProfileOf(NewUser("hal"), 1), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  s.StopBackground();
  EXPECT_TRUE(ended.load()) << "the stop returned while the hook ran";

  s.CreatePersonalDrive(ProfileOf(NewUser("ivy"), 1), std::nullopt);
  EXPECT_TRUE(fs::is_directory(DrivePath("ivy"))) << "the drive itself is still made";
  s.WaitBackground();
  EXPECT_EQ(started.load(), 1) << "a hook started after the stop";
}

TEST_F(PersonalDriveTest, SmbAccessFollowsTheOwnSmbNameRule) {
  std::string sys = "qxsys-" + std::string(26, 'b');
  auto plain = NewUser(sys);
  auto with_ad = NewUser("qxsys-" + std::string(26, 'c'), "ann@corp");
  Service().CreatePersonalDrive(ProfileOf(plain, 1), std::nullopt);
  EXPECT_TRUE(Calls(pb::OP_SAMBA_DRIVE_ON).empty()) << "a system name without AD logon name has no SMB name";
  Service().CreatePersonalDrive(ProfileOf(with_ad, 1), std::nullopt);
  auto on = Calls(pb::OP_SAMBA_DRIVE_ON);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].samba_drive_on().username(), with_ad.username);
}

TEST_F(PersonalDriveTest, CreationRefusalsWriteNothing) {
  auto u = NewUser("bob");
  pools_->Set("pool-b", kPoolProvisioning);
  model::Policy unknown = ProfileOf(u, 3);
  unknown.storage_pool_id = "pool-x";
  model::Policy not_ready = ProfileOf(u, 3);
  not_ready.storage_pool_id = "pool-b";
  model::Policy orphan = ProfileOf(u, 3);
  orphan.basic.id = model::Uuid::NewRandom();
  struct Case {
    model::Policy profile;
    std::string code_or_text;
  };
  for (const Case& c : std::vector<Case>{{unknown, std::string(kErrStoragePoolNotFound)},
                                         {not_ready, std::string(kErrStoragePoolNotReady)},
                                         {orphan, "failed to get username by policy id"}}) {
    auto err = ErrorOf([&] { Service().CreatePersonalDrive(c.profile, std::nullopt); });
    EXPECT_TRUE(err.Has(c.code_or_text) || Text(err).find(c.code_or_text) == 0) << err.what();
    EXPECT_FALSE(ProfileRow(c.profile.basic.id)) << c.code_or_text;
  }
  EXPECT_TRUE(daemon_->Requests().empty());

  model::Policy off = ProfileOf(u, 0, false);
  EXPECT_FALSE(Service().CreatePersonalDriveWithUndo(off, std::nullopt));
  EXPECT_FALSE(ProfileRow(off.basic.id));
  EXPECT_TRUE(daemon_->Requests().empty());
}

// The folder was there before (so DriveCreate fails) and the quota request
// fails: the undo switches SMB off again but never deletes that folder.
TEST_F(PersonalDriveTest, FailedCreationKeepsAFolderItDidNotMake) {
  auto u = NewUser("carl");
  fs::create_directories(DrivePath(u.username));
  std::ofstream(DrivePath(u.username) + "/keep.txt") << "data";
  daemon_->SetFault(pb::OP_DRIVE_CREATE, {.status = pb::STATUS_CONFLICT});
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  auto err = ErrorOf([&] { Service().CreatePersonalDrive(ProfileOf(u, 4), std::nullopt); });
  EXPECT_EQ(Text(err).rfind("zdc quota set err", 0), 0u) << err.what();
  EXPECT_TRUE(Calls(pb::OP_DRIVE_DELETE).empty());
  EXPECT_TRUE(fs::exists(DrivePath(u.username) + "/keep.txt"));
  EXPECT_EQ(Calls(pb::OP_SAMBA_DRIVE_OFF).size(), 1u);
  EXPECT_FALSE(ProfileRow(u.applied_policy_id)) << "the transaction is rolled back";
}

TEST_F(PersonalDriveTest, FailedCreationDeletesTheDriveItMade) {
  auto u = NewUser("dora");
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  EXPECT_THROW(Service().CreatePersonalDrive(ProfileOf(u, 4), std::nullopt), vask::errors::Error);
  auto deletes = Calls(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].drive_delete().path(), DrivePath(u.username));
  EXPECT_TRUE(deletes[0].drive_delete().with_deferred_deletion());
}

TEST_F(PersonalDriveTest, CreationWhileThePoolProvisionsIsDelayed) {
  auto u = NewUser("eve");
  pools_->SetRecorded(kPool, kPoolProvisioning);
  Service().CreatePersonalDrive(ProfileOf(u, 1), std::nullopt);
  EXPECT_TRUE(ProfileRow(u.applied_policy_id));
  EXPECT_TRUE(Eventually([&] { return Calls(pb::OP_DRIVE_QUOTA_SET).size() == 1; }));
  EXPECT_TRUE(log_.Contains("delay zdc drive creation for user eve"));
}

TEST_F(PersonalDriveTest, TheUndoOfCreationResetsTheProfile) {
  auto u = NewUser("fay");
  auto undo = Service().CreatePersonalDriveWithUndo(ProfileOf(u, 1), std::nullopt);
  ASSERT_TRUE(undo);
  undo();
  auto row = ProfileRow(u.applied_policy_id);
  EXPECT_EQ(row->Get<std::int64_t>("quota"), 0);
  EXPECT_FALSE(row->Get<bool>("enable"));
  EXPECT_EQ(Calls(pb::OP_DRIVE_DELETE).size(), 1u);
  EXPECT_EQ(Calls(pb::OP_SAMBA_DRIVE_OFF).size(), 1u);
}

TEST_F(PersonalDriveTest, DeactivationAndActivation) {
  auto u = NewUser("gus");
  auto p = ProfileOf(u, 1);
  auto& s = Service();
  s.CreatePersonalDrive(p, std::nullopt);

  auto err = ErrorOf([&] { s.ActivatePersonalDrive(p); });
  EXPECT_TRUE(err.Has(kErrPersonalDriveNotDeactivated));
  EXPECT_EQ(Text(err).rfind("activate personal drive [gus]: ", 0), 0u) << err.what();

  daemon_->ClearRequests();
  s.DeactivatePersonalDrive(p);
  auto row = ProfileRow(p.basic.id);
  EXPECT_FALSE(row->Get<bool>("enable"));
  EXPECT_FALSE(row->IsNull("disabled_at"));
  EXPECT_EQ(Calls(pb::OP_SAMBA_DRIVE_OFF).size(), 1u);

  err = ErrorOf([&] { s.DeactivatePersonalDrive(p); });
  EXPECT_TRUE(err.Has(kErrPersonalDriveNotActive));
  EXPECT_EQ(Text(err).rfind("deactivate personal drive [gus]: ", 0), 0u) << err.what();

  s.ActivatePersonalDrive(p);
  EXPECT_TRUE(ProfileRow(p.basic.id)->Get<bool>("enable"));
  EXPECT_EQ(Calls(pb::OP_SAMBA_DRIVE_ON).size(), 1u);

  // A failing daemon request rolls the flag back with the transaction.
  s.DeactivatePersonalDrive(p);
  daemon_->SetFault(pb::OP_SAMBA_DRIVE_ON, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  err = ErrorOf([&] { s.ActivatePersonalDrive(p); });
  EXPECT_NE(Text(err).find("zdc samba drive on: "), std::string::npos) << err.what();
  EXPECT_FALSE(ProfileRow(p.basic.id)->Get<bool>("enable"));
}

TEST_F(PersonalDriveTest, DeletionNeedsADeactivatedDriveUnlessThePoolIsGone) {
  auto u = NewUser("hal");
  auto p = ProfileOf(u, 2);
  auto& s = Service();
  std::atomic<int> pre{0};
  auto hooks_205 = s.AddPrePersonalDriveDeleteFns([&](const std::string&, const model::Policy&, bool) { ++pre; });
  s.CreatePersonalDrive(p, std::nullopt);

  auto err = ErrorOf([&] { s.DeletePersonalDrive(p, false); });
  EXPECT_TRUE(err.Has(kErrPersonalDriveNotDeactivated));
  EXPECT_EQ(pre, 0);

  daemon_->ClearRequests();
  s.DeletePersonalDriveOnPool(p, false, true);
  EXPECT_TRUE(daemon_->Requests().empty());
  auto row = ProfileRow(p.basic.id);
  EXPECT_EQ(row->Get<std::int64_t>("quota"), 0);
  EXPECT_EQ(row->Get<std::string>("pool"), "");
  EXPECT_FALSE(row->Get<bool>("enable"));
  EXPECT_EQ(pre, 1);
}

TEST_F(PersonalDriveTest, DeletionOfADeactivatedDrive) {
  auto u = NewUser("ida");
  auto p = ProfileOf(u, 2);
  auto& s = Service();
  std::mutex mu;
  std::vector<std::string> seen;
  auto hooks_228 = s.AddPostPersonalDriveUpdateFns([&](const std::string& name, const std::string& pool, const model::Policy& q) {
    std::lock_guard lock(mu);
    seen.push_back(name + " " + pool + " " + std::to_string(q.quota));
  });
  s.CreatePersonalDrive(p, std::nullopt);
  s.DeactivatePersonalDrive(p);
  db_->Exec("INSERT INTO personal_drive_encryptions (id, status, policy_id) VALUES ($1, 'encrypted', $2)",
            {model::Uuid::NewRandom().String(), p.basic.id.String()});
  daemon_->ClearRequests();
  s.DeletePersonalDrive(p, false);
  auto deletes = Calls(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].drive_delete().path(), DrivePath("ida"));
  EXPECT_TRUE(deletes[0].drive_delete().with_deferred_deletion());
  EXPECT_EQ(ProfileRow(p.basic.id)->Get<std::int64_t>("quota"), 0);
  EXPECT_EQ(db_->MustQueryRow("SELECT count(*) AS n FROM personal_drive_encryptions").Get<std::int64_t>("n"), 0);
  s.WaitBackground();
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "ida pool-a 0");
}

TEST_F(PersonalDriveTest, AFailingPreDeleteHookLeavesTheDriveAndPostHooksSeeTheError) {
  auto u = NewUser("jon");
  auto p = ProfileOf(u, 2);
  auto& s = Service();
  s.CreatePersonalDrive(p, std::nullopt);
  s.DeactivatePersonalDrive(p);
  auto hooks_256 = s.AddPrePersonalDriveDeleteFns([](const std::string&, const model::Policy&, bool) {},
                                 [](const std::string&, const model::Policy&, bool) {
                                   throw vask::errors::Conflict("thumbnails busy", "busy");
                                 });
  std::mutex mu;
  std::string post_err;
  int post = 0;
  auto hooks_263 = s.AddPostPersonalDriveDeleteFns([&](const std::string&, const model::Policy& q, bool, const std::exception* e) {
    std::lock_guard lock(mu);
    ++post;
    post_err = e ? e->what() : "";
    EXPECT_EQ(q.quota, 2);
  });
  daemon_->ClearRequests();
  auto err = ErrorOf([&] { s.DeletePersonalDrive(p, false); });
  EXPECT_TRUE(err.Has("busy"));
  auto row = ProfileRow(p.basic.id);
  EXPECT_EQ(row->Get<std::int64_t>("quota"), 2);
  EXPECT_EQ(row->Get<std::string>("pool"), kPool);
  EXPECT_TRUE(Calls(pb::OP_DRIVE_DELETE).empty());
  s.WaitBackground();
  std::lock_guard lock(mu);
  EXPECT_EQ(post, 1);
  EXPECT_NE(post_err.find("thumbnails busy"), std::string::npos);
}

TEST_F(PersonalDriveTest, DeletionOfARemovedDriveEmptiesItsTrash) {
  model::Policy removed;
  removed.name = "old-ann";
  removed.quota = -1;
  removed.type = "personal";
  removed.storage_pool_id = kPool;
  model::CreatePolicy(*db_, removed);
  fs::create_directories(paths_.NewTrashedPersonalDrivePath(kPool, "old-ann"));
  std::atomic<int> trash_hooks{0};
  auto hooks_291 = Service().AddPostSystemTrashDeleteFns([&](const model::Policy&) { ++trash_hooks; });
  Service().DeletePersonalDrive(removed, true);
  EXPECT_FALSE(ProfileRow(removed.basic.id));
  auto empties = Calls(pb::OP_DRIVE_EMPTY_TRASH);
  ASSERT_EQ(empties.size(), 1u);
  EXPECT_EQ(empties[0].drive_empty_trash().path(), paths_.NewTrashedPersonalDrivePath(kPool, "old-ann"));
  Service().WaitBackground();
  EXPECT_EQ(trash_hooks, 1);
}

TEST_F(PersonalDriveTest, DeletionOfARemovedDriveWhoseTrashIsGoneStillDeletesTheProfile) {
  struct Case {
    std::string what;
    fs::path gone;                    // removed before the deletion; empty: nothing
    std::optional<pb::Status> fault;  // the daemon's answer to the trash emptying
    bool deleted;
  };
  const fs::path pool_dir = root_ / "volume" / kPool;
  const std::vector<Case> cases = {
      {"trashed folder gone", paths_.NewTrashedPersonalDrivePath(kPool, "old-0"), std::nullopt, true},
      {"pool folder gone", pool_dir, std::nullopt, true},
      {"daemon fails otherwise", {}, pb::STATUS_INTERNAL_SERVER_ERROR, false},
      {"daemon busy", {}, pb::STATUS_CONFLICT, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(root_ / "volume" / kPool / ".srv" / ".sundrel" / "homes");
    model::Policy removed;
    removed.name = "old-" + std::to_string(n++);
    removed.quota = -1;
    removed.type = "personal";
    removed.storage_pool_id = kPool;
    model::CreatePolicy(*db_, removed);
    fs::create_directories(paths_.NewTrashedPersonalDrivePath(kPool, removed.name));
    if (!c.gone.empty()) fs::remove_all(c.gone);
    if (c.fault) daemon_->SetFault(pb::OP_DRIVE_EMPTY_TRASH, {.status = *c.fault});
    daemon_->ClearRequests();

    if (c.deleted) {
      EXPECT_NO_THROW(Service().DeletePersonalDrive(removed, true));
      EXPECT_FALSE(ProfileRow(removed.basic.id));
    } else {
      EXPECT_THROW(Service().DeletePersonalDrive(removed, true), std::exception);
      EXPECT_TRUE(ProfileRow(removed.basic.id));
      EXPECT_TRUE(fs::is_directory(paths_.NewTrashedPersonalDrivePath(kPool, removed.name)));
    }
    EXPECT_EQ(Calls(pb::OP_DRIVE_EMPTY_TRASH).size(), 1u);
    daemon_->ClearFaults();
    Service().WaitBackground();
  }
}

TEST_F(PersonalDriveTest, Batches) {
  auto u = NewUser("kim");
  auto off = NewUser("lea", "", "deactivated");
  auto& s = Service();
  s.CreatePersonalDrive(ProfileOf(u, 1), std::nullopt);
  s.CreatePersonalDrive(ProfileOf(off, 1), std::nullopt);
  model::PersonalDrive a{.storage_profile = ProfileOf(u, 1), .user = u};
  model::PersonalDrive b{.storage_profile = ProfileOf(off, 1), .user = off};

  daemon_->ClearRequests();
  auto r = s.OperatePersonalDrives("rename", {a});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Has(kErrInvalidBatchOperation));
  EXPECT_TRUE(r.done.empty() && r.failed.empty());
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_FALSE(s.OperatePersonalDrives("rename", {}).error);

  r = s.OperatePersonalDrives(kBatchDeactivate, {a, b});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.done.size(), 2u);

  r = s.OperatePersonalDrives(kBatchActivate, {a, b});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Has(kErrUserDeactivated));
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0], off.applied_policy_id);
  EXPECT_EQ(r.done.size(), 1u);
  EXPECT_FALSE(ProfileRow(off.applied_policy_id)->Get<bool>("enable"));

  r = s.OperatePersonalDrives(kBatchDelete, {a, b});
  EXPECT_EQ(r.done.size(), 1u) << "only the deactivated drive can go";
  EXPECT_EQ(ProfileRow(off.applied_policy_id)->Get<std::int64_t>("quota"), 0);
}

TEST_F(PersonalDriveTest, PoolRemovalClearsItsPersonalDrivesWithoutDaemonRequests) {
  auto u = NewUser("max");
  auto& s = Service();
  s.CreatePersonalDrive(ProfileOf(u, 1), std::nullopt);
  model::Policy removed;
  removed.name = "old-max";
  removed.quota = -1;
  removed.type = "personal";
  removed.storage_pool_id = kPool;
  model::CreatePolicy(*db_, removed);
  daemon_->ClearRequests();
  s.DeletePersonalDrivesOnStoragePoolRemoved(kPool);
  EXPECT_TRUE(daemon_->Requests().empty());
  auto row = ProfileRow(u.applied_policy_id);
  EXPECT_EQ(row->Get<std::int64_t>("quota"), 0);
  EXPECT_EQ(row->Get<std::string>("pool"), "");
  EXPECT_FALSE(ProfileRow(removed.basic.id));
}

TEST_F(PersonalDriveTest, TheFirstPoolGetsTheConsoleOwnersDrive) {
  auto owner = NewUser("olga");
  model::Policy none = ProfileOf(owner, 0, false);
  model::CreatePolicy(*db_, none);
  Service({.console_owner = [&] { return owner.basic.id; }}).EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(kPool);
  auto row = ProfileRow(owner.applied_policy_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int64_t>("quota"), -1);
  EXPECT_TRUE(row->Get<bool>("enable"));
  EXPECT_EQ(row->Get<std::string>("pool"), kPool);
  EXPECT_TRUE(fs::is_directory(DrivePath("olga")));

  // A second pool changes nothing.
  daemon_->ClearRequests();
  pools_->Set("pool-b", kPoolProvisioned);
  Service().EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool("pool-b");
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_EQ(ProfileRow(owner.applied_policy_id)->Get<std::string>("pool"), kPool);
}

// The multi-pool manager through the adapter: a pool it does not list.
TEST_F(PersonalDriveTest, AnUnlistedPoolOfTheMultiPoolManagerIsNotFound) {
  auto manager = std::make_shared<storage::multipool::Manager>(log_.Logger(), *zdc_, paths_);
  auto pools = MultiPoolStoragePools(manager);
  EXPECT_EQ(pools->GetProvisionState(kPool), kPoolProvisionNone);
  auto s = New(log_.Logger(), db_, directory_, *zdc_, paths_, pools);
  auto u = NewUser("pat");
  auto err = ErrorOf([&] { s->CreatePersonalDrive(ProfileOf(u, 1), std::nullopt); });
  EXPECT_TRUE(err.Has(kErrStoragePoolNotFound)) << err.what();
  EXPECT_FALSE(ProfileRow(u.applied_policy_id));
  EXPECT_TRUE(daemon_->Requests().empty());
}

}  // namespace
}  // namespace sundrel::userservice::testing
