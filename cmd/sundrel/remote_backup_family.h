#pragma once

// The remote backup family of the start-up: the account credential cryptor,
// the clients of the rclone daemon and of rsync servers, the cloud, rsync,
// SMB and peer-console destinations, the tasks' own remotes, the local
// destinations and the task manager with its schedules, then, as a later
// step, the accounts. Built in that order and destroyed in reverse; the
// family's hooks in the system handler and the pools are taken back, and the
// loops between the schedules, the tasks and the accounts cut, before any of
// them goes.
//
//   s.remote_backup = WireRemoteBackup(app, {.late_tasks = s.late_remote_backup_tasks, ...});
//   WireRemoteAccounts(app, s.remote_backup.get(), *s.cron, s.post_setup, s.users.get(), s.pool_jobs.get(),
//                      s.console);
//   s.remote_backup->Tasks().GetTasks(ctx, {});

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"
#include "cmd/sundrel/phases.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::zdchelper {
struct Config;
}  // namespace sundrel::zdchelper
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::group {
class HelperSlot;
}  // namespace sundrel::group
namespace sundrel::cleanup {
class Manager;
}  // namespace sundrel::cleanup
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::clouddm {
class Manager;
}  // namespace sundrel::clouddm
namespace sundrel::drives {
class Drives;
class GroupLookup;
}  // namespace sundrel::drives
namespace sundrel::model {
class AccountCredentialCryptor;
}  // namespace sundrel::model
namespace sundrel::network {
class Manager;
}  // namespace sundrel::network
namespace sundrel::oauth2 {
class ConfigManager;
}  // namespace sundrel::oauth2
namespace sundrel::rclone {
class RcloneClient;
}  // namespace sundrel::rclone
namespace sundrel::rsyncclient {
class Client;
}  // namespace sundrel::rsyncclient
namespace sundrel::shadowuser {
class Manager;
}  // namespace sundrel::shadowuser
namespace sundrel::system {
class Manager;
}  // namespace sundrel::system
namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream
namespace sundrel::remotebackup {
class AccountManager;
class DirOperator;
class KelvoComm;
class LocalDestinations;
class LocalRemoteConfigs;
class LocalServerManager;
class OAuth2Manager;
class RcloneClientAdapter;
class RemoteConfigManager;
class RemoteStorageManager;
class RemoteTypeDetector;
class RsyncBackend;
class RsyncCredentialStore;
class RunNotifier;
class S3Manager;
class ScheduleManager;
class SMBManager;
class TaskManager;
namespace rcloneadapter {
class LateAccounts;
}  // namespace rcloneadapter
}  // namespace sundrel::remotebackup
namespace sundrel::api::remotebackupapi {
struct AccountDeps;
struct Deps;
struct DestinationDeps;
}  // namespace sundrel::api::remotebackupapi
namespace sundrel::model {
struct Uuid;
}  // namespace sundrel::model
namespace sundrel::shareddrive {
class RemoteBackupTasks;
}  // namespace sundrel::shareddrive
namespace vask::ctx {
class Context;
}  // namespace vask::ctx
namespace vask::meta {
class Any;
}  // namespace vask::meta


