// The remote backup family of the start-up (remote_backup_family.h): the
// credential cryptor, the clients of the rclone daemon and of rsync servers,
// built once and shared by every remote backup manager, the managers of the
// tasks' own remotes, the local destinations, the task manager with its
// worker, schedules, reactions, teardown and stale-run check, and the
// console's own rsync daemon service.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/consolebackup/service.h"
#include "internal/cron/manager.h"
#include "internal/drives/drive.h"
#include "internal/eventcenter/center.h"
#include "internal/filebrowser/client.h"
#include "internal/group/helper.h"
#include "internal/model/credential/remote_backup_credential.h"
#include "internal/network/manager.h"
#include "internal/notification/backup.h"
#include "internal/notification/manager.h"
#include "internal/clouddm/clouddm.h"
#include "internal/features/features.h"
#include "internal/model/store.h"
#include "internal/network/ports.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/kelvo_comm.h"
#include "internal/shadowuser/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "pkg/sealedbox/secret_password.h"
#include "internal/remotebackup/local_manager.h"
#include "internal/remotebackup/oauth2_manager.h"
#include "internal/remotebackup/s3_manager.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/rsync_backend.h"
#include "internal/remotebackup/rsync_credential_store.h"
#include "internal/remotebackup/rsyncd/service.h"
#include "internal/remotebackup/run_events.h"
#include "internal/remotebackup/schedule_manager.h"
#include "internal/remotebackup/smb_manager.h"
#include "internal/remotebackup/source_paths.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/rsyncclient/client.h"
#include "internal/service/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/system/handler.h"
#include "internal/system/manager.h"
#include "internal/userservice/cred_removal.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/drive_path.h"
#include "internal/nlpgo/client.h"
#include "internal/remotebackup/client_adapter.h"
#include "pkg/rclone/client.h"
#include "vask/semver/semver.h"
#include "vask/timeutil/timeutil.h"
#include "vask/observer/subject/subject.h"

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

// The task manager is built after the shared drives that ask it: no tasks
// until then.
class TaskList final : public sundrel::shareddrive::RemoteBackupTasks {
 public:
  explicit TaskList(const Late<rb::TaskManager>& tasks) : tasks_(tasks) {}
  std::vector<sundrel::model::RemoteBackupTask> GetTasks() override {
    return tasks_.With(
        [](rb::TaskManager& tasks) { return tasks.GetTasks(vask::ctx::Background(), {rb::WithBriefMode()}); },
        std::vector<sundrel::model::RemoteBackupTask>{});
  }

 private:
  const Late<rb::TaskManager>& tasks_;
};

// The loops the family's managers make: the schedules and the tasks hold
// each other, and so do the tasks and the accounts through the
// credential-injecting clients. Cut when the worker stops, or when the
// family goes; the slots of the managers built before are cleared then.
void CutLoops(rb::ScheduleManager* schedules, rb::rcloneadapter::LateAccounts* rclone_accounts,
              Late<rb::TaskManager>& late_tasks, Late<rb::AccountManager>& late_accounts) {
  if (schedules) schedules->SetTasks(nullptr);
  if (rclone_accounts) rclone_accounts->Set(nullptr);
  late_accounts.Clear();
  late_tasks.Clear();
}

}  // namespace

