// The remote backup of the start-up: the clients of the rclone daemon and of
// rsync servers, built once and shared by every remote backup manager, the
// managers of the tasks' own remotes, the local destinations and the task
// manager with its worker, teardown and stale-run check.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/local_manager.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/run_events.h"
#include "internal/remotebackup/source_paths.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/rsyncclient/client.h"
#include "internal/shareddrive/manager.h"
#include "internal/userservice/cred_removal.h"
#include "internal/zdc/helper/config.h"
#include "pkg/nlpgo/client.h"
#include "pkg/rclone/client.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::cmd {

namespace {

const nlohmann::json& Sub(const nlohmann::json& section, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto it = section.find(key);
  return it != section.end() && it->is_object() ? *it : kEmpty;
}

std::string TextOf(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A duration setting; absent or unreadable is zero (the reader decides what
// zero means), unreadable with a warning.
std::chrono::milliseconds DurationOf(const nlohmann::json& j, const char* key, const vask::logger::Logger& log) {
  const std::string d = TextOf(j, key);
  if (d.empty()) return std::chrono::milliseconds{0};
  try {
    return std::chrono::duration_cast<std::chrono::milliseconds>(vask::timeutil::ParseDuration(d));
  } catch (const std::exception& e) {
    log.Warnf("remote backup: {} {}: {}", key, d, e.what());
    return std::chrono::milliseconds{0};
  }
}

int IntOf(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

namespace rb = sundrel::remotebackup;

// The storage encryption's answer whether a folder's drive is locked.
class DriveLocks final : public rb::DriveLockTest {
 public:
  explicit DriveLocks(std::shared_ptr<sundrel::filebrowser::DriveLockChecker> checker) : checker_(std::move(checker)) {}
  bool IsResourceDriveLocked(const std::string& path) override { return checker_->CheckIfResourceDriveLocked(path); }

 private:
  std::shared_ptr<sundrel::filebrowser::DriveLockChecker> checker_;
};

class TaskList final : public sundrel::shareddrive::RemoteBackupTasks {
 public:
  explicit TaskList(Sundrel& s) : s_(s) {}
  std::vector<sundrel::model::RemoteBackupTask> GetTasks() override {
    if (!s_.remote_backup_tasks) return {};
    return s_.remote_backup_tasks->GetTasks(vask::ctx::Background(), {rb::WithBriefMode()});
  }

 private:
  Sundrel& s_;
};

void WireRemoteBackupTasks(orvane::application::Application& app, Sundrel& s, const nlohmann::json& raw,
                           const vask::logger::Logger& log) {
  const nlohmann::json& local = Sub(raw, "local");
  const nlohmann::json& worker = Sub(raw, "syncTaskWorker");
  std::shared_ptr<rb::DriveLockTest> locks;
  if (s.drive_locks) locks = std::make_shared<DriveLocks>(s.drive_locks);
  s.remote_backup_drives = std::make_shared<sundrel::drives::Drives>(app.RawDB());
  s.local_destinations = std::make_shared<rb::LocalDestinations>(
      *s.remote_backup_drives, locks.get(),
      // The lock test lives as long as the destinations that ask it.
      [dir = s.directory, locks](const std::string& user_id) { return dir->GetUser(user_id).IsOwner(); });
  s.local_backups = std::make_shared<rb::LocalServerManager>(
      app.Logger("remoteBackupLocalServerManager"), *app.RawDB(), *s.remote_backup_drives, s.local_destinations,
      rb::LocalRunSettings{IntOf(local, "transfers"), IntOf(local, "multiThreadStreams"),
                           static_cast<gid_t>(sundrel::zdc::helper::Settings().drive_group_id)});
  s.remote_dirs = std::make_shared<rb::DirOperator>(s.remote_types, s.local_remotes, s.local_destinations);

  rb::TaskManagerDeps d;
  d.log = app.Logger("remoteBackupTaskManager");
  d.db = app.RawDB();
  d.get_user = [dir = s.directory](const sundrel::model::Uuid& id) { return dir->GetUser(id.String()); };
  // Not built yet: the schedule manager (tasks keep no cron jobs).
  d.remotes = s.remote_configs;
  d.local = s.local_backups;
  d.dirs = s.remote_dirs;
  d.console_name = [&app] { return app.NCore().SysInfoSnapshot().name; };
  d.drives = s.remote_backup_drives.get();
  d.locks = locks.get();
  d.rclone = s.rclone;
  d.worker.export_log_dir = TextOf(worker, "exportLogDir");
  d.worker.parallel_tasks = IntOf(worker, "parallelTasks");
  d.worker.connection_timeout = DurationOf(worker, "connectionTimeout", log);
  d.worker.rclone_executable = TextOf(worker, "rcloneExecutable");
  d.worker.rclone_config_file = TextOf(worker, "rcloneConfigFile");
  d.worker.rclone_kill_delay = DurationOf(worker, "rcloneKillDelay", log);
  d.worker.stats_interval = DurationOf(worker, "statsInterval", log);
  d.reporter = std::make_shared<rb::RunReporter>(app.Logger("remoteBackupTaskManager"), RemoteBackupRunNotifierOf(s),
                                                s.event_center);
  d.sources = std::make_shared<rb::DirectorySources>(app.Logger("remoteBackupTaskManager"), *app.RawDB(),
                                                     s.directory.get());
  // Not built yet: the rsync pull and cloud storage hooks.
  auto tasks = rb::NewTaskManager(std::move(d));
  s.remote_backup_tasks = tasks;
  tasks->StartWorker();
  s.teardowns.Add("stopping remote backup worker...", [tasks] { tasks->StopWorker(); });
  s.cron->Add(TextOf(Sub(raw, "checkTaskRuns"), "schedule"), [tasks] { tasks->CheckTaskRuns(); },
              "add remote backup check task runs cronjob err: {}");
}

}  // namespace

std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> RemoteBackupTaskList(Sundrel& s) {
  return std::make_shared<TaskList>(s);
}

std::function<std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>()> PersonalDriveBackupTasks(Sundrel& s) {
  return [&s] {
    std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>> out;
    if (!s.remote_backup_tasks) return out;
    for (const auto& task : s.remote_backup_tasks->GetTasks(vask::ctx::Background(), {rb::WithBriefMode()})) {
      for (const auto& id : sundrel::userservice::CheckRemoteBackupTaskContainsPersonalDrive(task).ids) {
        out[id].emplace_back(task.ToBrief());
      }
    }
    return out;
  };
}

void WireRemoteBackup(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  auto log = app.Logger("remoteBackup");

  // No defaults in the code: an absent dial time-out leaves connecting
  // unbounded, an absent socket fails every call.
  const nlohmann::json& rc = Sub(raw, "rclone");
  s.rclone = sundrel::rclone::NewRcloneClient(TextOf(rc, "socketAddress"), DurationOf(rc, "dialTimeout", log));

  const bool allow_loopback = section.Bool("allowLoopbackHostsForTests", false);
  if (allow_loopback) {
    log.Warn("remoteBackup.allowLoopbackHostsForTests is on: rsync and ssh connections may reach loopback hosts");
  }
  const nlohmann::json& rs = Sub(raw, "rsync");
  int timeout = 0;
  if (const auto it = rs.find("connTimeoutSec"); it != rs.end() && it->is_number_integer()) timeout = it->get<int>();
  // A known-hosts path with a blank or a quote stops the start-up.
  s.rsync = sundrel::rsyncclient::NewClient(app.Logger("rsyncclient"),
                                            {TextOf(rs, "knownHostsPath"), timeout, allow_loopback});

  // The tasks' own remotes. Only local destinations have their manager so
  // far; the other kinds answer "type not supported".
  s.remote_types = rb::NewRemoteTypeDetector(s.rclone);
  s.local_remotes = std::make_shared<rb::LocalRemoteConfigs>(
      s.rclone, DurationOf(Sub(raw, "local"), "rcloneOperationTimeout", log),
      app.Logger("remoteBackupLocalServerManager"));
  s.remote_configs =
      std::make_shared<rb::RemoteConfigManager>(s.remote_types, rb::DestinationManagers{.local = s.local_remotes});
  s.remote_storage = std::make_shared<rb::RemoteStorageManager>(
      s.rclone, DurationOf(Sub(raw, "storage"), "connectionTimeout", log), app.Logger("remoteBackup"));
  WireRemoteBackupTasks(app, s, raw, log);
}

}  // namespace sundrel::cmd