namespace sundrel::cmd {

class AlarmsFamily;
class CronJobs;
class EncryptionFamily;
class EventsFamily;
class PoolJobsFamily;
class SharedDrivesFamily;
class Steps;
class StorageFamily;
class SystemServicesFamily;
class Teardowns;
class UsersFamily;

class RemoteBackupFamily {
 public:
  // What the family calls and registers with, of the families built before
  // it and of the start-up; a pointer may be null when its family is not
  // there. All of it outlives the family.
  struct Peers {
    // Set to the task manager and the accounts once they exist and cleared
    // when they stop, for the managers built before them.
    Late<sundrel::remotebackup::TaskManager>& late_tasks;
    Late<sundrel::remotebackup::AccountManager>& late_accounts;
    // The console's cloud account, built after the family: the slot, and
    // the view that fails "not ready" until it is set.
    const Late<orvane::cloudapi::Manager>& late_cloud_api;
    std::shared_ptr<orvane::cloudapi::Manager> cloud_api;
    const sundrel::zdchelper::Config& zdc_config;
    CronJobs& cron;
    Steps& post_setup;
    Teardowns& teardowns;
    sundrel::client::Daemon* zdc = nullptr;
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::shared_ptr<sundrel::filebrowser::DriveLockChecker> drive_locks;
    // The users' groups as the group service knows them (the directory's
    // too), for the drive roles of the local destinations.
    std::shared_ptr<sundrel::drives::GroupLookup> group_lookups;
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    // The administrators' clients (console renames) and the runs' reports.
    std::shared_ptr<sundrel::notification::Manager> notifications;
    std::shared_ptr<sundrel::remotebackup::RunNotifier> run_notifier;
    std::shared_ptr<sundrel::userservice::UserService> users;
    std::shared_ptr<sundrel::shareddrive::Manager> shared_drives;
    const sundrel::system::Manager* system_manager = nullptr;
    sundrel::system::Handler* system_handler = nullptr;
    sundrel::service::Manager* services = nullptr;
    sundrel::network::Manager* network = nullptr;
    const sundrel::features::HardwareManager* hardware = nullptr;
    sundrel::shadowuser::Manager* shadow_users = nullptr;
    sundrel::storage::multipool::Manager* pools = nullptr;
    sundrel::consolebackup::ConsoleBackup* console_backup = nullptr;
    sundrel::zdstream::Stream* stream = nullptr;
    // The pools' service folders, where the drives' folders are; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    // The S3 kinds' endpoints by kind ("s3", "b2"), set by tests only.
    std::map<std::string, std::string> test_endpoints;
  };
  // What the accounts register with; a pointer may be null.
  struct AccountPeers {
    CronJobs& cron;
    Steps& post_setup;
    // A deleted user's accounts go after the user's tasks.
    sundrel::userservice::UserService* users = nullptr;
    // The export logs' house keeper joins the data-retention cleanup.
    sundrel::cleanup::Manager* cleanup = nullptr;
    // The pools' service folders, which tell the pool of an export log;
    // never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };
  using OAuth2Destinations = std::map<std::string, std::shared_ptr<sundrel::remotebackup::OAuth2Manager>>;
  using S3Destinations = std::map<std::string, std::shared_ptr<sundrel::remotebackup::S3Manager>>;

  // Builds every manager up to the task manager from section
  // "remoteBackup", starts the worker and registers the worker's teardown,
  // then the console's own rsync daemon service. Throws on a setting that
  // stops the start-up; the family's hooks are taken back and its loops
  // cut then.
  static std::unique_ptr<RemoteBackupFamily> Build(orvane::application::Application& app, const Peers& peers);
  ~RemoteBackupFamily();
  RemoteBackupFamily(const RemoteBackupFamily&) = delete;
  RemoteBackupFamily& operator=(const RemoteBackupFamily&) = delete;

  // The next step, after the cloud storage backup: the accounts, their
  // status check, cleanup and migration.
  void WireAccounts(orvane::application::Application& app, const AccountPeers& peers);
  // The device-message dispatcher as the cloud account's listener.
  void ListenToCloud(orvane::cloudapi::Manager& cloud) const;

  sundrel::remotebackup::TaskManager& Tasks() const { return *tasks_; }
  // Shared with the routes and the API frame.
  const std::shared_ptr<sundrel::remotebackup::TaskManager>& SharedTasks() const { return tasks_; }
  // Null before WireAccounts.
  const std::shared_ptr<sundrel::remotebackup::AccountManager>& SharedAccounts() const { return accounts_; }
  const std::shared_ptr<sundrel::oauth2::ConfigManager>& OAuth2Config() const { return oauth2_config_; }
  const std::shared_ptr<const sundrel::model::AccountCredentialCryptor>& Cryptor() const { return cryptor_; }
  // The drive registry the local destinations lie in, shared with the cloud
  // storage backup's sources.
  const std::shared_ptr<sundrel::drives::Drives>& DestinationDrives() const { return drives_; }
  sundrel::rclone::RcloneClient& Rclone() const { return *rclone_; }
  sundrel::remotebackup::SMBManager& SMB() const { return *smb_; }
  sundrel::remotebackup::KelvoComm& PeerConsoles() const { return *kelvo_peers_; }
  sundrel::remotebackup::LocalRemoteConfigs& LocalRemotes() const { return *local_remotes_; }
  sundrel::remotebackup::RemoteConfigManager& Remotes() const { return *remote_configs_; }
  sundrel::remotebackup::RemoteTypeDetector& RemoteTypes() const { return *remote_types_; }
  sundrel::remotebackup::RemoteStorageManager& Space() const { return *remote_storage_; }
  sundrel::remotebackup::DirOperator& Folders() const { return *remote_dirs_; }
  sundrel::remotebackup::RsyncCredentialStore& RsyncCredentials() const { return *rsync_credentials_; }
  const OAuth2Destinations& OAuth2ByType() const { return oauth2_destinations_; }
  const S3Destinations& S3ByType() const { return s3_destinations_; }
  // Every manager's lifetime by name, for the checks that they go with the
  // family.
  std::vector<std::pair<const char*, std::weak_ptr<const void>>> Lifetimes() const;