void RemoteBackupFamily::WireTasks(orvane::application::Application& app, const Peers& peers) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  auto log = app.Logger("remoteBackup");
  const nlohmann::json& local = Sub(raw, "local");
  const nlohmann::json& worker = Sub(raw, "syncTaskWorker");
  std::shared_ptr<rb::DriveLockTest> locks;
  if (peers.drive_locks) locks = std::make_shared<DriveLocks>(peers.drive_locks);
  local_destinations_ = std::make_shared<rb::LocalDestinations>(
      *drives_, *peers.service_paths, locks.get(),
      // The lock test lives as long as the destinations that ask it.
      [dir = peers.directory, locks](const std::string& user_id) { return dir->GetUser(user_id).IsOwner(); });
  local_backups_ = std::make_shared<rb::LocalServerManager>(
      app.Logger("remoteBackupLocalServerManager"), *app.RawDB(), *drives_, *peers.service_paths, local_destinations_,
      rb::LocalRunSettings{IntOf(local, "transfers"), IntOf(local, "multiThreadStreams"),
                           static_cast<gid_t>(peers.zdc_config.drive_group_id), peers.zdc_config.root_dir});
  remote_dirs_ = std::make_shared<rb::DirOperator>(remote_types_, local_remotes_, local_destinations_);
  // The other kinds' folders through their managers (built before).
  remote_dirs_->SetManagers({smb_, oauth2_destinations_, s3_destinations_});

  rb::TaskManagerDeps d;
  d.log = app.Logger("remoteBackupTaskManager");
  d.db = app.RawDB();
  d.get_user = [dir = peers.directory](const sundrel::model::Uuid& id) { return dir->GetUser(id.String()); };
  // The tasks' jobs run on a cron manager of their own, in the console's zone.
  schedules_ = std::make_shared<rb::ScheduleManager>(
      sundrel::cron::New(app.Logger("remoteBackupScheduleManager")),
      [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().timezone; }, app.Logger("remoteBackupScheduleManager"));
  d.schedules = schedules_;
  const nlohmann::json& overview = Sub(raw, "scheduleOverview");
  d.overview = {IntOf(overview, "pastDays"), IntOf(overview, "futureDays"), IntOf(overview, "maxPastDays"),
                IntOf(overview, "maxFutureDays")};
  d.remote_access_enabled = [system = peers.system_manager] { return system && system->IsRemoteAccessEnabled(); };
  d.remotes = remote_configs_;
  d.local = local_backups_;
  d.dirs = remote_dirs_;
  d.console_name = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().name; };
  // A "kelvo" task records its peer's name and model from the peer list.
  d.kelvo_list = [peers = kelvo_peers_](const vask::ctx::Context& ctx, const std::string& sso_id) {
    std::vector<sundrel::model::RemoteBackupKELVO> out;
    for (const auto& p : peers->GetKelvoList(ctx, sso_id)) out.push_back({p.name, p.model, p.device_id, p.state});
    return out;
  };
  d.drives = drives_.get();
  d.service_paths = peers.service_paths;
  d.locks = locks.get();
  d.rclone = rclone_;
  // The cloud types' remotes keep no secret: their destination checks go
  // through the credential-injecting clients, and a remote bound to an
  // account is refused for anybody but the account's user.
  for (const auto type : {sundrel::model::kRemoteTypeDropbox, sundrel::model::kRemoteTypeGoogleDrive,
                          sundrel::model::kRemoteTypeOneDrive}) {
    if (rclone_oauth2_) d.rclone_by_type[std::string(type)] = rclone_oauth2_;
  }
  for (const auto type : {sundrel::model::kRemoteTypeS3, sundrel::model::kRemoteTypeWasabi,
                          sundrel::model::kRemoteTypeB2}) {
    if (rclone_s3_) d.rclone_by_type[std::string(type)] = rclone_s3_;
  }
  // The accounts are wired after the tasks.
  d.account_owner = [accounts = &late_accounts_](const vask::ctx::Context& ctx, const sundrel::model::Uuid& id) {
    std::optional<sundrel::model::Uuid> owner;
    accounts->Call([&](rb::AccountManager& a) { owner = a.AccountOwner(ctx, id); });
    if (!owner) throw vask::errors::Unavailable("remote backup accounts are not available");
    return *owner;
  };
  d.worker.export_log_dir = TextOf(worker, "exportLogDir");
  d.worker.parallel_tasks = IntOf(worker, "parallelTasks");
  d.worker.connection_timeout = DurationOf(worker, "connectionTimeout", log);
  d.worker.rclone_executable = TextOf(worker, "rcloneExecutable");
  d.worker.rclone_config_file = TextOf(worker, "rcloneConfigFile");
  d.worker.rclone_kill_delay = DurationOf(worker, "rcloneKillDelay", log);
  d.worker.stats_interval = DurationOf(worker, "statsInterval", log);
  d.reporter = std::make_shared<rb::RunReporter>(app.Logger("remoteBackupTaskManager"), peers.run_notifier,
                                                peers.event_center);
  d.sources = std::make_shared<rb::DirectorySources>(app.Logger("remoteBackupTaskManager"), *app.RawDB(),
                                                     *peers.service_paths, peers.directory.get(),
                                                     peers.zdc_config.root_dir);
  // A console rename's outcome: system events, and the administrators'
  // notification.
  d.events = peers.event_center;
  if (auto notifications = peers.notifications) {
    d.notify_rename = [notifications](bool failed, bool conflict, bool skipped) {
      notifications->NotifyClients(
          notifications->NewRemoteBackupDstDirRenameNotification(failed, conflict, skipped)->Events());
    };
  }
  // rsync tasks pull through their backend. Not built yet: the cloud
  // storage hook.
  d.extra_hooks[std::string(sundrel::model::kRemoteTypeRsync)] = rsync_backend_->Hook();
  for (const auto& [type, m] : oauth2_destinations_) d.extra_hooks[type] = m->Hook();
  for (const auto& [type, m] : s3_destinations_) d.extra_hooks[type] = m->Hook();
  // SMB servers and peer consoles: the stored password checked, a peer's
  // live credential fetched, before each run.
  d.extra_hooks[std::string(sundrel::model::kRemoteTypeSMB)] = smb_->Hook();
  d.extra_hooks[std::string(sundrel::model::kRemoteTypeKelvo)] = smb_->Hook();
  tasks_ = rb::NewTaskManager(std::move(d));
  late_tasks_.Set(tasks_.get());
  tasks_->StartWorker();
  // The schedules and the tasks hold each other, and so do the tasks and the
  // accounts through the credential-injecting clients: once the worker
  // stopped, the teardown cuts both loops. Nothing to stop once the family
  // is gone (it cuts them as it goes).
  peers.teardowns.Add("stopping remote backup worker...",
                      [tasks = std::weak_ptr(tasks_), schedules = std::weak_ptr(schedules_),
                       rclone_accounts = std::weak_ptr(rclone_accounts_), late_tasks = &late_tasks_,
                       late_accounts = &late_accounts_] {
                        if (auto t = tasks.lock()) t->StopWorker();
                        CutLoops(schedules.lock().get(), rclone_accounts.lock().get(), *late_tasks, *late_accounts);
                      });
  schedules_->SetTaskManager(tasks_);
  try {
    schedules_->Init();
  } catch (const std::exception& e) {
    log.Errorf("init remote backup schedules: {}", e.what());
  }
  if (peers.system_handler) {
    hooks_.Adopt(peers.system_handler->AddOnTimezoneChangedCallback(
        [schedules = schedules_.get()] { schedules->OnTimezoneChanged(); }));
    hooks_.Adopt(
        peers.system_handler->AddOnRemoteAccessChangedCallback([tasks = tasks_.get()] { tasks->OnRemoteAccessChanged(); }));
  }
  if (peers.users) hooks_.Adopt(peers.users->AddPostUserDeleteFns(tasks_->PostUserDelete()));
  // Console renames move the tasks' final folders, in the background.
  tasks_->RegisterConsoleRename(peers.stream);
  if (peers.system_handler) {
    hooks_.Adopt(peers.system_handler->AddOnConsoleNameChangedCallback(
        [tasks = tasks_.get()](const std::string& previous, const std::string& latest) {
          tasks->OnConsoleNameChanged(previous, latest);
        }));
  }
  peers.cron.Add(
      TextOf(Sub(raw, "checkTaskRuns"), "schedule"),
      [tasks = std::weak_ptr(tasks_)] {
        if (auto t = tasks.lock()) t->CheckTaskRuns();
      },
      "add remote backup check task runs cronjob err: {}");
}

