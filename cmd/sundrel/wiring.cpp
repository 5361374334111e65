#include "cmd/sundrel/wiring.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/analytics/manager.h"
#include "internal/analytics/operations.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/services.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/filesharingapi/adapters.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/filebrowser/search/search.h"
#include "internal/fileactivity/service.h"
#include "internal/archive/encryptor.h"
#include "internal/archive/manager.h"
#include "internal/filebrowser/archive_store.h"
#include "internal/filebrowser/client.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/adapters.h"
#include "internal/filesharing/attempt_guard.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/migrations.h"
#include "internal/filesharing/watcher.h"
#include "internal/group/helper.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/group/helper.h"
#include "internal/upload/manager.h"
#include "internal/upload/status_store.h"
#include "internal/api/guards/guards.h"
#include "internal/api/frame/api.h"
#include "internal/api/middleware/request_logger.h"
#include "internal/access/lookups.h"
#include "internal/api/v1routes/v1routes.h"
#include "internal/api/v2routes/v2routes.h"
#include "internal/drives/drive.h"
#include "internal/consolebackup/data_service.h"
#include "internal/consolebackup/service.h"
#include "internal/eventcenter/center.h"
#include "internal/log/log.h"
#include "internal/service/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/storageevents/detector.h"
#include "internal/strchecker/strchecker.h"
#include "internal/service/smb/event_reporter.h"
#include "internal/service/smb/smb.h"
#include "internal/shareddrive/manager.h"
#include "internal/shareddrive/user_samba.h"
#include "internal/syseventservice/service.h"
#include "internal/userservice/pools.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/service_path.h"
#include "internal/wss/router.h"
#include "internal/zdc/helper/config.h"
#include "internal/zdgorm/zdgorm.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/cloudapi/manager.h"
#include "orvane/internal/event/manager.h"
#include "pkg/nlpgo/client.h"
#include "pkg/storage/file_system_type.h"
#include "pkg/storage/lvm_service.h"
#include "pkg/zdstream/stream.h"
#include "vask/config/section.h"
#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/database/helper/helper.h"

namespace sundrel::cmd {

namespace {

vask::config::Section Section(orvane::application::Application& app, std::string_view name) {
  return vask::config::Section(std::string(name), app.Core().Config(name));
}

std::vector<std::string> Texts(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The directory's users as the access checks read them.
// The group ids of users through the process-wide group helper (empty until
// the group service exists).
class HelperGroups final : public sundrel::drives::GroupLookup {
 public:
  std::vector<std::string> GetGroupIDsByUserID(const std::string& user_id) override {
    return sundrel::group::GetGroupIDsByUserID(user_id);
  }
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string& drive_id,
                                                       const std::vector<std::string>& user_ids) override {
    return sundrel::group::ExpandDriveUserIDsWithGroup(drive_id, user_ids);
  }
};

// The share links of personal drives whose pool went away. The users are
// built before the share-link manager, which is set here once it exists.
class LateShareLinks final : public sundrel::userservice::ShareLinks {
 public:
  void Set(std::shared_ptr<sundrel::filesharing::Manager> links) {
    std::lock_guard lock(mu_);
    links_ = std::move(links);
  }
  void DeletePersonalDriveShareLinks(const std::vector<sundrel::model::Uuid>& profile_ids) override {
    std::shared_ptr<sundrel::filesharing::Manager> links;
    {
      std::lock_guard lock(mu_);
      links = links_;
    }
    if (!links) return;
    std::vector<std::string> ids;
    for (const auto& id : profile_ids) ids.push_back(id.String());
    links->DeleteFileSharingByDriveIDs(ids);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<sundrel::filesharing::Manager> links_;
};

// An item moved to the trash loses the share links on it and below it.
class ShareLinkTrashCleaner final : public sundrel::api::shared::TrashCleaner {
 public:
  explicit ShareLinkTrashCleaner(std::shared_ptr<sundrel::filesharing::Manager> links) : links_(std::move(links)) {}
  void DeleteFileSharingsByDriveFilePath(const sundrel::zdpath::DriveFilePath& path) override {
    links_->DeleteFileSharingsByDriveFilePath(path);
  }

 private:
  std::shared_ptr<sundrel::filesharing::Manager> links_;
};

// The folders a finished upload moves into, made as the uploading user.
class FileBrowserDirMaker final : public sundrel::filestore::ResourceDirMaker {
 public:
  explicit FileBrowserDirMaker(std::shared_ptr<const sundrel::filebrowser::Client> files) : files_(std::move(files)) {}
  bool MkdirAll(const std::string& path, const std::string& owner) override { return files_->MkdirAll(owner, path); }

