// The drive backup to the family cloud storage as the start-up builds it: an
// "ncs" task made through the task manager (no rclone remote) runs through
// the hook the wiring handed over, against the account API stand-in and the
// S3 front, and commits its versions; a second run after one change uploads
// one blob; with two versions kept a third run drops the first; once the
// family goes the task manager's "ncs" hooks no longer reach it. Refused
// credentials and a stopped front end runs with their error codes; the
// console backup's post-restore flags "ncs" tasks only when the cloud space
// holds no backup.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/ncsbackup/layout.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/remotebackup/task_manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "internal/ncs/storage.h"
#include "platform/s3front/front.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace nb = sundrel::remotebackup::ncsbackup;
namespace rb = sundrel::remotebackup;

void WriteFileAt(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

class NCSBackupWiringTest : public testing::WiringDrivesTest {
 protected:
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    c["ncs"] = {{"apiBaseUrl", "http://127.0.0.1:11080"},
                {"allowPlainHttp", true},
                {"cacheDir", (dir_ / "ncs-cache").string()},
                {"restoreLogDir", (dir_ / "ncs-restore").string()}};
    return c;
  }
  // The family's backup service; null without the family or before its step.
  std::shared_ptr<nb::Service> Backup() const { return s_->ncs ? s_->ncs->SharedBackup() : nullptr; }
  std::string Run(const sundrel::model::Uuid& id) { return LastRun(id, RunAsync(id)).run.status; }
  std::shared_ptr<rb::BoundedQueue<rb::ErrorPtr>> RunAsync(const sundrel::model::Uuid& id) {
    auto done = std::make_shared<rb::BoundedQueue<rb::ErrorPtr>>(1);
    s_->remote_backup->Tasks().RunTaskAsync({}, id, "manual", done);
    return done;
  }
  sundrel::model::RemoteBackupTaskRun LastRun(const sundrel::model::Uuid& id,
                                              const std::shared_ptr<rb::BoundedQueue<rb::ErrorPtr>>& done) {
    done->Pop();
    const auto run = s_->remote_backup->Tasks().GetTask({}, id).last_task_run;
    return run ? *run : sundrel::model::RemoteBackupTaskRun{};
  }
  // The S3 front as the stand-in's storage, on `port` (0: any).
  // With `short_keys` the keys expire at once, so every request asks the
  // account API for them anew.
  std::unique_ptr<platform::s3front::Front> StartFront(int port = 0, bool short_keys = false) {
    auto front = std::make_unique<platform::s3front::Front>(
        platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, (dir_ / "s3").string(), port});
    front->CreateBucket("ncs-consoles");
    json storage = {{"endpoint", front->URL()}, {"bucket", "ncs-consoles"}};
    if (short_keys) storage["expiresInSeconds"] = 1;
    control().Call("PUT", "/ncscloud/storage", &storage);
    return front;
  }
  // An "ncs" task of the drive "Projects" (its id in `projects_`) holding
  // one file.
  sundrel::model::RemoteBackupTask MakeTask(bool scheduled = false) {
    projects_ = CreateSharedDrive("Projects", manager_, editor_);
    EXPECT_FALSE(projects_.empty());
    WriteFileAt(Shared("Projects", "/a.txt"), "a");
    sundrel::model::RemoteBackupTask task;
    task.basic.id = sundrel::model::Uuid::NewRandom();
    task.name = "ToCloud";
    task.user_id = owner_.basic.id;
    task.remote.type = "ncs";
    task.source_dirs = {"/shared/Projects"};
    if (scheduled) {
      task.schedule.enable = true;
      task.schedule.interval = 60;
      task.schedule.weekdays = "*";
      task.schedule.first_run_time = "01:00";
      task.schedule.last_run_time = "02:00";
    }
    s_->remote_backup->Tasks().CreateTask({}, task);
    return task;
  }
  void TearDown() override {
    // The account API stand-in outlives this test's program.
    control().Call("POST", "/ncscloud/reset", nullptr);
    WiringDrivesTest::TearDown();
  }
  std::string projects_;
};

