// The remote backup as the start-up builds it: the rclone client reaches the
// sandbox's daemon through the socket platformd publishes, the test-only
// loopback setting is named in the start-up log, a known-hosts path the
// remote shell would split stops the start-up, and a local backup task runs
// through the program's managers from start to end.
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/rsyncclient/client.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "pkg/osext/run.h"
#include "pkg/rclone/client.h"
#include "internal/storage/service.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An output stream makes no directories, so the parents come first. The temporary stream is
// destroyed at the end of its statement, so the body is written out before the caller starts a
// backup run; an existing file is replaced.
void WriteFileAt(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

// The shell's && makes the exit status a failure as soon as one of the two programs is missing
// from the PATH, so a single call answers for both.
bool ToolsThere() { return osext::Run({"sh", "-c", "command -v rclone && command -v socat"}).Succeeded(); }

class RemoteBackupWiringTest : public testing::WiringPlatformdTest {
 protected:
  // GTEST_SKIP returns from this function, so without the tools neither the base SetUp nor the
  // test body runs. The daemon's extra argument is set before the base SetUp is called.
  void SetUp() override {
    if (!ToolsThere()) GTEST_SKIP() << "rclone or socat not installed";
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--rclone"});
    WiringPlatformdTest::SetUp();
  }
  json ExtraConfig() const override {
    // In these nested braces a list whose entries are all pairs led by a string becomes a JSON
    // object; any other list becomes an array. Keep each setting a key and value pair, or the
    // section changes its shape.
    return {{"remoteBackup",
             {{"rsync", {{"knownHostsPath", (dir_ / "known_hosts").string()}, {"connTimeoutSec", 5}}},
              {"local", {{"rcloneOperationTimeout", "10s"}}},
              {"storage", {{"connectionTimeout", "10s"}}},
              {"allowLoopbackHostsForTests", true}}}};
  }
};

TEST_F(RemoteBackupWiringTest, ClientsBuiltOnceAndLoopbackSettingNamed) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireNetwork(*app_, s_->network);
  s_->remote_backup = WireRemoteBackupAsStartUp();
  ASSERT_TRUE(s_->remote_backup);
  std::vector<std::string> built;
  // Only the names are wanted; they are copied into strings so that std::find can compare them
  // with a literal.
  for (const auto& [name, lifetime] : s_->remote_backup->Lifetimes()) built.emplace_back(name);
  EXPECT_NE(std::find(built.begin(), built.end(), "rsync"), built.end());
  const vask::ctx::Context ctx;
  // A configuration of type "local" needs no credentials. Writing it and reading it back takes two
  // calls through the client, so the check covers both directions.
  s_->remote_backup->Rclone().CreateConfig(ctx, "wired", sundrel::rclone::RawConfig{{"type", "local"}});
  EXPECT_EQ(s_->remote_backup->Rclone().GetConfig(ctx, "wired").at("type"), "local");
  // The log is read once, without waiting, so the setting has to be named there by the time the
  // wiring call has returned. On a failure the whole text is printed.
  std::ifstream log(dir_ / "log" / "remoteBackup.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("remoteBackup.allowLoopbackHostsForTests"), std::string::npos) << text;
}

TEST_F(RemoteBackupWiringTest, AccountsAreWiredAfterTheTasks) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireNetwork(*app_, s_->network);
  s_->remote_backup = WireRemoteBackupAsStartUp();
  // The family is passed as a plain pointer: s_->remote_backup stays its owner.
  WireRemoteAccounts(*app_, s_->remote_backup.get(), *s_->cron, s_->post_setup, s_->users.get(),
                     s_->pool_jobs.get(), s_->console);
  ASSERT_TRUE(s_->remote_backup);
  const auto& accounts = s_->remote_backup->SharedAccounts();
  ASSERT_TRUE(accounts);
  // The credential-injecting clients and the six cloud destinations.
  std::vector<std::string> managers;
  for (const auto& [name, lifetime] : s_->remote_backup->Lifetimes()) managers.emplace_back(name);
  EXPECT_NE(std::find(managers.begin(), managers.end(), "rclone oauth2"), managers.end());
  EXPECT_NE(std::find(managers.begin(), managers.end(), "rclone s3"), managers.end());
  // Three types signed in by OAuth2 and three reached over S3 make up the six destinations.
  EXPECT_EQ(s_->remote_backup->OAuth2ByType().size(), 3u);
  EXPECT_EQ(s_->remote_backup->S3ByType().size(), 3u);
  // 336 hours are 14 days. ExtraConfig of this fixture sets no such period.
  EXPECT_EQ(accounts->IdleCleanupAfter(), std::chrono::hours(336));
  EXPECT_TRUE(accounts->ListAccounts({}).empty());
  // This looks only at the registered names and runs no step; the migration is called directly
  // further down.
  const auto steps = s_->post_setup.Names();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "remote backup accounts migration"), steps.end());
  // The credential adapters are set: the migration runs.
  accounts->Migrate();
  std::ifstream log(dir_ / "log" / "remoteBackupAccountManager.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  // The absence of the postponed message would also hold for an empty log, so the next check asks
  // for the message that the migration did start.
  EXPECT_EQ(text.find("remote backup accounts initialization postponed"), std::string::npos) << text;
  EXPECT_NE(text.find("migration: starting remote backup accounts initialization"), std::string::npos) << text;
}