std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> RemoteBackupTaskList(
    const Late<sundrel::remotebackup::TaskManager>& late_tasks) {
  return std::make_shared<TaskList>(late_tasks);
}

std::function<void(const vask::ctx::Context&, const std::vector<std::string>&)> RemoteBackupUSBEjected(
    const RemoteBackupFamily* remote_backup) {
  if (!remote_backup) return {};
  return [manager = std::weak_ptr(remote_backup->SharedTasks())](const vask::ctx::Context& ctx,
                                                                const std::vector<std::string>& ids) {
    if (auto tasks = manager.lock()) tasks->OnUSBDriveEjected(ctx, ids);
  };
}

std::function<std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>()> PersonalDriveBackupTasks(
    const Late<sundrel::remotebackup::TaskManager>& late_tasks,
    const sundrel::consolecontext::ConsoleContext& console) {
  using Tasks = std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>;
  // The task manager is built after the users that ask: no tasks until then.
  return [late = &late_tasks, root_dir = console.zdc.root_dir, paths = &console.service_paths] {
    return late->With(
        [&root_dir, paths](rb::TaskManager& tasks) {
          Tasks out;
          for (const auto& task : tasks.GetTasks(vask::ctx::Background(), {rb::WithBriefMode()})) {
            for (const auto& id :
                 sundrel::userservice::CheckRemoteBackupTaskContainsPersonalDrive(*paths, root_dir, task).ids) {
              out[id].emplace_back(task.ToBrief());
            }
          }
          return out;
        },
        Tasks{});
  };
}