 private:
  std::shared_ptr<const sundrel::filebrowser::Client> files_;
};

class DirectoryUsers final : public sundrel::access::DirectoryClient {
 public:
  explicit DirectoryUsers(std::shared_ptr<sundrel::nlpgo::Client> client) : client_(std::move(client)) {}
  sundrel::model::NosUser GetUser(const std::string& id) override { return client_->GetUser(id); }

 private:
  std::shared_ptr<sundrel::nlpgo::Client> client_;
};

}  // namespace

Sundrel::Sundrel() = default;
Sundrel::~Sundrel() = default;

void InitApplication(orvane::application::Application& app, Sundrel& s) {
  auto log = app.Logger("app");

  // The application's scheduler comes first: its teardown must run before
  // those of the managers its jobs call. Jobs start once the console is set
  // up.
  s.cron = std::make_unique<CronJobs>(app.Logger("cron"));
  s.after_setup.Add("start cron jobs", [&s, log] {
    s.cron->Start();
    log.Infof("cron jobs started ({} jobs)", s.cron->Entries().size());
  });
  s.teardowns.Add("stopping cron jobs...", [&s] { s.cron->Stop(); });

  // The drive-config settings, then the daemon client that uses them.
  const auto zdc = Section(app, "zdc");
  sundrel::zdc::helper::LoadConfig(zdc.Raw());
  s.zdc = std::make_unique<sundrel::client::Client>(zdc.Text(sundrel::client::kSocketKey, "/run/zdcd/zdcd.sock"),
                                                    app.Logger("zdc"));
  s.teardowns.Add("closing configuration daemon client...", [&s] { s.zdc->Close(); });

  // The one process-wide database handle: its statement logger and its pool
  // limits, before any manager uses it.
  sundrel::zdgorm::WireDatabaseHandle(app.RawDB(), app.Logger("database"), log);

  // The storage file-system type, before any storage code reads it. Until
  // the ZFS backend and its hardware detection exist, a console runs the
  // LVM/Btrfs backend unless "forceZFS" asks for ZFS; a type set earlier
  // stays.
  const auto storage_section = Section(app, "storage");
  if (sundrel::storage::GetFileSystemType().empty()) {
    sundrel::storage::SetFileSystemType(std::string(storage_section.Raw().value("forceZFS", false)
                                                        ? sundrel::storage::kFileSystemTypeZFS
                                                        : sundrel::storage::kFileSystemTypeBtrfs));
  }
  log.Infof("storage file system type: {}", sundrel::storage::GetFileSystemType());
  if (sundrel::storage::GetFileSystemType() == sundrel::storage::kFileSystemTypeZFS) {
    throw vask::errors::Error(vask::errors::Kind::kUnsupported,
                              "storage file system type ZFS: the ZFS storage service is not built yet");
  }

  // The storage service; the firmware streams connect in the background, so
  // start-up goes on whatever Connect finds.
  s.storage = sundrel::storage::NewLvmService(
      app.Logger("storageService"), app.RawDB(), &storage_section,
      {.send_error = [](std::string_view category, std::string_view text) {
        sundrel::analytics::DefaultErrorSender().SendError(category, text);
      }});
  // The pools of the storage service, provisioned for drives; every later
  // manager finds its drives' pool through it.
  s.pools = std::make_shared<sundrel::storage::multipool::Manager>(
      app.Logger("storageManager"), std::shared_ptr<sundrel::client::Daemon>(std::shared_ptr<void>(), s.zdc.get()));
  sundrel::zdpath::InitMultiPool(app.RawDB(), [p = s.pools.get()] { return p->GetMinPoolID(); });
  s.teardowns.Add("stopping storage pool manager...", [&s] { s.pools->Stop(); });
  try {
    s.storage->Connect();
  } catch (const std::exception& e) {
    log.Errorf("connect storage service err: {}", e.what());
  }
  s.teardowns.Add("disconnecting Storage Service...", [&s] { s.storage->Disconnect(); });

  // Managers join here in this order, each with its hooks, phase steps, cron
  // jobs and teardown. Not built yet: paths, features, encryption modes.

  // The identity directory client, shared by every task.
  const auto directory = Section(app, "nlpgo");
  const auto manifest = Section(app, "manifest");
  s.directory = std::make_shared<sundrel::nlpgo::Client>(sundrel::nlpgo::Options{
      .port = static_cast<int>(directory.IntegerIn("port", 0, 0, 65535)),
      .user_agent = fmt::format("{}/{}", manifest.Text("name"), manifest.Text("version")),
      .cache_expiration = std::chrono::duration_cast<std::chrono::milliseconds>(
          directory.Duration("getUsersCacheExpiration", std::chrono::nanoseconds(0))),
      .logger = app.Logger("nlpgo"),
  });

  // The file activity journal: reports of the file handlers, written in
  // batches; rows of shared drives also become system events.
  s.file_activities = sundrel::fileactivity::Service::New(app.RawDB(), app.Logger("fileActivity"), 5000000,
                                                           std::make_shared<DirectoryUsers>(s.directory));
  s.teardowns.Add("stopping file activity service...", [&s] { s.file_activities->Stop(); });
  s.cron->Add(Section(app, "fileActivity").Text("retentionSchedule"),
              [j = s.file_activities.get()] { j->Retention(); }, "add file activity retention cronjob err: {}");

  // Not built yet: alarms.

  // The download archives: their directory is set up again whenever a pool
  // becomes ready or stops being ready, before any other hook of those lists
  // looks at the pools.
  s.archives = sundrel::archive::Manager::New(
      app.Logger("archive"), Section(app, "archive"),
      sundrel::archive::NewDaemonDirEncryptor(
          std::shared_ptr<sundrel::client::Daemon>(std::shared_ptr<void>(), s.zdc.get()),
          [] { return sundrel::storage::GetFileSystemType(); }),
      std::shared_ptr<sundrel::client::Daemon>(std::shared_ptr<void>(), s.zdc.get()));
  s.pools->AddOnStoragePoolReadyCallback(
      [ready = s.archives->OnStoragePoolReady()](const vask::ctx::Context&,
                                                  const sundrel::storage::multipool::StoragePoolReadyData&) { ready(); });
  s.pools->AddOnStoragePoolNotReadyCallback(
      [not_ready = s.archives->OnStoragePoolNotReady()](
          const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData&) { not_ready(); });

  // Not built yet: quotas, streaming, notifications, thumbnails, shadow
  // users, identities, system logs.

  // Analytics reporting over the framework's analytics, then the
  // process-wide error reporter.
  s.analytics = std::make_shared<sundrel::analytics::Manager>(
      app.Logger("analytics"), sundrel::analytics::FrameworkSender(app.Analytics()),
      sundrel::analytics::ReadSettings(app.Core().Config("analytics")));
  sundrel::analytics::DefaultErrorSender().Install(s.analytics);
  // The framework's analytics goes with the application: nothing may report
  // through it afterwards.
  s.teardowns.Add("uninstalling error sender...", [] { sundrel::analytics::DefaultErrorSender().Install(nullptr); });

  // The event center, before anything that reports. It holds reports until
  // the system event service is initialised once the console is set up; no
  // handler is added until the alarms arrive, and until then every mail
  // fails with a clear error.
  s.event_center = std::make_shared<sundrel::eventcenter::EventCenter>(sundrel::syseventservice::Default());
  s.system_events = std::make_unique<sundrel::syseventservice::Runner>();
  // The journal's rows from before the system events existed are converted
  // beside the service's start.
  s.post_setup.Add("start system event service", [&s, &app] {
    s.system_events->Start(app.Logger("system_event"), app.RawDB(), Section(app, "ncore").Text("grpcAddress"),
                           sundrel::syseventservice::NewUnavailableMailSender());
    s.file_activity_migration = std::jthread([j = s.file_activities](std::stop_token stop) {
      j->MigrateSystemEvents(vask::ctx::Background().WithStopToken(stop));
    });
  });
  s.teardowns.Add("stopping system event related services...", [&s] {
    if (s.file_activity_migration.joinable()) {
      s.file_activity_migration.request_stop();
      s.file_activity_migration.join();
    }
    s.system_events->Stop();
  });
  s.cron->Add(Section(app, "systemEvent").Text("retentionSchedule"), [] { sundrel::syseventservice::Retention(); },
              "add system events retention cronjob failed: {}");

  // Storage events become system events; then the pool manager follows the
  // storage service.
  sundrel::storageevents::OnStorageV2Changed(s.event_center, *s.storage);
  s.pools->Start(s.storage);

  // The system services; those enabled by default are switched on while the
  // console is not set up.
  s.services = std::make_shared<sundrel::service::Manager>(app.Logger("service"));
  // SMB and Time Machine, the service manager's own, reporting their
  // switches through the event center.
  sundrel::service::smb::Register(*s.services,
                                  {.db = app.RawDB(),
                                   .zdc = *s.zdc,
                                   .reporter = std::make_shared<sundrel::service::smb::CenterEventReporter>(s.event_center),
                                   .logger = app.Logger("service")});
  s.pre_setup.Add("set default enabled services", [&s, services = Section(app, "services")] {
    s.services->SetDefaultEnabledServices(Texts(services.Raw().value("defaultEnabled", nlohmann::json())));
  });

  // The durable message stream; without its folder the services fall back
  // to in-memory queues.
  try {
    s.stream = sundrel::zdstream::Stream::Open(Section(app, "messageStream").Text("dir"), app.Logger("zdstream"));
  } catch (const std::exception& e) {
    log.Errorf("open message stream err: {}", e.what());
  }
  // Before the managers its consumers call are stopped.
  s.teardowns.Add("closing message stream...", [&s] { s.stream.reset(); });

  // Not built yet: remote and cloud backup, snapshots, drive encryption.

  // The shared drives: rows, folders, quotas and SMB share documents kept in
  // step. Share documents of drives that are gone go at once; all are
  // written again once the console is set up.
  s.shared_drives = sundrel::shareddrive::NewManager(
      app.Logger("sharedDriveManager"),
      {.db = app.DatabaseService(),
       .zdc = std::shared_ptr<sundrel::client::Daemon>(std::shared_ptr<void>(), s.zdc.get()),
       .pool_state = [pools = s.pools](const std::string& id) { return pools->GetStoragePool(id).provision_state; }});
  try {
    s.shared_drives->RemoveInvalidSambaConfigs();
  } catch (const std::exception& e) {
    log.Errorf("failed to remove invalid shared drive configs: {}", e.what());
  }
  s.post_setup.Add("regenerate shared drive samba configs", [&s] { s.shared_drives->RegenAllSharedDriveSambaConfig(); });

  // Not built yet: groups, Active Directory.

  // The users: personal drives on the pools and the drive assignments in the
  // directory. Without the blocked-names list no name passes its check.
  std::shared_ptr<const sundrel::strchecker::CheckerFactory> name_checkers;
  try {
    name_checkers = sundrel::strchecker::NewCheckerFactory(
        sundrel::strchecker::NewBlackListChecker(Section(app, "nameBlacklist").Text("path")));
  } catch (const std::exception& e) {
    log.Errorf("init name checkers err: {}", e.what());
  }
  auto late_share_links = std::make_shared<LateShareLinks>();
  s.users = sundrel::userservice::New(
      app.Logger("userService"), app.RawDB(), s.directory,
      std::shared_ptr<sundrel::client::Daemon>(std::shared_ptr<void>(), s.zdc.get()),
      sundrel::userservice::MultiPoolStoragePools(s.pools),
      {.share_links = late_share_links,
       .console_owner =
           [dir = s.directory] {
             for (const auto& user : *dir->GetAllUsersWithCache()) {
               if (user.IsOwner()) return user.id;
             }
             // The cache may predate the owner (a console set up moments
             // ago): ask the directory itself before saying there is none.
             for (const auto& user : dir->GetUsers("")) {
               if (user.IsOwner()) return user.id;
             }
             return sundrel::model::Uuid();
           },
       .events = s.event_center,
       .shared_drives = sundrel::shareddrive::UserServiceSharedDrives(s.shared_drives),
       .checkers = name_checkers,
       .subscribe_user_changed =
           [&app](vask::observer::subscriber::Callback callback) {
             app.Events().Subscribe(orvane::event::kUserChanged, vask::observer::subscriber::New(std::move(callback)));
           }});
  s.cron->Add(Section(app, "userservice").Text("syncUsersSchedule"), [u = s.users.get()] { u->SyncUsers(); },
              "add userservice sync users cronjob err: {}");
  s.pools->AddOnStoragePoolCreatedCallback(
      [u = s.users.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolCreatedData& d) {
        u->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(d.id);
      });
  s.pools->AddOnStoragePoolRemovedCallback(
      [u = s.users.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData& d) {
        u->DeletePersonalDrivesOnStoragePoolRemoved(d.id);
      });
  s.users->AddPostPersonalDriveUpdateFns(
      [u = s.users.get()](const std::string& name, const std::string&, const sundrel::model::Policy& profile) {
        u->UpdatePersonalDriveAssignment(name, profile);
      });
  s.after_setup.Add("report user assignments", [&s, &app] {
    auto log = app.Logger("userService");
    std::chrono::milliseconds wait(1000);
    for (int attempt = 0; attempt < 5; ++attempt) {
      try {
        sundrel::userservice::ReportUserAssignmentsToNLP(log, *app.RawDB(), *s.directory, {});
        log.Info("report user assignment in delay init successfully");
        return;
      } catch (const std::exception& e) {
        log.Errorf("report user assignment err: {}", e.what());
      }
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, std::chrono::milliseconds(15000));
    }
  });