TEST_F(NCSBackupWiringTest, AnNCSTaskCommitsVersionsThroughTheHook) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  const auto front_ptr = StartFront();
  auto& front = *front_ptr;
  json settings = {{"keepVersions", 2}};
  control().Call("PUT", "/ncscloud/settings", &settings);

  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Backup()) << Logs();
  ASSERT_TRUE(s_->remote_backup);
  EXPECT_TRUE(NCSServicePresent(s_->ncs.get())());
  const auto task = MakeTask();
  ASSERT_FALSE(projects_.empty());
  WriteFileAt(Shared("Projects", "/a.txt"), "same");
  WriteFileAt(Shared("Projects", "/b.txt"), "same");
  WriteFileAt(Shared("Projects", "/docs/c.txt"), "c");

  const auto& writer = Backup()->GetWriter();
  const auto blobs = [&] {
    std::set<std::string> out;
    writer->Storage()->ListPrefixWithMetadata({}, nb::BlobsPrefix(task.basic.id),
                                              [&](const ncs::ObjectInfo& o) { out.insert(o.Key); });
    return out;
  };
  EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
  auto versions = writer->ListVersions({}, task.basic.id);
  ASSERT_EQ(versions.size(), 1u) << Logs();
  EXPECT_EQ(versions[0].drives.size(), 1u);
  EXPECT_EQ(versions[0].drives[0].drive_id.String(), projects_);
  EXPECT_EQ(blobs().size(), 2u);  // a.txt and b.txt share one
  // The record, a manifest and the blobs, as the npm S3 client reads them.
  const json back = front.ReadBack("ncs-consoles", {"consoles/device-1/" + nb::VersionKey(task.basic.id, 1)});
  EXPECT_EQ(back[0]["found"], true) << back.dump();

  WriteFileAt(Shared("Projects", "/docs/c.txt"), "c changed");
  EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
  EXPECT_EQ(blobs().size(), 3u);
  WriteFileAt(Shared("Projects", "/docs/c.txt"), "c changed again");
  EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
  versions = writer->ListVersions({}, task.basic.id);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 2u);
  EXPECT_EQ(blobs().size(), 3u);  // the first "c" went with version 1
  EXPECT_TRUE(Backup()->HasCloudSpaceData({}));
}

// The task manager outlives the cloud storage family: once the family goes,
// an "ncs" task no longer reaches its backend, nor keeps it; its run is
// refused as it would be before the backend was handed over.
TEST_F(NCSBackupWiringTest, TheFamilyTakesItsTaskHooksBackWhenItGoes) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  const auto front = StartFront();
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Backup()) << Logs();
  const auto task = MakeTask();
  ASSERT_EQ(Run(task.basic.id), "succeeded") << Logs();
  std::weak_ptr<const void> backend;
  for (const auto& [name, lifetime] : s_->ncs->Lifetimes()) {
    if (std::string(name) == "ncs backend") backend = lifetime;
  }
  ASSERT_FALSE(backend.expired());

  s_->ncs.reset();
  EXPECT_TRUE(backend.expired()) << "the task manager's hooks still hold the backend";
  try {
    RunAsync(task.basic.id)->Pop();
    ADD_FAILURE() << "the run started: " << Logs();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ncs backend not registered");
  }
  EXPECT_NE(Logs().find("ncs backend not registered; cannot execute"), std::string::npos) << Logs();
}

// Runs whose account or storage fail: the health check that the run route
// asks first and the run itself fail with the error code the API, the run
// event and the client notifications use. The account API client keeps the
// subscription and the usage for a minute, so this program sees those as
// its first run read them; the storage keys here expire at once, so every
// request asks for them anew.
TEST_F(NCSBackupWiringTest, FailedRunsCarryTheirErrorCodes) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  auto front = StartFront(0, true);
  const int port = std::stoi(front->URL().substr(front->URL().rfind(':') + 1));
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Backup()) << Logs();
  const auto task = MakeTask();
  ASSERT_EQ(Run(task.basic.id), "succeeded") << Logs();

  struct Case {
    std::string name;
    std::function<void()> set, unset;
    std::string code;
    bool health_fails;  // the account API answers the health check
  };
  const auto put = [&](const std::string& path, json body) { control().Call("PUT", "/ncscloud" + path, &body); };
  const std::vector<Case> cases = {
      {"credentials refused, device suspended", [&] { put("/access", {{"status", "suspended"}}); },
       [&] { put("/access", {{"status", "active"}}); }, "E_NCS_SUSPENDED", true},
      {"credentials refused", [&] { put("/status", {{"route", "credentials"}, {"status", 403}}); },
       [&] { put("/status", {{"route", "credentials"}, {"status", 0}}); }, "E_NCS_NO_SUBSCRIPTION", true},
      {"front stopped before the run", [&] { front.reset(); }, [&] { front = StartFront(port, true); },
       "E_CLOUD_UNREACHABLE", false},
  };
  for (const auto& c : cases) {
    c.set();
    std::string health;
    try {
      s_->remote_backup->Tasks().CheckTaskHealth({}, s_->remote_backup->Tasks().GetTask({}, task.basic.id));
    } catch (const std::exception& e) {
      health = rb::ToErrCode(&e);
    }
    EXPECT_EQ(health, c.health_fails ? c.code : "") << c.name;
    const auto run = LastRun(task.basic.id, RunAsync(task.basic.id));
    EXPECT_EQ(run.run.status, "failed") << c.name;
    EXPECT_EQ(run.run.error_codes, (std::vector<std::string>{c.code})) << c.name;
    c.unset();
  }

  // The front stopped while a blob goes up (slowly): the version is left
  // unfinished; with the front back the next run commits.
  WriteFileAt(Shared("Projects", "/big.bin"), std::string(1 << 20, 'b'));
  front->SetFaults(json::array({{{"prefix", "ncs-consoles/consoles/device-1/" + nb::BlobsPrefix(task.basic.id)},
                                 {"fault", "slow"}, {"method", "PUT"}, {"bytesPerSecond", 64 << 10}}}));
  const auto done = RunAsync(task.basic.id);
  const auto uploading = [&] {
    for (const auto& e : front->Log()) {
      if (e["method"] == "PUT" && e.value("key", "").find("/blobs/") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !uploading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(uploading()) << Logs();
  front.reset();
  const auto mid = LastRun(task.basic.id, done);
  EXPECT_EQ(mid.run.status, "failed");
  EXPECT_EQ(mid.run.error_codes, (std::vector<std::string>{"E_CLOUD_UNREACHABLE"}));
  front = StartFront(port, true);
  const auto& writer = Backup()->GetWriter();
  auto all = writer->ListVersions({}, task.basic.id, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].status, nb::kStatusInProgress);
  EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
  all = writer->ListVersions({}, task.basic.id, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].status, nb::kStatusCompleted);
  EXPECT_EQ(all[1].item_count, 2);
}