namespace {

// The console's own rsync daemon as the system service "rsync": its modules
// follow the drives and users, its account is kept by the configuration
// daemon.
}  // namespace

void RemoteBackupFamily::WireRsyncService(orvane::application::Application& app, const Peers& peers) {
  if (!peers.zdc || !peers.services) return;
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  namespace rsyncd = rb::rsyncd;
  auto log = app.Logger("rsyncService");
  rsyncd::ConfigSettings settings;
  if (const std::string secrets = TextOf(Sub(raw, "rsync"), "secretsFile"); !secrets.empty()) {
    settings.secrets_file = secrets;
  }
  rsyncd::ServiceDeps d;
  d.log = log;
  d.db = app.RawDB();
  d.exec = std::make_shared<rsyncd::ZdcExecutor>(*peers.zdc);
  d.config = std::make_shared<rsyncd::ZdcConfigManager>(*peers.zdc, settings, log);
  d.sources.shared_drives = [drives = peers.shared_drives] {
    return drives ? drives->GetSharedDrives() : std::vector<sundrel::model::SharedDrive>{};
  };
  d.sources.shared_data_path = [paths = peers.service_paths](const std::string& pool, const std::string& name) {
    return sundrel::zdpath::NewSharedDrivePath(*paths, pool, name)->GetDataPath("/").RootDir();
  };
  d.sources.personal_drives = [db = app.RawDB(), users = peers.users, paths = peers.service_paths, log] {
    return rsyncd::ListPersonalDrives(
        *db,
        [users] {
          std::map<sundrel::model::Uuid, rsyncd::DirectoryInfo> out;
          if (!users) return out;
          for (const auto& [id, u] : users->GetNosUserInfoMap()) out[id] = {u.display_name, u.email, u.is_pending};
          return out;
        },
        [paths](const std::string& pool, const std::string& username) {
          return sundrel::zdpath::NewPersonalDrivePath(*paths, pool, username)->GetDataPath("/").RootDir();
        },
        log);
  };
  if (peers.event_center) {
    d.report = [events = peers.event_center](sundrel::model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
      events->ProcessAndReportNewEvent(std::move(e), std::move(m));
    };
  }
  auto rsync = std::make_shared<rsyncd::Service>(std::move(d));
  try {
    peers.services->RegisterService(rsync);
  } catch (const std::exception& e) {
    log.Errorf("register rsync service err: {}", e.what());
  }
  if (peers.shared_drives) {
    drive_changes_ = std::make_unique<vask::observer::subject::Registrations>(peers.shared_drives->OnChanged());
    rsync->OnSharedDriveChanged(*drive_changes_);
  }
  if (peers.users) {
    hooks_.Adopt(peers.users->AddPostUserStatusUpdateFns(rsync->PostUserStatusUpdate()));
    hooks_.Adopt(peers.users->AddPostPersonalDriveUpdateFns(rsync->PostPersonalDriveUpdate()));
    hooks_.Adopt(peers.users->AddPostPersonalDriveDeleteFns(rsync->PostPersonalDriveDelete()));
  }
  if (peers.pools) {
    hooks_.Adopt(
        peers.pools->AddOnStoragePoolReadyCallback([rsync, log](const sundrel::storage::multipool::Context&,
                                                            const sundrel::storage::multipool::StoragePoolReadyData&) {
          try {
            rsync->EnsureState();
          } catch (const std::exception& e) {
            log.Warnf("failed to ensure rsync service state: {}", e.what());
          }
        }));
  }
  if (peers.console_backup) peers.console_backup->AppendPostRestore({[rsync] { rsync->PostRestore(); }});
}