  // The file browser client: every file operation on drives, and the stored
  // archives of folder downloads.
  s.files = std::make_shared<sundrel::filebrowser::Client>(app.Logger("fileBrowser"), nullptr,
                                                           sundrel::filebrowser::NewManagerArchiveStore(s.archives));

  // File sharing: the links, their access tokens, the password attempt
  // guard and the expiry of links on broken pools.
  {
    auto fs_log = app.Logger("fileSharing");
    const auto fs_section = Section(app, "fileSharing");
    const auto& raw = fs_section.Raw();
    auto sub = [&raw](const char* key) {
      return vask::config::Section(std::string("fileSharing.") + key, raw.value(key, nlohmann::json::object()));
    };
    auto tokens = sundrel::filesharing::CoreSharedTokens(app.NCore());
    s.file_sharing = sundrel::filesharing::Manager::New(
        fs_section, fs_log,
        {.db = app.DatabaseService(),
         .tokens = tokens,
         .directory = sundrel::filesharing::NlpDirectory(s.directory),
         .files = s.files,
         .locks = nullptr,
         .stream = s.stream.get(),
         .group_ids = [](const std::string& id) {
           return sundrel::group::GetGroupIDsByUserID(vask::ctx::Background(), id);
         }});
    try {
      s.file_sharing_tokens = sundrel::filesharing::AccessManager::New(sub("accessToken"), fs_log, s.file_sharing);
    } catch (const std::exception& e) {
      fs_log.Errorf("failed to initialize file-sharing access token manager: {}", e.what());
    }
    const auto password_auth = sub("passwordAuth");
    s.attempt_guard = std::make_shared<sundrel::filesharing::AttemptGuard>(
        static_cast<int>(password_auth.Integer("maxAttempts", 5)),
        password_auth.Duration("attemptWindow", std::chrono::minutes(15)));
    s.file_sharing->AddDeleteHook(
        [g = s.attempt_guard](const sundrel::model::FileSharing& link) { g->CleanUpByToken(link.token); });
    s.file_sharing->AddDeleteAllHook([g = s.attempt_guard] { g->CleanUpAll(); });
    s.cron->Add(password_auth.Text("attemptCleanupSchedule"), [g = s.attempt_guard] { g->CleanUp(); },
                "add file sharing attempt guard cronjob err: {}");
    s.cron->Add(sub("clean").Text("schedule"), [m = s.file_sharing] { m->RevokeInvalidFileSharings(); },
                "add file sharing cronjob err: {}");
    s.pool_expire = std::make_shared<sundrel::filesharing::BrokenStoragePoolExpireWatcher>(fs_log, app.DatabaseService());
    s.pool_expire->Start(sundrel::filesharing::StoragePoolSource(s.storage));
    s.teardowns.Add("stopping file sharing pool expire watcher...", [&s] { s.pool_expire->Stop(); });
    s.pools->AddOnProvisionStateUpdatedCallback(
        [w = s.pool_expire](const vask::ctx::Context&, const sundrel::storage::multipool::ProvisionStateUpdateData& d) {
          w->OnProvisionStateUpdated(d.id, d.state);
        });
    sundrel::filesharing::OnSharedDriveChanged(s.file_sharing, s.shared_drives->OnChanged());
    late_share_links->Set(s.file_sharing);
    s.users->AddPostPersonalDriveUpdateFns(
        [m = s.file_sharing](const std::string& name, const std::string&, const sundrel::model::Policy& profile) {
          if (!profile.enable || profile.quota == 0) m->DeletePDFileSharingsByUsername(name);
        });
    s.post_setup.Add("file sharing single-link-per-file migration", [&app, fs_log, tokens] {
      sundrel::filesharing::SingleLinkPerFileMigration(fs_log, *app.DatabaseService(), *tokens);
    });
    s.post_setup.Add("file sharing orphaned creator migration", [&app, &s, fs_log] {
      std::string owner;
      for (const auto& user : *s.directory->GetAllUsersWithCache()) {
        if (user.IsOwner()) owner = user.id.String();
      }
      sundrel::filesharing::OrphanedCreatorMigration(fs_log, *app.DatabaseService(), owner);
    });
  }