  // The routes' part of the family: the task routes', the account routes'
  // and the destination routes' collaborators.
  void ServeTasks(sundrel::api::remotebackupapi::Deps& d) const;
  void ServeAccounts(sundrel::api::remotebackupapi::AccountDeps& d) const;
  void ServeDestinations(sundrel::api::remotebackupapi::DestinationDeps& d) const;

 private:
  RemoteBackupFamily(Late<sundrel::remotebackup::TaskManager>& late_tasks,
                     Late<sundrel::remotebackup::AccountManager>& late_accounts);
  // The steps of the start-up in order.
  void Wire(orvane::application::Application& app, const Peers& peers);
  void WireDestinations(orvane::application::Application& app, const Peers& peers);
  void WireAdapters(orvane::application::Application& app);
  void WirePeerConsoles(orvane::application::Application& app, const Peers& peers, const std::string& min_drive);
  void WireTasks(orvane::application::Application& app, const Peers& peers);
  void WireRsyncService(orvane::application::Application& app, const Peers& peers);
  void WireCleanup(orvane::application::Application& app, const AccountPeers& peers);

  Late<sundrel::remotebackup::TaskManager>& late_tasks_;
  Late<sundrel::remotebackup::AccountManager>& late_accounts_;
  // The accounts, the credential-injecting clients, the rsync backend, the restore helper and the routes keep it.
  std::shared_ptr<const sundrel::model::AccountCredentialCryptor> cryptor_;
  // The remote managers over the daemon, the credential-injecting clients and the task manager keep it.
  std::shared_ptr<sundrel::rclone::RcloneClient> rclone_;
  // The credential-injecting rclone clients of the OAuth2 and the S3-type
  // remotes, the accounts they read, and the cloud destinations by type.
  // The OAuth2 client, the accounts and the sign-in routes keep the configuration.
  std::shared_ptr<sundrel::oauth2::ConfigManager> oauth2_config_;
  // Both clients keep it; the worker's teardown holds it weakly.
  std::shared_ptr<sundrel::remotebackup::rcloneadapter::LateAccounts> rclone_accounts_;
  // The cloud destinations, the task manager and the accounts keep them.
  std::shared_ptr<sundrel::remotebackup::RcloneClientAdapter> rclone_oauth2_, rclone_s3_;
  // The remote configurations, the folders and the destination routes keep them.
  OAuth2Destinations oauth2_destinations_;
  S3Destinations s3_destinations_;
  // The rsync backend and the destination routes keep it.
  std::shared_ptr<sundrel::rsyncclient::Client> rsync_;
  // The rsync credentials just proved by a connection test, and the pull
  // backend of "rsync" tasks that turns them into a task's.
  // The backend and the destination routes keep the store.
  std::shared_ptr<sundrel::remotebackup::RsyncCredentialStore> rsync_credentials_;
  // The cloud storage backup keeps it.
  std::shared_ptr<sundrel::drives::Drives> drives_;
  // The remote configurations keep it as a credential provider.
  std::shared_ptr<sundrel::remotebackup::RsyncBackend> rsync_backend_;
  // The cloud's device messages between consoles, and the peer consoles'
  // credential exchange offered through it.
  // The cloud account's listener keeps the dispatcher.
  std::shared_ptr<sundrel::clouddm::Manager> cloud_dm_;
  // The SMB destinations, the legacy account step and the peer lists of the tasks and routes keep it.
  std::shared_ptr<sundrel::remotebackup::KelvoComm> kelvo_peers_;
  // The remote configurations, the folders and the routes keep it.
  std::shared_ptr<sundrel::remotebackup::SMBManager> smb_;
  // The remote configurations, the folders and the destination routes keep it.
  std::shared_ptr<sundrel::remotebackup::RemoteTypeDetector> remote_types_;
  // The remote configurations, the folders and the destination routes keep it.
  std::shared_ptr<sundrel::remotebackup::LocalRemoteConfigs> local_remotes_;
  // The task manager keeps it.
  std::shared_ptr<sundrel::remotebackup::RemoteConfigManager> remote_configs_;
  // The task routes' space check keeps it.
  std::shared_ptr<sundrel::remotebackup::RemoteStorageManager> remote_storage_;
  // The local backups and the folders keep it.
  std::shared_ptr<sundrel::remotebackup::LocalDestinations> local_destinations_;
  // The task manager keeps it.
  std::shared_ptr<sundrel::remotebackup::LocalServerManager> local_backups_;
  // The task manager, the accounts' health check and the routes keep it.
  std::shared_ptr<sundrel::remotebackup::DirOperator> remote_dirs_;
  // The task manager keeps it; the worker's teardown holds it weakly.
  std::shared_ptr<sundrel::remotebackup::ScheduleManager> schedules_;
  // The schedules, the accounts, the export log keeper, the routes and the API frame keep it.
  std::shared_ptr<sundrel::remotebackup::TaskManager> tasks_;
  // The credential-injecting clients, the migration step and the routes keep it.
  std::shared_ptr<sundrel::remotebackup::AccountManager> accounts_;
  // The family's hooks in the system handler's and the pools' lists; last,
  // so taken back first.
  vask::observer::hooks::Handle hooks_;
  // The rsync service's subscriber in the shared drives' change subject.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
};

// What the remote backup step reads of the start-up; a pointer may be null
// when its family or manager is not there.
struct RemoteBackupInputs {
  Late<sundrel::remotebackup::TaskManager>& late_tasks;
  Late<sundrel::remotebackup::AccountManager>& late_accounts;
  const Late<orvane::cloudapi::Manager>& late_cloud_api;
  const sundrel::consolecontext::ConsoleContext& console;
  CronJobs& cron;
  // The legacy account's and the migration's post-setup steps, the worker's
  // teardown.
  Phases phases;
  sundrel::client::Daemon* zdc = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const std::shared_ptr<sundrel::group::HelperSlot>& group_lookups;
  const EncryptionFamily* encryption = nullptr;
  const EventsFamily* events = nullptr;
  const AlarmsFamily* alarms = nullptr;
  const UsersFamily* users = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  const sundrel::system::Manager* system_manager = nullptr;
  sundrel::system::Handler* system_handler = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  sundrel::network::Manager* network = nullptr;
  const sundrel::features::HardwareManager* hardware = nullptr;
  const StorageFamily* storage = nullptr;
  // The S3 kinds' test endpoints WireNCS read.
  const std::map<std::string, std::string>& test_endpoints;
};

// The console's cloud account as the remote backup's managers call it
// (wiring_remote_accounts.cpp): the HTTP API's wiring builds it after them,
// so each call reaches it through `cloud` and fails with Unavailable "cloud
// api not ready" until it is set.
std::shared_ptr<orvane::cloudapi::Manager> CloudAPIWhenSet(const Late<orvane::cloudapi::Manager>& cloud);
// Remote backup (wiring_remote_backup.cpp): the family up to the task
// manager, with the console's own rsync daemon service.
std::unique_ptr<RemoteBackupFamily> WireRemoteBackup(orvane::application::Application& app,
                                                     const RemoteBackupInputs& in);
// Remote backup accounts: the family's account manager, its status-check
// cron job, the deleted users' accounts and the one-time migration onto
// accounts; after WireRemoteBackup and the cloud storage backup. Nothing
// without the family.
void WireRemoteAccounts(orvane::application::Application& app, RemoteBackupFamily* remote_backup, CronJobs& cron,
                        Steps& post_setup, const UsersFamily* users, const PoolJobsFamily* pool_jobs,
                        const sundrel::consolecontext::ConsoleContext& console);
// The backup tasks as the drive listings built before the remote backup see
// them: read from the task manager in `late_tasks` (which must outlive the
// listing) at each call, none until it is wired.
std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> RemoteBackupTaskList(
    const Late<sundrel::remotebackup::TaskManager>& late_tasks);
// The brief forms of the tasks by the personal drive (storage profile id)
// they back up, over the same slot and the console's service folders (both
// outlive the function).
std::function<std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>()> PersonalDriveBackupTasks(
    const Late<sundrel::remotebackup::TaskManager>& late_tasks,
    const sundrel::consolecontext::ConsoleContext& console);
// The task manager's stop of the runs into USB drives about to be unmounted;
// empty without the family.
std::function<void(const vask::ctx::Context&, const std::vector<std::string>&)> RemoteBackupUSBEjected(
    const RemoteBackupFamily* remote_backup);

}  // namespace sundrel::cmd