namespace {

// The framework's cloud API as the device-message client sends through it;
// it is built later in the start-up, so it is looked up at each message.
class CloudDMSender final : public sundrel::clouddm::CloudAPI {
 public:
  explicit CloudDMSender(std::shared_ptr<orvane::cloudapi::Manager> cloud) : cloud_(std::move(cloud)) {}
  sundrel::clouddm::DMResponse SendDM(const vask::ctx::Context& ctx, const std::string& device_id,
                                      const std::string& user_sso_id, const nlohmann::json& payload) override {
    return {cloud_->SendDM(ctx, device_id, user_sso_id, payload).result};
  }

 private:
  std::shared_ptr<orvane::cloudapi::Manager> cloud_;
};

// The dispatcher's client with the sender it sends through.
class PeerDMClient final : public sundrel::clouddm::Client {
 public:
  PeerDMClient(sundrel::clouddm::Manager& dm, std::shared_ptr<orvane::cloudapi::Manager> cloud)
      : sender_(std::move(cloud)), client_(dm.NewClient(sender_)) {}
  std::string Send(const vask::ctx::Context& ctx, const sundrel::clouddm::CloudDMRequest& request) override {
    return client_->Send(ctx, request);
  }

 private:
  CloudDMSender sender_;
  std::unique_ptr<sundrel::clouddm::Client> client_;
};

// The device-message dispatcher as the cloud API's listener.
class CloudDMListener final : public orvane::cloudapi::DMListener {
 public:
  explicit CloudDMListener(std::shared_ptr<sundrel::clouddm::Manager> dm) : dm_(std::move(dm)) {}
  std::tuple<int, std::string> OnCloudDM(const vask::ctx::Context& ctx, const std::string& body) override {
    auto reply = dm_->OnCloudDM(ctx, body);
    if (reply.status >= 500 && reply.error) throw *reply.error;
    return {reply.status, reply.status >= 400 && reply.error ? std::string(reply.error->what()) : reply.text};
  }

 private:
  std::shared_ptr<sundrel::clouddm::Manager> dm_;
};

}  // namespace