// The managers built before the family reach its tasks and accounts through
// the program's slots: once the family goes, the slots are empty rather than
// left pointing at freed managers.
TEST_F(RemoteBackupWiringTest, ReleasingTheFamilyEmptiesTheSlotsOfItsTasksAndAccounts) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireNetwork(*app_, s_->network);
  s_->remote_backup = WireRemoteBackupAsStartUp();
  WireRemoteAccounts(*app_, s_->remote_backup.get(), *s_->cron, s_->post_setup, s_->users.get(),
                     s_->pool_jobs.get(), s_->console);
  // With calls the function on the object in the slot and gives back the fallback, here false,
  // when the slot is empty. The generic parameters let one lambda serve both slots.
  auto set = [](const auto& late) { return late.With([](auto&) { return true; }, false); };
  EXPECT_TRUE(set(s_->late_remote_backup_tasks));
  EXPECT_TRUE(set(s_->late_remote_accounts));
  // The listing is made while the slot is filled and is kept past the reset below. No task exists
  // in this test, so its list is empty both times; what the second call shows is that asking
  // through an emptied slot gives an empty list and does not throw.
  const auto listing = RemoteBackupTaskList(s_->late_remote_backup_tasks);
  EXPECT_TRUE(listing->GetTasks().empty());
  s_->remote_backup.reset();
  EXPECT_FALSE(set(s_->late_remote_backup_tasks));
  EXPECT_FALSE(set(s_->late_remote_accounts));
  EXPECT_TRUE(listing->GetTasks().empty());
  EXPECT_TRUE(PersonalDriveBackupTasks(s_->late_remote_backup_tasks, s_->console)().empty());
}

// The run history once shipped as a bare number (100 ns) stops the start-up.
class RemoteBackupBareHistoryTest : public RemoteBackupWiringTest {
 protected:
  json ExtraConfig() const override {
    // The parent's settings are kept and only the "clean" section is added, so the history value
    // is what sets this start-up apart from the ones that succeed.
    json j = RemoteBackupWiringTest::ExtraConfig();
    // The schedule has six fields with the seconds first: 04:30:00 each day. The history is a
    // number without a unit, unlike the "10s" strings of the other durations.
    j["remoteBackup"]["clean"] = {{"schedule", "0 30 4 * * *"}, {"taskRunMaxHistory", 100}};
    return j;
  }
};

TEST_F(RemoteBackupBareHistoryTest, StopsTheStartUp) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireNetwork(*app_, s_->network);
  // This call stands outside the try block: the remote backup itself must still wire with the bare
  // number, and only the accounts' wiring may refuse it.
  s_->remote_backup = WireRemoteBackupAsStartUp();
  try {
    WireRemoteAccounts(*app_, s_->remote_backup.get(), *s_->cron, s_->post_setup, s_->users.get(),
                     s_->pool_jobs.get(), s_->console);
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    // The message has to name the full key, so an exception with another cause does not pass.
    EXPECT_NE(std::string(e.what()).find("remoteBackup.clean.taskRunMaxHistory"), std::string::npos) << e.what();
  }
}

TEST_F(RemoteBackupWiringTest, TaskRemotesGoThroughTheSandboxDaemon) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireNetwork(*app_, s_->network);
  s_->remote_backup = WireRemoteBackupAsStartUp();
  ASSERT_TRUE(s_->remote_backup);
  const RemoteBackupFamily& family = *s_->remote_backup;
  const vask::ctx::Context ctx;
  const auto task = sundrel::model::Uuid::NewRandom(), user = sundrel::model::Uuid::NewRandom();
  // The call returns the new remote together with a function that takes it back. The checks up to
  // undo() look the same remote up by its id through three different members of the family.
  auto [remote, undo] = family.Remotes().CreateStaticLocalRemote(ctx, task, user);
  EXPECT_EQ(family.RemoteTypes().GetRemoteType(ctx, remote.id), "local");
  EXPECT_EQ(family.LocalRemotes().GetConfig(ctx, remote.id).user, user);
  EXPECT_GT(family.Space().GetStorageUsage(ctx, remote.id).total, 0);
  undo();
  // False means there was nothing left to delete, which shows that undo() had already removed the
  // remote.
  EXPECT_FALSE(family.Remotes().DeleteRemote(ctx, remote.id));
  // The directory operator hands SMB servers to the SMB manager, whose host
  // check turns the link-local address away before anything is sent.
  sundrel::model::SMBServerConfig smb;
  smb.host = "169.254.169.254";
  smb.user = "ann";
  try {
    family.Folders().ListDir(ctx, sundrel::remotebackup::WithSMBRemote(smb), "backup");
    ADD_FAILURE() << "listed a blocked host";
  } catch (const std::exception& e) {
    // A "not supported" error would mean that the operator has no manager for SMB. Any other error
    // is accepted, since the wording of the refusal is not what is tested here.
    EXPECT_EQ(std::string(e.what()).find("not supported"), std::string::npos) << e.what();
  }
}