  // Not built yet: storage encryption, Microsoft 365 backup.

  // The console backup, handed to the framework's backup bridge. Later
  // managers append their post-restore functions to it.
  {
    const std::string dir = Section(app, "backup").Text("dir");
    auto registry = std::make_shared<sundrel::consolebackup::Registry>();
    auto files = sundrel::consolebackup::NewLocalFileOperator();
    registry->Register(std::string(sundrel::consolebackup::kPersonalDriveSnapshots),
                       sundrel::consolebackup::NewPersonalDriveSnapshotService(
                           app.Logger("consoleBackup"), dir, sundrel::consolebackup::CurrentServicePaths(), files));
    registry->Register(std::string(sundrel::consolebackup::kSharedDriveSnapshots),
                       sundrel::consolebackup::NewSharedDriveSnapshotService(
                           app.Logger("consoleBackup"), dir, sundrel::consolebackup::CurrentServicePaths(), files));
    const auto migration = Section(app, "migration");
    s.console_backup = std::make_shared<sundrel::consolebackup::ConsoleBackup>(
        app.Logger("consoleBackup"), app.RawDB(), registry,
        [&app] { return app.NCore().SysInfoSnapshot().device_id; },
        sundrel::consolebackup::NewMigrateFn(app.Logger("migrator"), vask::database::helper::ReadConnectionSettings(Section(app, "database")),
                                             migration.Text("path"), migration.Integer("version", 0)));
    s.console_backup->AppendPostRestore({[&s] { s.pools->PostRestoreProvision(); }});
    app.BackupManager().SetBackupService(s.console_backup);
  }