// The peer consoles' credential exchange: both ends, the legacy backup
// account's password at every post-setup start, the handlers registered
// with the dispatcher at once.
void RemoteBackupFamily::WirePeerConsoles(orvane::application::Application& app, const Peers& peers,
                                          const std::string& min_drive) {
  cloud_dm_ = sundrel::clouddm::New(app.Logger("clouddm"));
  rb::KelvoCommDeps d;
  d.log = app.Logger("remoteBackupKelvoCommManager");
  d.db = app.RawDB();
  // The cloud API is built after the peer consoles.
  auto cloud = peers.cloud_api;
  d.dm = std::make_shared<PeerDMClient>(*cloud_dm_, cloud);
  d.self_device_id = [late = &peers.late_cloud_api] {
    return late->With(
        [](orvane::cloudapi::Manager& c) { return c.GetCloudStatus(vask::ctx::Background()).device_id; },
        std::string());
  };
  d.console_list = [cloud](const vask::ctx::Context& ctx, const std::string& sso_id) {
    std::vector<rb::PeerConsole> out;
    for (const auto& c : cloud->GetConsoleList(ctx, sso_id)) {
      rb::PeerConsole p{c.device_id, c.console_name, c.console_type, c.console_state, {}, c.user_permissions};
      for (const auto& a : c.applications) p.applications.push_back({a.name, a.version});
      out.push_back(std::move(p));
    }
    return out;
  };
  d.min_drive_version = min_drive;
  d.smb_enabled = [services = peers.services] {
    if (!services) throw vask::errors::NotFound("smb service not registered");
    return services->GetServiceSettings("smb").enable;
  };
  d.directory_users = [directory = peers.directory.get()] {
    if (!directory) throw vask::errors::Unavailable("no identity directory");
    return std::vector<sundrel::model::NosUser>(*directory->GetAllUsersWithCache());
  };
  d.drive_user = [db = app.RawDB()](const sundrel::model::Uuid& id) {
    std::vector<sundrel::model::User> users;
    sundrel::model::FindUsers(*db, users, {"id = $1", {id.String()}});
    if (users.empty()) throw vask::errors::NotFound("record not found");
    return users.front();
  };
  d.interfaces = [network = peers.network,
                  hardware = peers.hardware]() -> std::optional<std::vector<rb::KelvoNetworkInterface>> {
    auto hw = hardware ? hardware->GetHardware() : std::nullopt;
    if (!hw) return std::nullopt;
    std::vector<rb::KelvoNetworkInterface> out;
    for (const auto& i : sundrel::network::GetNetworkInterfaces(static_cast<int>(hw->sys_id), network)) {
      if (i.connected) out.push_back({i.address, i.link_speed, i.max_speed});
    }
    return out;
  };
  d.shadow_cred = [shadow_users = peers.shadow_users](const sundrel::model::User& user) {
    if (!shadow_users) throw vask::errors::Unavailable("no shadow accounts");
    auto c = shadow_users->GetUserCred(user);
    return std::pair<std::string, std::string>(c.username, c.password);
  };
  d.sealer = std::make_shared<sundrel::sealedbox::SecretPassword>(
      Section(app, "secretPassword").Text("decryptKey"),
      [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().mac; });
  d.set_account_password = [zdc = peers.zdc](const std::string& account, const std::string& password) {
    if (!zdc) throw vask::errors::Unavailable("no configuration daemon");
    zdc->UserPasswd(account, password);
  };
  kelvo_peers_ = std::make_shared<rb::KelvoComm>(std::move(d));
  kelvo_peers_->RegisterDM(*cloud_dm_);
  peers.post_setup.Add("remote backup legacy account", [kelvo = kelvo_peers_] { kelvo->InitRazivOduvaUsers(); });
}


void RemoteBackupFamily::ListenToCloud(orvane::cloudapi::Manager& cloud) const {
  cloud.RegisterDM(std::make_shared<CloudDMListener>(cloud_dm_));
}

void WireCloudDM(orvane::application::Application&, const HTTPAPIFamily* http_api,
                 const RemoteBackupFamily* remote_backup) {
  if (auto cloud = http_api ? http_api->SharedCloudAPI() : nullptr; cloud && remote_backup) {
    remote_backup->ListenToCloud(*cloud);
  }
}

std::unique_ptr<RemoteBackupFamily> RemoteBackupFamily::Build(orvane::application::Application& app,
                                                              const Peers& peers) {
  if (!peers.service_paths) throw vask::errors::Internal("remote backup needs the service paths");
  std::unique_ptr<RemoteBackupFamily> family(new RemoteBackupFamily(peers.late_tasks, peers.late_accounts));
  // A step that throws takes the family with it, which takes back its hooks
  // and cuts its loops as it goes.
  family->Wire(app, peers);
  return family;
}

RemoteBackupFamily::RemoteBackupFamily(Late<rb::TaskManager>& late_tasks, Late<rb::AccountManager>& late_accounts)
    : late_tasks_(late_tasks), late_accounts_(late_accounts) {}

RemoteBackupFamily::~RemoteBackupFamily() {
  hooks_.Reset();
  CutLoops(schedules_.get(), rclone_accounts_.get(), late_tasks_, late_accounts_);
}