// The main road of a local backup through the program's managers on the
// stand-in: a task from a shared drive and the owner's personal drive into
// the shared drive "Backups", run by hand with the real rclone.
class RemoteBackupMainRoadTest : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    if (!ToolsThere()) GTEST_SKIP() << "rclone or socat not installed";
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--rclone"});
    WiringDrivesTest::SetUp();
  }
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    // The assignment replaces the whole "remoteBackup" section of the base settings, so whatever
    // the tasks need from it must be listed here.
    c["remoteBackup"] = {
        {"local", {{"rcloneOperationTimeout", "10s"}, {"transfers", 2}, {"multiThreadStreams", 2}}},
        {"syncTaskWorker",
         {{"exportLogDir", (dir_ / "export").string()}, {"parallelTasks", 2}, {"connectionTimeout", "10s"},
          {"rcloneExecutable", "rclone"}, {"rcloneKillDelay", "2s"}, {"statsInterval", "1s"}}},
        {"checkTaskRuns", {{"schedule", "0 */5 * * * *"}}}};
    return c;
  }
  static std::optional<unsigned> UidOf(const std::string& name) {
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 with a null result for an unknown name, so both have to be checked. The
    // uid is copied out before the buffer behind the entry's strings goes.
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
    return pw.pw_uid;
  }
};

