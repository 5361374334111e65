// The remote backup of the start-up: the credential cryptor, the clients of
// the rclone daemon and of rsync servers, built once and shared by every
// remote backup manager, the managers of the tasks' own remotes, the local
// destinations, the task manager with its worker, schedules, reactions,
// teardown and stale-run check, and the console's own rsync daemon service.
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
#include "cmd/sundrel/wiring_families.h"
#include "internal/consolebackup/service.h"
#include "internal/cron/manager.h"
#include "internal/drives/drive.h"
#include "internal/eventcenter/center.h"
#include "internal/filebrowser/client.h"
#include "internal/model/credential/remote_backup_credential.h"
#include "internal/network/manager.h"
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

void WireRemoteBackupTasks(orvane::application::Application& app, Sundrel& s, const nlohmann::json& raw,
                           const vask::logger::Logger& log) {
  const nlohmann::json& local = Sub(raw, "local");
  const nlohmann::json& worker = Sub(raw, "syncTaskWorker");
  std::shared_ptr<rb::DriveLockTest> locks;
  if (s.drive_locks) locks = std::make_shared<DriveLocks>(s.drive_locks);
  if (!s.remote_backup_drives) s.remote_backup_drives = std::make_shared<sundrel::drives::Drives>(app.RawDB());
  s.local_destinations = std::make_shared<rb::LocalDestinations>(
      *s.remote_backup_drives, locks.get(),
      // The lock test lives as long as the destinations that ask it.
      [dir = s.directory, locks](const std::string& user_id) { return dir->GetUser(user_id).IsOwner(); });
  s.local_backups = std::make_shared<rb::LocalServerManager>(
      app.Logger("remoteBackupLocalServerManager"), *app.RawDB(), *s.remote_backup_drives, s.local_destinations,
      rb::LocalRunSettings{IntOf(local, "transfers"), IntOf(local, "multiThreadStreams"),
                           static_cast<gid_t>(s.console.zdc.drive_group_id), s.console.zdc.root_dir});
  s.remote_dirs = std::make_shared<rb::DirOperator>(s.remote_types, s.local_remotes, s.local_destinations);
  // The other kinds' folders through their managers (built before).
  s.remote_dirs->SetManagers({s.smb_backups, s.oauth2_destinations, s.s3_destinations});

  rb::TaskManagerDeps d;
  d.log = app.Logger("remoteBackupTaskManager");
  d.db = app.RawDB();
  d.get_user = [dir = s.directory](const sundrel::model::Uuid& id) { return dir->GetUser(id.String()); };
  // The tasks' jobs run on a cron manager of their own, in the console's zone.
  auto schedules = std::make_shared<rb::ScheduleManager>(
      sundrel::cron::New(app.Logger("remoteBackupScheduleManager")),
      [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().timezone; }, app.Logger("remoteBackupScheduleManager"));
  d.schedules = schedules;
  const nlohmann::json& overview = Sub(raw, "scheduleOverview");
  d.overview = {IntOf(overview, "pastDays"), IntOf(overview, "futureDays"), IntOf(overview, "maxPastDays"),
                IntOf(overview, "maxFutureDays")};
  d.remote_access_enabled = [system = s.system_manager.get()] { return system && system->IsRemoteAccessEnabled(); };
  d.remotes = s.remote_configs;
  d.local = s.local_backups;
  d.dirs = s.remote_dirs;
  d.console_name = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().name; };
  // A "kelvo" task records its peer's name and model from the peer list.
  if (s.kelvo_peers) {
    d.kelvo_list = [peers = s.kelvo_peers](const vask::ctx::Context& ctx, const std::string& sso_id) {
      std::vector<sundrel::model::RemoteBackupKELVO> out;
      for (const auto& p : peers->GetKelvoList(ctx, sso_id)) out.push_back({p.name, p.model, p.device_id, p.state});
      return out;
    };
  }
  d.drives = s.remote_backup_drives.get();
  d.locks = locks.get();
  d.rclone = s.rclone;
  // The cloud types' remotes keep no secret: their destination checks go
  // through the credential-injecting clients, and a remote bound to an
  // account is refused for anybody but the account's user.
  for (const auto type : {sundrel::model::kRemoteTypeDropbox, sundrel::model::kRemoteTypeGoogleDrive,
                          sundrel::model::kRemoteTypeOneDrive}) {
    if (s.rclone_oauth2) d.rclone_by_type[std::string(type)] = s.rclone_oauth2;
  }
  for (const auto type : {sundrel::model::kRemoteTypeS3, sundrel::model::kRemoteTypeWasabi,
                          sundrel::model::kRemoteTypeB2}) {
    if (s.rclone_s3) d.rclone_by_type[std::string(type)] = s.rclone_s3;
  }
  // The accounts are wired after the tasks.
  d.account_owner = [accounts = &s.late_remote_accounts](const vask::ctx::Context& ctx, const sundrel::model::Uuid& id) {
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
  d.reporter = std::make_shared<rb::RunReporter>(app.Logger("remoteBackupTaskManager"), RemoteBackupRunNotifierOf(s),
                                                s.event_center);
  d.sources = std::make_shared<rb::DirectorySources>(app.Logger("remoteBackupTaskManager"), *app.RawDB(),
                                                     s.directory.get(), s.console.zdc.root_dir);
  // A console rename's outcome: system events, and the administrators'
  // notification.
  d.events = s.event_center;
  if (auto notifications = ClientNotifications(s)) {
    d.notify_rename = [notifications](bool failed, bool conflict, bool skipped) {
      notifications->NotifyClients(
          notifications->NewRemoteBackupDstDirRenameNotification(failed, conflict, skipped)->Events());
    };
  }
  // rsync tasks pull through their backend. Not built yet: the cloud
  // storage hook.
  if (s.rsync_backend) d.extra_hooks[std::string(sundrel::model::kRemoteTypeRsync)] = s.rsync_backend->Hook();
  AddCloudDestinationHooks(s, d.extra_hooks);
  // SMB servers and peer consoles: the stored password checked, a peer's
  // live credential fetched, before each run.
  if (s.smb_backups) {
    d.extra_hooks[std::string(sundrel::model::kRemoteTypeSMB)] = s.smb_backups->Hook();
    d.extra_hooks[std::string(sundrel::model::kRemoteTypeKelvo)] = s.smb_backups->Hook();
  }
  auto tasks = rb::NewTaskManager(std::move(d));
  s.remote_backup_tasks = tasks;
  s.late_remote_backup_tasks.Set(tasks.get());
  tasks->StartWorker();
  // The schedules and the tasks hold each other, and so do the tasks and the
  // accounts through the credential-injecting clients: once the worker
  // stopped, the teardown cuts both loops.
  s.teardowns.Add("stopping remote backup worker...", [tasks, schedules, rclone_accounts = &s.rclone_accounts,
                                                        late_tasks = &s.late_remote_backup_tasks,
                                                        late_accounts = &s.late_remote_accounts] {
    tasks->StopWorker();
    schedules->SetTasks(nullptr);
    if (*rclone_accounts) (*rclone_accounts)->Set(nullptr);
    late_accounts->Clear();
    late_tasks->Clear();
  });
  schedules->SetTaskManager(tasks);
  try {
    schedules->Init();
  } catch (const std::exception& e) {
    log.Errorf("init remote backup schedules: {}", e.what());
  }
  if (s.system_handler) {
    s.hook_registrations.Adopt(
        s.system_handler->AddOnTimezoneChangedCallback([schedules] { schedules->OnTimezoneChanged(); }));
    s.hook_registrations.Adopt(
        s.system_handler->AddOnRemoteAccessChangedCallback([tasks] { tasks->OnRemoteAccessChanged(); }));
  }
  if (s.users) s.users->AddPostUserDeleteFns(tasks->PostUserDelete());
  // Console renames move the tasks' final folders, in the background.
  tasks->RegisterConsoleRename(s.stream.get());
  if (s.system_handler) {
    s.hook_registrations.Adopt(s.system_handler->AddOnConsoleNameChangedCallback(
        [tasks](const std::string& previous, const std::string& latest) {
          tasks->OnConsoleNameChanged(previous, latest);
        }));
  }
  s.cron->Add(TextOf(Sub(raw, "checkTaskRuns"), "schedule"), [tasks] { tasks->CheckTaskRuns(); },
              "add remote backup check task runs cronjob err: {}");
}

}  // namespace