void RemoteBackupFamily::Wire(orvane::application::Application& app, const Peers& peers) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  auto log = app.Logger("remoteBackup");

  // The oldest drive application of a peer console the backups pair with;
  // a value that does not parse stops the start-up.
  const std::string min_drive = raw.contains("minDriveVersion") ? TextOf(raw, "minDriveVersion") : "1.0.0";
  try {
    (void)vask::semver::Parse(min_drive);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("remoteBackup.minDriveVersion: {}", e.what()));
  }

  // Every account credential is sealed by this one cryptor, handed to each
  // user of the accounts' rows before any is read; its key is made on
  // first start.
  EnsureKeyFile(app.Logger("rclone"), TextOf(Sub(raw, "oauth2"), "tokenKey"), "account credential key");
  cryptor_ = std::make_shared<sundrel::model::CredentialCryptor>(
      TextOf(Sub(raw, "oauth2"), "tokenKey"), [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().mac; },
      app.Logger("rclone"));

  // No defaults in the code: an absent dial time-out leaves connecting
  // unbounded, an absent socket fails every call.
  const nlohmann::json& rc = Sub(raw, "rclone");
  rclone_ = sundrel::rclone::NewRcloneClient(TextOf(rc, "socketAddress"), DurationOf(rc, "dialTimeout", log));
  // The cloud destinations over it, their secrets injected per call.
  WireDestinations(app, peers);

  const bool allow_loopback = section.Bool("allowLoopbackHostsForTests", false);
  if (allow_loopback) {
    log.Warn("remoteBackup.allowLoopbackHostsForTests is on: rsync and ssh connections may reach loopback hosts");
  }
  const nlohmann::json& rs = Sub(raw, "rsync");
  int timeout = 0;
  if (const auto it = rs.find("connTimeoutSec"); it != rs.end() && it->is_number_integer()) timeout = it->get<int>();
  // A known-hosts path with a blank or a quote stops the start-up.
  rsync_ = sundrel::rsyncclient::NewClient(app.Logger("rsyncclient"),
                                           {TextOf(rs, "knownHostsPath"), timeout, allow_loopback});

  // The rsync connection tests' credentials, and the pull backend that
  // makes them a task's ("rsync-tmp-" remotes) and runs rsync tasks. Pulls
  // write only beneath the destination drive's data folder and the
  // known-hosts file's folder.
  // The store's sweep ends with the store.
  rsync_credentials_ = std::make_shared<rb::RsyncCredentialStore>();
  drives_ = std::make_shared<sundrel::drives::Drives>(app.RawDB(), peers.group_lookups);
  {
    rb::RsyncBackendDeps bd;
    bd.log = app.Logger("rsyncBackend");
    bd.client = rsync_;
    bd.store = rsync_credentials_;
    bd.cryptor = cryptor_;
    bd.drives = drives_.get();
    bd.service_paths = peers.service_paths;
    if (peers.drive_locks) bd.locks = std::make_shared<DriveLocks>(peers.drive_locks);
    bd.log_dir = TextOf(Sub(raw, "syncTaskWorker"), "exportLogDir");
    bd.known_hosts_path = TextOf(rs, "knownHostsPath");
    rsync_backend_ = std::make_shared<rb::RsyncBackend>(std::move(bd));
  }

  // Peer consoles: a peer's live credential before every "kelvo" run.
  WirePeerConsoles(app, peers, min_drive);

  // SMB destinations.
  {
    const nlohmann::json& smb = Sub(raw, "smb");
    rb::SMBManagerDeps sd;
    sd.log = app.Logger("remoteBackupSMBServerManager");
    sd.rclone = rclone_;
    sd.peers = kelvo_peers_;
    sd.settings = {DurationOf(smb, "connectionTimeout", log), DurationOf(smb, "rcloneOperationTimeout", log),
                   IntOf(smb, "transfers"), IntOf(smb, "multiThreadStreams"), allow_loopback};
    sd.personal_data_rel = [paths = peers.service_paths](const std::string& username) {
      auto drive = sundrel::zdpath::NewPersonalDrivePathByName(*paths, username);
      const std::string root = drive->String();
      const std::string data = drive->GetDataPath("/").RootDir();
      const std::string rel = std::filesystem::path(data).lexically_relative(root).generic_string();
      if (rel.empty() || rel.starts_with("..")) {
        throw std::runtime_error("data folder " + data + " is not inside " + root);
      }
      return rel;
    };
    smb_ = std::make_shared<rb::SMBManager>(std::move(sd));
  }

  // The tasks' own remotes: local destinations, SMB servers and the cloud
  // kinds have their managers; the rsync backend provides the "rsync-tmp-"
  // remotes.
  remote_types_ = rb::NewRemoteTypeDetector(rclone_);
  local_remotes_ = std::make_shared<rb::LocalRemoteConfigs>(
      rclone_, DurationOf(Sub(raw, "local"), "rcloneOperationTimeout", log),
      app.Logger("remoteBackupLocalServerManager"));
  rb::DestinationManagers managers{.smb = smb_, .local = local_remotes_, .credential_providers = {rsync_backend_}};
  managers.oauth2 = rb::OAuth2ServerManagerProvider(
      std::map<std::string, std::shared_ptr<rb::OAuth2ServerManager>>(oauth2_destinations_.begin(),
                                                                      oauth2_destinations_.end()));
  managers.s3 = rb::S3Provider(std::map<std::string, std::shared_ptr<rb::S3CompatibleServerManager>>(
      s3_destinations_.begin(), s3_destinations_.end()));
  remote_configs_ = std::make_shared<rb::RemoteConfigManager>(remote_types_, std::move(managers));
  remote_storage_ = std::make_shared<rb::RemoteStorageManager>(
      rclone_oauth2_ ? std::static_pointer_cast<sundrel::rclone::RcloneClient>(rclone_oauth2_) : rclone_,
      DurationOf(Sub(raw, "storage"), "connectionTimeout", log), app.Logger("remoteBackup"));
  WireTasks(app, peers);
  WireRsyncService(app, peers);
}