TEST_F(RemoteBackupMainRoadTest, ASharedAndAPersonalDriveAreBackedUpIntoAnotherDrive) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  // A fatal assertion inside StartWithTeam leaves only that function, so the test has to ask for
  // it and stop by itself.
  if (HasFatalFailure()) return;
  namespace rb = sundrel::remotebackup;
  ASSERT_TRUE(s_->remote_backup);
  const std::string projects = CreateSharedDrive("Projects", manager_, editor_);
  const std::string backups = CreateSharedDrive("Backups", manager_, editor_);
  ASSERT_FALSE(projects.empty());
  ASSERT_FALSE(backups.empty());
  WriteFileAt(Shared("Projects", "/plans/a.txt"), "alpha");
  WriteFileAt(Personal("olga", "/notes.txt"), "mine");
  const std::string console = app_->NCore().SysInfoSnapshot().name;
  const fs::path parent = Shared("Backups", "/backups/Sundrel_" + console);
  // The destination folder is on disk before a task names it.
  fs::create_directories(parent);

  sundrel::model::RemoteBackupTask task;
  task.basic.id = sundrel::model::Uuid::NewRandom();
  task.name = "Daily";
  task.user_id = owner_.basic.id;
  task.remote.type = "local";
  // A shared drive is named by its name here, a personal drive by the id of its owner's policy,
  // while the destination starts with the id CreateSharedDrive returned.
  task.source_dirs = {"/shared/Projects", "/personal/" + owner_.applied_policy_id.String()};
  task.destination_dir = backups + "/backups/Sundrel_{consoleName}";
  const vask::ctx::Context ctx;
  s_->remote_backup->Tasks().CreateTask(ctx, task);
  // CreateTask writes the resolved path back into the task it is given. With a console named
  // "box", "Sundrel_{consoleName}" becomes "Sundrel_box".
  EXPECT_EQ(task.destination_dir, backups + "/backups/Sundrel_" + console);
  EXPECT_FALSE(task.last_task_run);

  // The run reports its end through this queue, which needs room for one result. Pop waits for it,
  // and a null error means success.
  auto done = std::make_shared<rb::BoundedQueue<rb::ErrorPtr>>(1);
  s_->remote_backup->Tasks().RunTaskAsync(ctx, task.basic.id, "manual", done);
  EXPECT_FALSE(done->Pop());
  // The task is read again because the local copy dates from before the run.
  const auto run = s_->remote_backup->Tasks().GetTask(ctx, task.basic.id).last_task_run;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->run.status, "succeeded") << Logs();
  // A run that succeeded leaves neither a report in its row nor an export folder under its id.
  EXPECT_TRUE(app_->RawDB()
                  ->MustQueryRow("SELECT report IS NULL FROM remote_backup_task_runs WHERE id = $1",
                                 {run->run.basic.id.String()})
                  .Get<bool>(0));
  EXPECT_FALSE(fs::exists(dir_ / "export" / run->run.basic.id.String())) << "no export log";

  // The task writes into its own folder below the destination: for a console named "box" that is
  // Sundrel_box/box_Daily, with one subfolder for each source.
  const fs::path final_dir = parent / (console + "_Daily");
  EXPECT_EQ(testing::ReadFile(final_dir / "Projects" / "plans" / "a.txt"), "alpha") << Logs();
  EXPECT_EQ(testing::ReadFile(final_dir / "olga's Drive" / "notes.txt"), "mine");
  const auto uid = UidOf("olga");
  ASSERT_TRUE(uid);
  struct stat st {};
  ASSERT_EQ(::stat((final_dir / "Projects" / "plans" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, *uid) << "copied files belong to the task's user";

  // The drive listings show the task on both of its sources.
  bool listed = false;
  // The flag starts as false, so a listing without "Projects" fails as well. "Backups" is only a
  // destination and must show no task.
  for (const auto& d : s_->shared_drives->Manager().GetSharedDrives({sundrel::shareddrive::WithRemoteBackup()})) {
    if (d.name == "Projects") listed = d.remote_backup_tasks.size() == 1;
    if (d.name == "Backups") {
      EXPECT_TRUE(d.remote_backup_tasks.empty());
    }
  }
  EXPECT_TRUE(listed);
  const auto personal = PersonalDriveBackupTasks(s_->late_remote_backup_tasks, s_->console)();
  // The map is keyed by the policy id used in the source path. The check comes first because at()
  // throws on a missing key.
  ASSERT_TRUE(personal.contains(owner_.applied_policy_id));
  EXPECT_EQ(personal.at(owner_.applied_policy_id).size(), 1u);

  // A file gone at the source goes at the destination on the next run,
  // unless the task keeps destination data.
  fs::remove(Shared("Projects", "/plans/a.txt"));
  // Each run gets a fresh queue. From here on Pop only waits for the end of the run, and the files
  // at the destination decide the outcome.
  done = std::make_shared<rb::BoundedQueue<rb::ErrorPtr>>(1);
  s_->remote_backup->Tasks().RunTaskAsync(ctx, task.basic.id, "manual", done);
  done->Pop();
  EXPECT_FALSE(fs::exists(final_dir / "Projects" / "plans" / "a.txt"));
  WriteFileAt(Shared("Projects", "/plans/b.txt"), "beta");
  sundrel::model::RemoteBackupTaskUpdate keep;
  keep.keep_destination_data = true;
  // The setting is changed before b.txt is first copied. One run then brings the file over, and a
  // second one after its removal at the source shows that the copy stays.
  s_->remote_backup->Tasks().PatchTask(ctx, task.basic.id, keep, false);
  done = std::make_shared<rb::BoundedQueue<rb::ErrorPtr>>(1);
  s_->remote_backup->Tasks().RunTaskAsync(ctx, task.basic.id, "manual", done);
  done->Pop();
  fs::remove(Shared("Projects", "/plans/b.txt"));
  done = std::make_shared<rb::BoundedQueue<rb::ErrorPtr>>(1);
  s_->remote_backup->Tasks().RunTaskAsync(ctx, task.basic.id, "manual", done);
  done->Pop();
  EXPECT_EQ(testing::ReadFile(final_dir / "Projects" / "plans" / "b.txt"), "beta");

  // Deleting the task keeps what it wrote.
  s_->remote_backup->Tasks().DeleteTask(ctx, task.basic.id);
  EXPECT_EQ(testing::ReadFile(final_dir / "olga's Drive" / "notes.txt"), "mine");
  // With its only task deleted, the personal drive drops out of the map, though its files remain.
  EXPECT_TRUE(PersonalDriveBackupTasks(s_->late_remote_backup_tasks, s_->console)().empty());
}

// This fixture does not look for rclone or socat, as its start-up is meant to stop with an error.
class QuotedKnownHostsWiringTest : public testing::WiringPlatformdTest {
 protected:
  json ExtraConfig() const override {
    // The file name holds a space, the one difference from the "known_hosts" path that the other
    // fixture starts with.
    return {{"remoteBackup", {{"rsync", {{"knownHostsPath", (dir_ / "known hosts").string()}, {"connTimeoutSec", 5}}}}}};
  }
};

TEST_F(QuotedKnownHostsWiringTest, StopsTheStartUp) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  // Only the program's own error type, or one derived from it, passes; any other exception fails
  // the test.
  EXPECT_THROW(WireRemoteBackupAsStartUp(), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::cmd