// The console backup's post-restore through the program: after a restore
// the next console rename is dropped; an "ncs" task keeps its schedule and
// is flagged for the inheritance decision only when the cloud space holds
// no task data; a recurring task whose secret this console cannot open is
// paused.
TEST_F(NCSBackupWiringTest, PostRestoreFlagsNCSTasksOnlyWhenTheCloudSpaceIsEmpty) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  auto front = StartFront();
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Backup()) << Logs();
  const auto task = MakeTask(true);
  ASSERT_EQ(Run(task.basic.id), "succeeded") << Logs();
  orvane::internal::backup::BackupRequest backup;
  backup.dir = (dir_ / "console-backup").string();
  app_->BackupManager().Backup(backup);
  orvane::internal::backup::RestoreRequest restore;
  restore.dir = backup.dir;

  // The cloud space holds this console's backup: nothing changes.
  app_->BackupManager().Restore(restore);
  auto got = s_->remote_backup->Tasks().GetTask({}, task.basic.id);
  EXPECT_FALSE(got.ncs_inheritance_pending);
  EXPECT_TRUE(got.schedule.enable);
  s_->remote_backup->Tasks().HandleConsoleRename("Office", "Home");
  EXPECT_NE(Logs().find("skipping console dir rename: suppressed after restore"), std::string::npos);

  // A backup of another console: its rsync task's secret was sealed with
  // another key, and this console's cloud space is empty. The "ncs" task is
  // flagged and keeps its schedule; the rsync task is paused.
  const auto rsync = sundrel::model::Uuid::NewRandom();
  app_->RawDB()->Exec(
      "INSERT INTO remote_backup_tasks (id, name, user_id, remote_type, remote_ip, remote_username, "
      "remote_encrypted_secret, schedule_interval, schedule_weekdays, schedule_first_run_time, "
      "schedule_last_run_time, schedule_enable, source_dirs, destination_dir) "
      "VALUES ($1, 'FromElsewhere', $2, 'rsync', '192.0.2.7', 'backup', 'sealed-with-another-key', 60, '*', "
      "'01:00', '02:00', true, '/shared/Projects', 'backups')",
      {rsync.String(), owner_.basic.id.String()});
  backup.dir = (dir_ / "other-console-backup").string();
  app_->BackupManager().Backup(backup);
  restore.dir = backup.dir;
  Backup()->GetWriter()->Storage()->DeletePrefix({}, std::string(nb::kTasksPrefix));
  app_->BackupManager().Restore(restore);
  got = s_->remote_backup->Tasks().GetTask({}, task.basic.id);
  EXPECT_TRUE(got.ncs_inheritance_pending) << Logs();
  EXPECT_TRUE(got.schedule.enable);
  EXPECT_FALSE(s_->remote_backup->Tasks().GetTask({}, rsync).schedule.enable) << Logs();
  EXPECT_NE(Logs().find("paused task " + rsync.String() + " (type=rsync) pending re-authentication"), std::string::npos);
}

}  // namespace
}  // namespace sundrel::cmd
