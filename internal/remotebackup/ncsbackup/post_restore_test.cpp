// The post-restore pass of the remote backup with recording collaborators:
// a restore on another console (credentials that do not open), on the same
// console, without an account listing, and the inheritance flags of "ncs"
// tasks against an empty and a used cloud space.

#include "internal/remotebackup/ncsbackup/post_restore.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/remotebackup/ncsbackup/errors.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup::ncsbackup {
namespace {

// Plays all collaborators except the cryptor and writes their side effects into one `calls` list,
// so a test can compare the order of steps across interfaces. Queries such as RemoteHasPassword
// leave no entry.
struct World : PostRestoreTasks, AccountStatusReader, SMBRemoteRecreator, AccountRemoteRecreator,
               LocalRemoteRecreator, NCSCloudProber {
  model::RemoteBackupTasks tasks;
  std::vector<model::RemoteBackupAccount> accounts;
  bool accounts_fail = false;
  // One switch for all accounts: it answers CredentialDecryptable and also makes
  // CheckAccountsStatus mark every account as expired when false.
  bool decryptable = true;
  bool smb_password = true;
  std::optional<bool> cloud_data = false;  // none: the probe fails
  bool not_configured = false;
  std::vector<std::string> calls;

  void SuppressNextConsoleRename() override { calls.push_back("suppress"); }
  model::RemoteBackupTasks GetTasks(const PostCtx&) override { return tasks; }
  void PatchSchedule(const PostCtx&, const model::Uuid& id, const model::RemoteBackupSchedule& s) override {
    // The suffix shows the `enable` value that was sent, so "pause s3 off" proves that the
    // schedule was switched off and not merely patched.
    calls.push_back("pause " + Name(id) + (s.enable ? " on" : " off"));
  }
  void MarkNCSInheritancePending(const PostCtx&, const model::Uuid& id) override { calls.push_back("flag " + Name(id)); }
  void CheckAccountsStatus(const PostCtx&) override {
    calls.push_back("check accounts");
    if (!decryptable) {
      for (auto& a : accounts) a.status = std::string(model::kAccountStatusExpired);
    }
  }
  bool CredentialDecryptable(const PostCtx&, const model::Uuid&) override { return decryptable; }
  std::vector<model::RemoteBackupAccount> ListAccounts(const PostCtx&) override {
    if (accounts_fail) throw vask::errors::Internal("db down");
    return accounts;
  }
  void RecreatePasswordlessConfig(const PostCtx&, const model::RemoteBackupTask& t) override {
    calls.push_back("passwordless " + t.name);
  }
  // Throws every time, so a Kelvo task in these tests always takes the placeholder path.
  void RecreateKelvoConfig(const PostCtx&, const model::RemoteBackupTask& t) override {
    throw vask::errors::Unavailable("peer unreachable " + t.name);
  }
  bool RemoteHasPassword(const PostCtx&, const model::RemoteBackupTask&) override { return smb_password; }
  void RecreateConfig(const PostCtx&, const model::RemoteBackupTask& t, const model::RemoteBackupAccount&) override {
    calls.push_back("recreate " + t.name);
  }
  void RecreateConfig(const PostCtx&, const model::RemoteBackupTask& t) override { calls.push_back("local " + t.name); }
  bool HasCloudSpaceData(const PostCtx&) override {
    if (not_configured) throw ErrNotConfigured();
    if (!cloud_data) throw vask::errors::Unavailable("cloud down");
    return *cloud_data;
  }

  // Turns the random task id back into the name given to Add, which keeps the expected call lists
  // readable; "?" would show an id that belongs to no task.
  std::string Name(const model::Uuid& id) const {
    for (const auto& t : tasks) {
      if (t.basic.id == id) return t.name;
    }
    return "?";
  }
  // Adds a task and, for the S3 and Dropbox types, a matching account linked by id. A scheduled
  // task gets an interval of 3600, an unscheduled one gets 0 and is disabled.
  void Add(const std::string& name, std::string_view type, bool scheduled, bool with_account = true) {
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    t.name = name;
    t.remote.type = std::string(type);
    t.schedule.enable = scheduled;
    t.schedule.interval = scheduled ? 3600 : 0;
    if (with_account && (type == model::kRemoteTypeS3 || type == model::kRemoteTypeDropbox)) {
      model::RemoteBackupAccount a;
      a.basic.id = model::Uuid::NewRandom();
      a.remote_type = std::string(type);
      accounts.push_back(a);
      t.remote.account_id = a.basic.id;
    }
    tasks.push_back(t);
  }
};

class PostRestoreTest : public ::testing::Test {
 protected:
  std::vector<std::string> Run() {
    // The empty deleter lets the fixture keep ownership: `world_` is a member, and a normal
    // shared_ptr would try to delete it.
    auto w = std::shared_ptr<World>(&world_, [](World*) {});
    // The arguments follow the field order of RestoreHelperDeps. The null is the cryptor, so every
    // rsync task counts as needing authorisation.
    RestoreHelper helper({capture_.Logger(), w, w, w, w, w, w, nullptr, w});
    helper.PostRestore()();
    return world_.calls;
  }
  World world_;
  vask::logger::testing::LogCapture capture_;
};

// Nothing opens here. "drop" is recreated but not paused because it has no schedule, and "peer"
// gets a placeholder but stays enabled because its type is never judged to need authorisation.
// Both "ncs" tasks are flagged, scheduled or not.
TEST_F(PostRestoreTest, AnotherConsolePlaceholdersPausesAndFlags) {
  world_.decryptable = false;
  world_.smb_password = false;
  world_.Add("s3", model::kRemoteTypeS3, true);
  world_.Add("drop", model::kRemoteTypeDropbox, false);
  world_.Add("smb", model::kRemoteTypeSMB, true);
  world_.Add("peer", model::kRemoteTypeKelvo, true);
  world_.Add("rsync", model::kRemoteTypeRsync, true);
  world_.Add("cloud", model::kRemoteTypeNCS, true);
  world_.Add("cloud2", model::kRemoteTypeNCS, false);
  EXPECT_EQ(Run(), (std::vector<std::string>{"suppress", "recreate s3", "recreate drop", "passwordless smb",
                                             "passwordless peer", "check accounts", "pause s3 off", "pause smb off",
                                             "pause rsync off", "flag cloud", "flag cloud2"}));
  EXPECT_TRUE(capture_.Contains("falling back to passwordless placeholder"));
}

// Credentials open, the SMB password is there and the cloud space holds data, so only the two
// unconditional calls remain.
TEST_F(PostRestoreTest, SameConsoleChangesNothing) {
  world_.Add("s3", model::kRemoteTypeS3, true);
  world_.Add("smb", model::kRemoteTypeSMB, true);
  world_.Add("cloud", model::kRemoteTypeNCS, true);
  world_.cloud_data = true;
  EXPECT_EQ(Run(), (std::vector<std::string>{"suppress", "check accounts"}));
}

TEST_F(PostRestoreTest, ProbeOutcomesAndAnUnreadableAccountList) {
  struct Case {
    std::optional<bool> data;
    bool not_configured;
    bool flagged;
  };
  // In order: an empty space flags, a used one does not, a failing probe flags, and an
  // unconfigured cloud does not, even though its `data` is false.
  for (const auto& c : std::vector<Case>{{false, false, true}, {true, false, false}, {std::nullopt, false, true},
                                         {false, true, false}}) {
    // A fresh world for each case, since calls and tasks would otherwise pile up and spoil the
    // count.
    world_ = World{};
    world_.Add("cloud", model::kRemoteTypeNCS, false);
    world_.cloud_data = c.data;
    world_.not_configured = c.not_configured;
    const auto calls = Run();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "flag cloud"), c.flagged ? 1 : 0);
  }
  // Without the accounts no account-based remote is made and no such task paused.
  world_ = World{};
  // The credential would not open either, so it is the missing listing alone that keeps the task
  // from being recreated or paused.
  world_.decryptable = false;
  world_.accounts_fail = true;
  world_.Add("s3", model::kRemoteTypeS3, true);
  EXPECT_EQ(Run(), (std::vector<std::string>{"suppress", "check accounts"}));
  EXPECT_TRUE(capture_.Contains("failed to list accounts"));
}

}  // namespace
}  // namespace sundrel::remotebackup::ncsbackup