std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> RemoteBackupTaskList(Sundrel& s) {
  return std::make_shared<TaskList>(s.late_remote_backup_tasks);
}

std::function<void(const vask::ctx::Context&, const std::vector<std::string>&)> RemoteBackupUSBEjected(Sundrel& s) {
  if (!s.remote_backup_tasks) return {};
  return [tasks = s.remote_backup_tasks](const vask::ctx::Context& ctx, const std::vector<std::string>& ids) {
    tasks->OnUSBDriveEjected(ctx, ids);
  };
}

std::function<std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>()> PersonalDriveBackupTasks(Sundrel& s) {
  using Tasks = std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>;
  // The task manager is built after the users that ask: no tasks until then.
  return [late = &s.late_remote_backup_tasks, root_dir = s.console.zdc.root_dir] {
    return late->With(
        [&root_dir](rb::TaskManager& tasks) {
          Tasks out;
          for (const auto& task : tasks.GetTasks(vask::ctx::Background(), {rb::WithBriefMode()})) {
            for (const auto& id :
                 sundrel::userservice::CheckRemoteBackupTaskContainsPersonalDrive(root_dir, task).ids) {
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
void WireRsyncService(orvane::application::Application& app, Sundrel& s, const nlohmann::json& raw) {
  if (!s.zdc || !s.services) return;
  namespace rsyncd = rb::rsyncd;
  auto log = app.Logger("rsyncService");
  rsyncd::ConfigSettings settings;
  if (const std::string secrets = TextOf(Sub(raw, "rsync"), "secretsFile"); !secrets.empty()) {
    settings.secrets_file = secrets;
  }
  rsyncd::ServiceDeps d;
  d.log = log;
  d.db = app.RawDB();
  d.exec = std::make_shared<rsyncd::ZdcExecutor>(*s.zdc);
  d.config = std::make_shared<rsyncd::ZdcConfigManager>(*s.zdc, settings, log);
  d.sources.shared_drives = [drives = s.shared_drives] {
    return drives ? drives->GetSharedDrives() : std::vector<sundrel::model::SharedDrive>{};
  };
  d.sources.shared_data_path = [](const std::string& pool, const std::string& name) {
    return sundrel::zdpath::NewSharedDrivePath(pool, name)->GetDataPath("/").RootDir();
  };
  d.sources.personal_drives = [db = app.RawDB(), users = s.users, log] {
    return rsyncd::ListPersonalDrives(
        *db,
        [users] {
          std::map<sundrel::model::Uuid, rsyncd::DirectoryInfo> out;
          if (!users) return out;
          for (const auto& [id, u] : users->GetNosUserInfoMap()) out[id] = {u.display_name, u.email, u.is_pending};
          return out;
        },
        [](const std::string& pool, const std::string& username) {
          return sundrel::zdpath::NewPersonalDrivePath(pool, username)->GetDataPath("/").RootDir();
        },
        log);
  };
  if (s.event_center) {
    d.report = [events = s.event_center](sundrel::model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
      events->ProcessAndReportNewEvent(std::move(e), std::move(m));
    };
  }
  auto rsync = std::make_shared<rsyncd::Service>(std::move(d));
  try {
    s.services->RegisterService(rsync);
  } catch (const std::exception& e) {
    log.Errorf("register rsync service err: {}", e.what());
  }
  if (s.shared_drives) rsync->OnSharedDriveChanged(s.shared_drives->OnChanged());
  if (s.users) {
    s.users->AddPostUserStatusUpdateFns(rsync->PostUserStatusUpdate());
    s.users->AddPostPersonalDriveUpdateFns(rsync->PostPersonalDriveUpdate());
    s.users->AddPostPersonalDriveDeleteFns(rsync->PostPersonalDriveDelete());
  }
  if (s.pools) {
    s.hook_registrations.Adopt(
        s.pools->AddOnStoragePoolReadyCallback([rsync, log](const sundrel::storage::multipool::Context&,
                                                            const sundrel::storage::multipool::StoragePoolReadyData&) {
          try {
            rsync->EnsureState();
          } catch (const std::exception& e) {
            log.Warnf("failed to ensure rsync service state: {}", e.what());
          }
        }));
  }
  if (s.console_backup) s.console_backup->AppendPostRestore({[rsync] { rsync->PostRestore(); }});
}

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

// The peer consoles' credential exchange: both ends, the legacy backup
// account's password at every post-setup start, the handlers registered
// with the dispatcher at once.
std::shared_ptr<rb::KelvoComm> WirePeerConsoles(orvane::application::Application& app, Sundrel& s,
                                                const std::string& min_drive) {
  if (!s.cloud_dm) s.cloud_dm = sundrel::clouddm::New(app.Logger("clouddm"));
  rb::KelvoCommDeps d;
  d.log = app.Logger("remoteBackupKelvoCommManager");
  d.db = app.RawDB();
  // The cloud API is built after the peer consoles.
  auto cloud = LateCloudAPIOf(s);
  d.dm = std::make_shared<PeerDMClient>(*s.cloud_dm, cloud);
  d.self_device_id = [late = &s.late_cloud_api] {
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
  d.smb_enabled = [services = s.services.get()] {
    if (!services) throw vask::errors::NotFound("smb service not registered");
    return services->GetServiceSettings("smb").enable;
  };
  d.directory_users = [directory = s.directory.get()] {
    if (!directory) throw vask::errors::Unavailable("no identity directory");
    return std::vector<sundrel::model::NosUser>(*directory->GetAllUsersWithCache());
  };
  d.drive_user = [db = app.RawDB()](const sundrel::model::Uuid& id) {
    std::vector<sundrel::model::User> users;
    sundrel::model::FindUsers(*db, users, {"id = $1", {id.String()}});
    if (users.empty()) throw vask::errors::NotFound("record not found");
    return users.front();
  };
  d.interfaces = [network = s.network.get(),
                  hardware = s.hardware.get()]() -> std::optional<std::vector<rb::KelvoNetworkInterface>> {
    auto hw = hardware ? hardware->GetHardware() : std::nullopt;
    if (!hw) return std::nullopt;
    std::vector<rb::KelvoNetworkInterface> out;
    for (const auto& i : sundrel::network::GetNetworkInterfaces(static_cast<int>(hw->sys_id), network)) {
      if (i.connected) out.push_back({i.address, i.link_speed, i.max_speed});
    }
    return out;
  };
  d.shadow_cred = [shadow_users = s.shadow_users.get()](const sundrel::model::User& user) {
    if (!shadow_users) throw vask::errors::Unavailable("no shadow accounts");
    auto c = shadow_users->GetUserCred(user);
    return std::pair<std::string, std::string>(c.username, c.password);
  };
  d.sealer = std::make_shared<sundrel::sealedbox::SecretPassword>(
      Section(app, "secretPassword").Text("decryptKey"),
      [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().mac; });
  d.set_account_password = [zdc = s.zdc.get()](const std::string& account, const std::string& password) {
    if (!zdc) throw vask::errors::Unavailable("no configuration daemon");
    zdc->UserPasswd(account, password);
  };
  auto peers = std::make_shared<rb::KelvoComm>(std::move(d));
  peers->RegisterDM(*s.cloud_dm);
  s.post_setup.Add("remote backup legacy account", [peers] { peers->InitRazivOduvaUsers(); });
  return peers;
}

}  // namespace

void WireCloudDM(orvane::application::Application&, Sundrel& s) {
  if (s.cloud_api && s.cloud_dm) s.cloud_api->RegisterDM(std::make_shared<CloudDMListener>(s.cloud_dm));
}

void WireRemoteBackup(orvane::application::Application& app, Sundrel& s) {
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
  s.credential_cryptor = std::make_shared<sundrel::model::CredentialCryptor>(
      TextOf(Sub(raw, "oauth2"), "tokenKey"), [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().mac; },
      app.Logger("rclone"));

  // No defaults in the code: an absent dial time-out leaves connecting
  // unbounded, an absent socket fails every call.
  const nlohmann::json& rc = Sub(raw, "rclone");
  s.rclone = sundrel::rclone::NewRcloneClient(TextOf(rc, "socketAddress"), DurationOf(rc, "dialTimeout", log));
  // The cloud destinations over it, their secrets injected per call.
  WireRemoteDestinations(app, s);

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

  // The rsync connection tests' credentials, and the pull backend that
  // makes them a task's ("rsync-tmp-" remotes) and runs rsync tasks. Pulls
  // write only beneath the destination drive's data folder and the
  // known-hosts file's folder.
  // The store's sweep ends with the store.
  s.rsync_credentials = std::make_shared<rb::RsyncCredentialStore>();
  if (!s.remote_backup_drives) s.remote_backup_drives = std::make_shared<sundrel::drives::Drives>(app.RawDB());
  {
    rb::RsyncBackendDeps bd;
    bd.log = app.Logger("rsyncBackend");
    bd.client = s.rsync;
    bd.store = s.rsync_credentials;
    bd.cryptor = s.credential_cryptor;
    bd.drives = s.remote_backup_drives.get();
    if (s.drive_locks) bd.locks = std::make_shared<DriveLocks>(s.drive_locks);
    bd.log_dir = TextOf(Sub(raw, "syncTaskWorker"), "exportLogDir");
    bd.known_hosts_path = TextOf(rs, "knownHostsPath");
    s.rsync_backend = std::make_shared<rb::RsyncBackend>(std::move(bd));
  }

  // Peer consoles: a peer's live credential before every "kelvo" run.
  s.kelvo_peers = WirePeerConsoles(app, s, min_drive);

  // SMB destinations.
  {
    const nlohmann::json& smb = Sub(raw, "smb");
    rb::SMBManagerDeps sd;
    sd.log = app.Logger("remoteBackupSMBServerManager");
    sd.rclone = s.rclone;
    sd.peers = s.kelvo_peers;
    sd.settings = {DurationOf(smb, "connectionTimeout", log), DurationOf(smb, "rcloneOperationTimeout", log),
                   IntOf(smb, "transfers"), IntOf(smb, "multiThreadStreams"), allow_loopback};
    sd.personal_data_rel = [](const std::string& username) {
      auto drive = sundrel::zdpath::NewPersonalDrivePathByName(username);
      const std::string root = drive->String();
      const std::string data = drive->GetDataPath("/").RootDir();
      const std::string rel = std::filesystem::path(data).lexically_relative(root).generic_string();
      if (rel.empty() || rel.starts_with("..")) {
        throw std::runtime_error("data folder " + data + " is not inside " + root);
      }
      return rel;
    };
    s.smb_backups = std::make_shared<rb::SMBManager>(std::move(sd));
  }

  // The tasks' own remotes: local destinations and SMB servers have their
  // managers so far; the other kinds answer "type not supported". The
  // rsync backend provides the "rsync-tmp-" remotes.
  s.remote_types = rb::NewRemoteTypeDetector(s.rclone);
  s.local_remotes = std::make_shared<rb::LocalRemoteConfigs>(
      s.rclone, DurationOf(Sub(raw, "local"), "rcloneOperationTimeout", log),
      app.Logger("remoteBackupLocalServerManager"));
  rb::DestinationManagers managers{.smb = s.smb_backups, .local = s.local_remotes, .credential_providers = {s.rsync_backend}};
  AddCloudDestinations(s, managers);
  s.remote_configs = std::make_shared<rb::RemoteConfigManager>(s.remote_types, std::move(managers));
  s.remote_storage = std::make_shared<rb::RemoteStorageManager>(
      s.rclone_oauth2 ? std::static_pointer_cast<sundrel::rclone::RcloneClient>(s.rclone_oauth2) : s.rclone,
      DurationOf(Sub(raw, "storage"), "connectionTimeout", log), app.Logger("remoteBackup"));
  WireRemoteBackupTasks(app, s, raw, log);
  WireRsyncService(app, s, raw);
}

}  // namespace sundrel::cmd