namespace {

// The family's peers from what the step reads.
RemoteBackupFamily::Peers PeersOf(const RemoteBackupInputs& in) {
  const auto notifications = in.alarms ? in.alarms->Notifications() : nullptr;
  const SystemServicesFamily* services = in.system_services;
  return {.late_tasks = in.late_tasks,
          .late_accounts = in.late_accounts,
          .late_cloud_api = in.late_cloud_api,
          .cloud_api = CloudAPIWhenSet(in.late_cloud_api),
          .zdc_config = in.console.zdc,
          .cron = in.cron,
          .post_setup = in.phases.post_setup,
          .teardowns = in.phases.teardowns,
          .zdc = in.zdc,
          .directory = in.directory,
          .drive_locks = in.encryption ? in.encryption->DriveLocks() : nullptr,
          .group_lookups = in.group_lookups,
          .event_center = in.events ? in.events->SharedCenter() : nullptr,
          .notifications = notifications,
          .run_notifier = in.alarms ? in.alarms->RemoteBackupRunNotifier() : nullptr,
          .users = in.users ? in.users->SharedService() : nullptr,
          .shared_drives = in.shared_drives ? in.shared_drives->SharedManager() : nullptr,
          .system_manager = in.system_manager,
          .system_handler = in.system_handler,
          .services = services ? services->SharedServices().get() : nullptr,
          .network = in.network,
          .hardware = in.hardware,
          .shadow_users = in.users ? in.users->ShadowUsers().get() : nullptr,
          .pools = in.storage ? in.storage->Pools().get() : nullptr,
          .console_backup = services ? services->ConsoleBackup().get() : nullptr,
          .stream = services ? services->Stream().get() : nullptr,
          .service_paths = &in.console.service_paths,
          .test_endpoints = in.test_endpoints};
}

}  // namespace

std::unique_ptr<RemoteBackupFamily> WireRemoteBackup(orvane::application::Application& app,
                                                     const RemoteBackupInputs& in) {
  return RemoteBackupFamily::Build(app, PeersOf(in));
}

void WireRemoteAccounts(orvane::application::Application& app, RemoteBackupFamily* remote_backup, CronJobs& cron,
                        Steps& post_setup, const UsersFamily* users, const PoolJobsFamily* pool_jobs,
                        const sundrel::consolecontext::ConsoleContext& console) {
  if (!remote_backup) return;
  remote_backup->WireAccounts(app, {.cron = cron,
                                    .post_setup = post_setup,
                                    .users = users ? users->SharedService().get() : nullptr,
                                    .cleanup = pool_jobs ? pool_jobs->SharedCleanup().get() : nullptr,
                                    .service_paths = &console.service_paths});
}

}  // namespace sundrel::cmd