  // Not built yet: cleanup, statistics, iSCSI, photo backup, data scrubbing.

  // Last: the HTTP API. The console's cloud account goes through the console
  // core's proxy.
  s.cloud_api = std::make_shared<orvane::internal::cloudapi::Manager>(app.Logger("cloudapi"), app.NCore());
  // Not built yet: the gRPC service.

  // The websocket RPC calls of the web clients on "/api/ws". No call is
  // registered yet.
  s.rpc = std::make_shared<sundrel::wss::Router>(app.Logger("rpc"), app.InternalWebsocketServer());
  s.teardowns.Add("stopping websocket rpc router...", [&s] { s.rpc.reset(); });
  // Not built yet: the upload server.

  // The HTTP API object with the managers that exist; the others stay
  // absent and their handlers answer errors. Its v2 engine takes every path
  // under "/api" that no v1 route took, so it is mounted after them.
  {
    sundrel::api::frame::FeatureFirmwareDep feature_fw_dep;
    try {
      sundrel::api::frame::ReadFeatureFirmwareDep(app.Core().Config("featureFirmwareDep"), feature_fw_dep);
    } catch (const std::exception& e) {
      log.Errorf("init feature firmware dep err: {}", e.what());
    }
    sundrel::api::frame::Collaborators c;
    c.api_logger = app.Logger("api");
    c.rpc_logger = app.Logger("rpc");
    c.db_service = app.DatabaseService();
    c.raw_db = [&app] { return app.RawDB(); };
    c.zdc = std::shared_ptr<void>(std::shared_ptr<void>(), s.zdc.get());
    c.nlpgo = s.directory;
    c.sys_event_center = s.event_center;
    c.analytics_manager = s.analytics;
    c.service_manager = s.services;
    c.feature_fw_dep = feature_fw_dep;
    c.manifest_config = app.Core().Config("manifest");
    c.mobile_config = app.Core().Config("mobile");
    c.desktop_config = app.Core().Config("desktop");
    c.blacklist = app.Core().Config("nameBlacklist");
    c.cloud_storage_config = app.Core().Config("cloudStorage");
    s.drives = std::make_shared<sundrel::drives::Drives>(app.RawDB());
    s.api = sundrel::api::frame::New(std::move(c));
    s.api->Base()->drives = s.drives;

    // Resumable uploads: the store of uploads in progress behind the tus
    // server, the completion that checks and places them, and their status.
    // Chunks of "/api/v1/files/" reach the store as they arrive.
    auto upload_services = std::make_shared<sundrel::api::shared::Services>(sundrel::api::shared::Deps{
        .log = app.Logger("api"),
        .db_service = app.DatabaseService(),
        .db = app.RawDB(),
        .drives = s.drives,
        .directory = std::make_shared<DirectoryUsers>(s.directory),
        .directory_users = s.directory,
        .groups = std::make_shared<HelperGroups>(),
        .files = sundrel::api::batchops::NewServicesFileBrowser(s.files),
        .file_activities = std::make_shared<sundrel::api::fileactivities::SharedServicesJournal>(s.file_activities),
        .trash_cleaner = std::make_shared<ShareLinkTrashCleaner>(s.file_sharing),
        .zdc = std::shared_ptr<sundrel::client::Daemon>(std::shared_ptr<void>(), s.zdc.get()),
        .str_checkers = name_checkers,
        .events = s.event_center,
        .feature_fw_dep = feature_fw_dep});
    s.upload_statuses = std::make_shared<sundrel::upload::StatusStore>(s.upload_status_clock);
    s.upload_manager = sundrel::api::uploadapi::NewUploadManager(
        app.Logger("api"), upload_services, s.upload_statuses,
        std::make_shared<sundrel::api::fileactivities::UploadJournal>(s.file_activities, app.Logger("api")));
    s.upload_store = sundrel::fileupload::NewFileStoreManager(
        app.Logger("uploadFileStore"), app.RawDB(),
        {sundrel::fileupload::WithUploadMoveFunc(
             sundrel::filestore::MoveWithCreateResourceDirFn(std::make_shared<FileBrowserDirMaker>(s.files), nullptr)),
         sundrel::fileupload::WithUploadThumbnailMoveFunc(sundrel::filestore::MoveThumbnailWithCreateDirFn()),
         sundrel::fileupload::WithVerifyFunc(s.upload_manager->VerifyFunc()),
         sundrel::fileupload::WithFinishFailedFunc(s.upload_manager->FinishFailedFunc())});
    s.uploader = sundrel::fileupload::NewUploader("/api/v1/files", s.upload_store->Composer(), app.Logger("api"));
    s.uploader->SetCompleteUploadHandler(s.upload_manager->CompleteUploadHandler());
    s.api->Base()->uploader = s.uploader;
    s.api->Base()->upload_status_store = s.upload_statuses;
    app.SetInternalStreamBody([](const vask::http::server::Request& r) {
      return r.method == "PATCH" && r.path.rfind("/api/v1/files/", 0) == 0;
    });
    // The v1 table first: the v2 engine takes every path under "/api" that
    // no v1 route took. The health check reads the pools' provision states.
    s.v1_table = std::make_unique<sundrel::api::v1routes::Table>(sundrel::api::v1routes::GetInternalHTTPAPIs(
        *s.api, {.pool_states =
                     [p = s.pools] {
                       std::vector<int> states;
                       for (const auto& [id, state] : p->GetAllProvisionStates()) states.push_back(static_cast<int>(state));
                       return states;
                     },
                 .qva_auth = {.get_user = [dir = s.directory](const std::string& id) { return dir->GetUser(id); },
                              .cloud_api = s.cloud_api,
                              .device_id = [&app] { return app.NCore().SysInfoSnapshot().device_id; }},
                 .access = {.directory = std::make_shared<DirectoryUsers>(s.directory),
                            .events = s.event_center,
                            .analytics = s.analytics,
                            .failed_reports_per_minute = sundrel::api::access::ReadFailedReportsPerMinute(
                                app.Core().Config("accessReport"))},
                 .shared_drive_mgmt = {.manager = s.shared_drives,
                                       .directory = std::make_shared<DirectoryUsers>(s.directory),
                                       .directory_users = s.directory,
                                       .str_checkers = name_checkers,
                                       .events = s.event_center},
                 .files_upload = {.services = upload_services, .uploader = s.uploader, .statuses = s.upload_statuses},
                 .archives = {.services = upload_services,
                              .archives = s.archives,
                              .files = s.files,
                              .journal = std::make_shared<sundrel::api::fileactivities::ArchivesJournal>(s.file_activities)},
                 .trashcan = {.services = upload_services,
                              .files = s.files,
                              .shared_drives = s.shared_drives,
                              .pool_statuses =
                                  [p = s.pools] {
                                    std::map<std::string, std::string> out;
                                    for (const auto& pool : p->GetAllStoragePools()) out[pool.id] = pool.status;
                                    return out;
                                  },
                              .activities =
                                  std::make_shared<sundrel::api::fileactivities::TrashcanJournal>(s.file_activities)}}));
    sundrel::api::v1routes::SetInternalHTTPApi(*s.v1_table, app.PublicRouter(), app.InternalRouter());
    s.teardowns.Add(std::string(sundrel::api::v1routes::kStopTeardown), [&s] {
      if (s.v1_table->stop) s.v1_table->stop();
    });
    // The v2 drive files and the batch operations, which share the drive
    // files' frame and worker pool.
    auto drive_files = sundrel::api::drivefiles::New(
        {.log = app.Logger("api"),
         .base = s.api->Base(),
         .services = upload_services,
         .files = s.files,
         .uploader = s.uploader,
         .snapshots = sundrel::api::batchops::NewDBSnapshots(app.RawDB()),
         .activities = std::make_shared<sundrel::api::fileactivities::DriveFilesJournal>(s.file_activities),
         .max_thumbnail_upload_bytes =
             sundrel::api::drivefiles::ReadMaxThumbnailUploadBytes(Section(app, "thumbnail"))});
    auto batch_ops = sundrel::api::batchops::New({.log = app.Logger("api"),
                                                  .base = s.api->Base(),
                                                  .services = upload_services,
                                                  .files = s.files,
                                                  .drive_files = drive_files,
                                                  .activities = std::make_shared<sundrel::api::fileactivities::BatchOpsJournal>(s.file_activities),
                                                  .pool_states = [p = s.pools] {
                                                    std::vector<int> states;
                                                    for (const auto& [id, state] : p->GetAllProvisionStates()) {
                                                      states.push_back(static_cast<int>(state));
                                                    }
                                                    return states;
                                                  }});
    // The share links' routes: the feature switch, link management and the
    // guests' pages.
    auto file_sharing_api = sundrel::api::filesharingapi::New(
        {.log = app.Logger("api"),
         .base = s.api->Base(),
         .services = upload_services,
         .links = s.file_sharing,
         .access = s.file_sharing_tokens,
         .attempts = s.attempt_guard,
         .archives = s.archives,
         .files = s.files,
         .searcher = std::make_shared<sundrel::filebrowser::search::Searcher>(app.Logger("api")),
         .events = s.event_center,
         .activities = sundrel::api::filesharingapi::FileActivityLinks(s.file_activities),
         .ip_tracking_supported =
             [svc = upload_services] {
               try {
                 return svc->IsFileSharingIPTrackingSupported();
               } catch (const std::exception&) {
                 return false;
               }
             },
         .manifest_version = Section(app, "manifest").Text("version"),
         .trusted_proxies = sundrel::api::filesharingapi::ParseTrustedProxies(
             Section(app, "fileSharing").Raw().value("trustedProxies", nlohmann::json::array()))});
    s.guards = std::make_unique<sundrel::api::guards::Guards>(
        s.api->Base(), sundrel::api::guards::Collaborators{.directory = s.directory, .drives = s.drives});
    // The storage view and the pool changes. The hardware record is the
    // console core's latest; before its first answer there is none.
    auto storage_api = sundrel::api::storagev2::New(
        {.base = s.api->Base(),
         .storage = s.storage,
         .pool_states = sundrel::api::storagev2::MultipoolStates(s.pools),
         .hardware = sundrel::api::storagev2::HardwareLookup([&app]() -> std::optional<orvane::hardware::Hardware> {
           auto hw = app.NCore().SysInfoSnapshot().hardware;
           if (hw == orvane::hardware::Hardware{}) return std::nullopt;
           return hw;
         }),
         .kelvo2_system_ids = sundrel::api::storagev2::ReadKelvo2SystemIDs(storage_section),
         .file_system_type = sundrel::storage::GetFileSystemType()});
    sundrel::api::frame::RegisterGinHTTPHandlers(
        *s.api,
        [&app](std::string_view, vask::http::server::Handler h) {
          app.InternalRouter().PrefixAny("", [h = std::move(h)](vask::http::router::Context& c) { h(c.Resp(), c.Req()); });
        },
        app.Core().Config(),
        sundrel::api::v2routes::Registrars(
            *s.api, *s.guards,
            {.file_system_type = sundrel::storage::GetFileSystemType(),
             .drive_files = drive_files,
             .batch_ops = batch_ops,
             .file_sharing = file_sharing_api,
             .storage = storage_api}));
    // Latency per route, once both tables are registered.
    s.operations = std::make_shared<sundrel::analytics::OperationsCollector>();
    app.InternalRouter().Use(sundrel::api::v2routes::OperationsMiddleware(*s.api, s.operations).middleware);
    // One structured line per request on "shttp", warnings on "http".
    auto shttp = sundrel::log::NewStructuredLogger(app.Core().Config("log"))
                     ->Logger("shttp", {sundrel::log::WithFieldMap(sundrel::api::middleware::RequestLoggerFieldMap())});
    app.InternalRouter().Use(sundrel::api::middleware::RequestLoggerMiddleware(app.Logger("http"), shttp));
  }

  log.Info("application initialized");
}

}  // namespace sundrel::cmd
