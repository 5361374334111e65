#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "cmd/sundrel/late.h"
#include "cmd/sundrel/registry.h"
#include "internal/consolecontext/context.h"
#include "vask/observer/hooks/hooks.h"

namespace orvane::application {
class Application;
}  // namespace orvane::application
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::network {
class Manager;
}  // namespace sundrel::network
namespace sundrel::group {
class HelperSlot;
}  // namespace sundrel::group
namespace sundrel::model {
class AccountCredentialCryptor;
}  // namespace sundrel::model
namespace sundrel::system {
class Handler;
class Manager;
}  // namespace sundrel::system

namespace sundrel::analytics {
class Manager;
}  // namespace sundrel::analytics
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::syseventservice {
class Runner;
class MailSender;
class Service;
}  // namespace sundrel::syseventservice

namespace sundrel::deduplication::zfs {
class Manager;
}  // namespace sundrel::deduplication::zfs

namespace sundrel::storage {
class Service;
namespace multipool {
class Manager;
}  // namespace multipool
}  // namespace sundrel::storage

namespace sundrel::userservice {
class UserService;
class PersonalDriveTransfer;
}  // namespace sundrel::userservice
namespace sundrel::systemlog {
class LogQueryEngine;
}  // namespace sundrel::systemlog
namespace sundrel::niddrivelist {
class Manager;
}  // namespace sundrel::niddrivelist
namespace sundrel::nid {
class Manager;
}  // namespace sundrel::nid
namespace sundrel::storage::usage {
class UsageManager;
}  // namespace sundrel::storage::usage
namespace sundrel::storage::iostat {
class Manager;
}  // namespace sundrel::storage::iostat
namespace sundrel::storage::diskstat {
class Manager;
}  // namespace sundrel::storage::diskstat
namespace sundrel::cleanup {
class Manager;
}  // namespace sundrel::cleanup
namespace sundrel::datascrubbing {
class Manager;
}  // namespace sundrel::datascrubbing
namespace sundrel::shadowuser {
class Manager;
}  // namespace sundrel::shadowuser
namespace sundrel::usershare {
class Manager;
}  // namespace sundrel::usershare
namespace sundrel::userstate {
class Manager;
}  // namespace sundrel::userstate
namespace sundrel::trashcan {
class Manager;
}  // namespace sundrel::trashcan
namespace sundrel::storageclean {
class Service;
}  // namespace sundrel::storageclean
namespace sundrel::nidb {
class Lookup;
}  // namespace sundrel::nidb

namespace sundrel::service {
class Manager;
}  // namespace sundrel::service
namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream
namespace sundrel::consolebackup {
class ConsoleBackup;
}  // namespace sundrel::consolebackup
namespace sundrel::recycle {
class Manager;
}  // namespace sundrel::recycle
namespace sundrel::nlpgo {
class Client;
}  // namespace sundrel::nlpgo
namespace sundrel::wss {
class Router;
}  // namespace sundrel::wss

namespace sundrel::api::frame {
class API;
}  // namespace sundrel::api::frame

namespace sundrel::api::guards {
class Guards;
}  // namespace sundrel::api::guards

namespace sundrel::drives {
class Drives;
class NFSPermissionRepairer;
}  // namespace sundrel::drives

namespace sundrel::analytics {
class OperationsCollector;
}  // namespace sundrel::analytics

namespace sundrel::api::v1routes {
struct Table;
}  // namespace sundrel::api::v1routes

namespace sundrel::shareddrive {
class Manager;
}  // namespace sundrel::shareddrive

namespace sundrel::group {
class Service;
}  // namespace sundrel::group

namespace sundrel::archive {
class Manager;
}  // namespace sundrel::archive

namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser

namespace sundrel::fileactivity {
class Service;
}  // namespace sundrel::fileactivity

namespace sundrel::filesharing {
class Manager;
class AccessManager;
class AttemptGuard;
class BrokenStoragePoolExpireWatcher;
}  // namespace sundrel::filesharing

namespace sundrel::fileupload {
class FileStoreManager;
class Uploader;
}  // namespace sundrel::fileupload

namespace sundrel::photobackup {
class Manager;
}  // namespace sundrel::photobackup
namespace sundrel::rclone {
class RcloneClient;
}  // namespace sundrel::rclone
namespace sundrel::rsyncclient {
class Client;
}  // namespace sundrel::rsyncclient
namespace sundrel::oauth2 {
class ConfigManager;
}  // namespace sundrel::oauth2
namespace sundrel::remotebackup {
class RcloneClientAdapter;
class OAuth2Manager;
class S3Manager;
namespace rcloneadapter {
class LateAccounts;
}  // namespace rcloneadapter
class RemoteTypeDetector;
class LocalRemoteConfigs;
class RemoteConfigManager;
class RemoteStorageManager;
class LocalDestinations;
class LocalServerManager;
class DirOperator;
class TaskManager;
class RsyncCredentialStore;
class RsyncBackend;
class SMBManager;
class KelvoComm;
class AccountManager;
}  // namespace sundrel::remotebackup
namespace sundrel::clouddm {
class Manager;
}  // namespace sundrel::clouddm
namespace sundrel::ncs {
class CloudAPIClient;
class CloudStorage;
}  // namespace sundrel::ncs
namespace sundrel::remotebackup::ncsbackup {
class Service;
class NCSBackend;
}  // namespace sundrel::remotebackup::ncsbackup

namespace sundrel::snapshot::cleaner {
class ResourceCleaner;
}  // namespace sundrel::snapshot::cleaner
namespace sundrel::snapshot::deletion {
class Manager;
}  // namespace sundrel::snapshot::deletion
namespace sundrel::snapshot::manager {
class Manager;
}  // namespace sundrel::snapshot::manager
namespace sundrel::cron {
class TimeWrapper;
}  // namespace sundrel::cron
namespace sundrel::encryption::system {
class Encryptor;
}  // namespace sundrel::encryption::system
namespace sundrel::encryption::drive {
class StatusStore;
}  // namespace sundrel::encryption::drive
namespace sundrel::encryption::migration {
class PoolInit;
class EncryptedDriveMigrator;
}  // namespace sundrel::encryption::migration
namespace sundrel::encryption::task {
class Manager;
}  // namespace sundrel::encryption::task
namespace sundrel::encryption::storage {
class Manager;
}  // namespace sundrel::encryption::storage
namespace sundrel::encryption::migration::mode {
class Manager;
}  // namespace sundrel::encryption::migration::mode
namespace sundrel::filebrowser {
class DriveLockChecker;
}  // namespace sundrel::filebrowser
namespace sundrel::shareddrive {
class DriveEncryptionGetter;
class EncryptionMigrationStatus;
}  // namespace sundrel::shareddrive
namespace sundrel::userservice {
class PersonalDriveEncryption;
}  // namespace sundrel::userservice

namespace sundrel::upload {
class StatusStore;
class UploadManager;
}  // namespace sundrel::upload

namespace orvane::cloudapi {
class Manager;
}  // namespace orvane::cloudapi

namespace sundrel::features {
class HardwareManager;
}  // namespace sundrel::features
namespace sundrel::subvol {
class Cleaner;
}  // namespace sundrel::subvol

namespace sundrel::cmd {

struct AlarmWiring;
class ISCSIFamily;
class ADFamily;
class M365Family;
class MediaFamily;
class NFSFamily;

// Every manager of the program and the lists that connect them. Members are
// listed in construction order; they are destroyed in reverse.
struct Sundrel {
  Sundrel();
  ~Sundrel();
  Sundrel(const Sundrel&) = delete;
  Sundrel& operator=(const Sundrel&) = delete;

  // The console context: the drive-configuration settings once the
  // configuration is read, the storage file-system type once the storage is
  // detected. First, so that every manager handed a part of it goes before
  // it.
  sundrel::consolecontext::ConsoleContext console;

  // The console's network picture; first, so that it goes last: it stops
  // following the console core when the program ends, after the core's
  // client has disconnected.
  std::unique_ptr<sundrel::network::Manager> network;
  // The group look-ups everything that asks about groups holds; the group
  // service's helper is set in them once that service exists.
  std::shared_ptr<sundrel::group::HelperSlot> group_lookups;

  // Phase steps and teardowns.
  Steps pre_setup;
  Steps post_setup;
  Steps after_setup;
  Teardowns teardowns;

  // Options, set before InitApplication. The clock of the upload statuses
  // (how long a finished upload's status is kept); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> upload_status_clock;
  // The clock of the subvolume cleaner's busy window and dead letters;
  // empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> subvol_cleaner_clock;
  // The clock of the drive snapshot schedules; null: the system clock.
  std::shared_ptr<sundrel::cron::TimeWrapper> snapshot_clock;

  // The remote backup's collaborators that managers built before them call
  // (the shared drives and the users ask for the tasks): the task manager,
  // the accounts and the cloud storage backup, each set once it is built and
  // cleared in its teardown.
  Late<sundrel::remotebackup::TaskManager> late_remote_backup_tasks;
  Late<sundrel::remotebackup::AccountManager> late_remote_accounts;
  Late<sundrel::remotebackup::ncsbackup::Service> late_ncs_backup;
  // The console's cloud account (`cloud_api`), which the HTTP API's wiring
  // builds after the managers that call it, and sets here.
  Late<orvane::cloudapi::Manager> late_cloud_api;
  // The snapshot manager, which the shared drives' and the users' snapshot
  // overviews and the restoring drive ask for before it is built: set once
  // it is built, cleared when its background work has ended. The subvolume
  // cleaner, whose teardown is registered before it is built.
  Late<sundrel::snapshot::manager::Manager> late_snapshots;
  Late<sundrel::subvol::Cleaner> late_subvol_cleaner;
  // The user service, whose teardown is registered before it is built; the
  // group service, whose refresh the shared drives' post-setup step runs;
  // the file browser, which the personal drive transfer calls.
  Late<sundrel::userservice::UserService> late_users;
  Late<sundrel::group::Service> late_groups;
  Late<sundrel::filebrowser::Client> late_files;

  // Managers.
  std::unique_ptr<sundrel::client::Daemon> zdc;
  std::unique_ptr<CronJobs> cron;
  // The console's time zone, name and remote access: the system manager
  // (last below) reads them and tells this handler, which the managers
  // register with.
  std::unique_ptr<sundrel::system::Handler> system_handler;
  // The storage pool service of this console's backend, and the pools it
  // provisions for drives.
  std::shared_ptr<sundrel::storage::Service> storage;
  std::shared_ptr<sundrel::storage::multipool::Manager> pools;
  // The console model as the console core reports it (hardware features).
  std::shared_ptr<const sundrel::features::HardwareManager> hardware;
  std::shared_ptr<sundrel::nlpgo::Client> directory;
  // The file activity journal, and the conversion of its older rows into
  // system events (started with the system event service).
  std::shared_ptr<sundrel::fileactivity::Service> file_activities;
  std::jthread file_activity_migration;
  std::shared_ptr<sundrel::analytics::Manager> analytics;
  std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
  // The system event service, built before anything that reports and
  // started once the console is set up (`system_events`).
  std::shared_ptr<sundrel::syseventservice::Service> system_event_service;
  std::unique_ptr<sundrel::syseventservice::Runner> system_events;
  // The alarm manager and trigger; the trigger mails the system events.
  std::shared_ptr<AlarmWiring> alarms;
  std::shared_ptr<sundrel::syseventservice::MailSender> alarm_mail_sender;
  std::shared_ptr<sundrel::service::Manager> services;
  // Null when the folder could not be opened: services then queue in memory.
  std::shared_ptr<sundrel::zdstream::Stream> stream;
  std::shared_ptr<sundrel::shareddrive::Manager> shared_drives;
  // The deduplication estimates of shared drives (ZFS only, else null).
  std::shared_ptr<sundrel::deduplication::zfs::Manager> dedup;
  // The NFS family (nfs_family.h): the NFS service, its exports and their
  // shared-drive subscriber; the file-service watcher.
  std::unique_ptr<NFSFamily> nfs;
  // The directory's groups and their drive roles.
  std::shared_ptr<sundrel::group::Service> groups;
  std::shared_ptr<sundrel::consolebackup::ConsoleBackup> console_backup;
  // The SMB recycle bins of shared and personal drives.
  std::shared_ptr<sundrel::recycle::Manager> recycle;
  // The usage alerts of pools and drives, and the data-retention cleanup.
  std::shared_ptr<sundrel::storage::usage::UsageManager> usage_alerts;
  std::shared_ptr<sundrel::cleanup::Manager> cleanup;
  // The scrub schedules and runs of the pools.
  std::shared_ptr<sundrel::datascrubbing::Manager> data_scrubbing;
  // The throughput history of the pools and the history of the disks.
  std::shared_ptr<sundrel::storage::iostat::Manager> io_stats;
  std::shared_ptr<sundrel::storage::diskstat::Manager> disk_stats;
  // The iSCSI family (iscsi_family.h): LUNs and host groups (the refusing
  // service where iSCSI is not supported).
  std::unique_ptr<ISCSIFamily> iscsi;
  std::shared_ptr<sundrel::userservice::UserService> users;
  // The hand-over of deactivated and removed personal drives to other users.
  std::shared_ptr<sundrel::userservice::PersonalDriveTransfer> personal_drive_transfer;
  // The legacy system log's queries, handed to the HTTP API.
  std::shared_ptr<sundrel::systemlog::LogQueryEngine> sys_log_center;
  // The drives each user reaches over SMB, for the identity product.
  std::shared_ptr<sundrel::niddrivelist::Manager> nid_drive_list;
  // The users' shadow SMB accounts and, on Btrfs, their per-user shares.
  std::shared_ptr<sundrel::shadowuser::Manager> shadow_users;
  std::shared_ptr<sundrel::usershare::Manager> user_shares;
  // The identity product's publisher (console record, credential
  // announcements), after the users and their shadow accounts.
  std::shared_ptr<sundrel::nid::Manager> nid;
  // The Active Directory family (ad_family.h): the manager of the domain
  // membership, logon names and username map.
  std::unique_ptr<ADFamily> ad;
  // The after-set-up renaming of storage profiles, retried with a back-off.
  std::jthread profile_names_retry;
  // Per-user interface state, the trash expiry and the rotated-log cleaning.
  std::shared_ptr<sundrel::userstate::Manager> user_states;
  std::shared_ptr<sundrel::trashcan::Manager> trashcan;
  std::shared_ptr<sundrel::storageclean::Service> storage_clean;
  // The console's entry in the maker's device database (system API).
  std::shared_ptr<sundrel::nidb::Lookup> device_info;
  // The console's cloud account through the console core's proxy.
  std::shared_ptr<orvane::cloudapi::Manager> cloud_api;
  std::shared_ptr<sundrel::wss::Router> rpc;
  // The stored download archives, built in the background.
  std::shared_ptr<sundrel::archive::Manager> archives;
  // The media family (media_family.h): the caches of every pool, the
  // streams of videos and the thumbnails.
  std::unique_ptr<MediaFamily> media;
  // The one cleaner of removed snapshots' folders (their manager and tasks
  // use it once they exist).
  std::shared_ptr<sundrel::snapshot::cleaner::ResourceCleaner> snapshot_cleaner;
  // The progress of the deferred snapshot deletions, for the snapshot
  // deletion route.
  std::shared_ptr<sundrel::snapshot::deletion::Manager> snapshot_deletions;
  // The encryption mode list with its operation center, the encryption
  // engine of the storage type (null for another type), the
  // drive encryption status rows, and their views for the families built
  // after them: the locked-drive check (a failing check means "not usable")
  // and the shared-drive and personal-drive status records.
  std::shared_ptr<sundrel::encryption::migration::mode::Manager> encryption_modes;
  std::shared_ptr<sundrel::encryption::system::Encryptor> encryptor;
  std::shared_ptr<sundrel::encryption::drive::StatusStore> drive_encryptions;
  std::shared_ptr<sundrel::filebrowser::DriveLockChecker> drive_locks;
  std::shared_ptr<sundrel::shareddrive::DriveEncryptionGetter> shared_drive_encryptions;
  std::shared_ptr<sundrel::userservice::PersonalDriveEncryption> personal_drive_encryptions;
  std::shared_ptr<sundrel::encryption::migration::PoolInit> encryption_pool_init;
  // The encrypted drive migrator (wiring_encryption_migration.cpp) and its
  // answer which shared drive it is migrating, for the shared-drive listing.
  std::shared_ptr<sundrel::encryption::migration::EncryptedDriveMigrator> encryption_migrator;
  std::shared_ptr<sundrel::shareddrive::EncryptionMigrationStatus> encryption_migration_status;
  // The drive encryption task manager (wiring_encryption_engines.cpp):
  // one worker over the queued drive encryptions and decryptions.
  std::shared_ptr<sundrel::encryption::task::Manager> drive_encryption_tasks;
  // The storage pool encryption manager (wiring_pool_encryption.cpp); null
  // when its settings or key files are unusable.
  std::shared_ptr<sundrel::encryption::storage::Manager> pool_encryption;
  // The Microsoft 365 backup family (m365_family.h): the service and its
  // zip archives; null without a usable credential key file or settings.
  std::unique_ptr<M365Family> m365;
  // The subvolume deletion cleaner of every ready pool's `.deleted`.
  std::shared_ptr<sundrel::subvol::Cleaner> subvol_cleaner;
  // The snapshot manager: the drives' snapshots, their schedules, the
  // routine and the overviews (null until it is wired).
  std::shared_ptr<sundrel::snapshot::manager::Manager> snapshots;
  // The snapshot tasks' background work (record backups, deletions), waited
  // for when this goes, so that none outlives the program's state (defined
  // in wiring_snapshot.cpp).
  struct SnapshotBackground;
  std::shared_ptr<SnapshotBackground> snapshot_background;
  // The file browser client: every file operation on drives.
  std::shared_ptr<sundrel::filebrowser::Client> files;
  // Share links, their access tokens (null when the token service could not
  // start), the password attempt guard and the broken-pool expiry.
  std::shared_ptr<sundrel::filesharing::Manager> file_sharing;
  std::shared_ptr<sundrel::filesharing::AccessManager> file_sharing_tokens;
  std::shared_ptr<sundrel::filesharing::AttemptGuard> attempt_guard;
  std::shared_ptr<sundrel::filesharing::BrokenStoragePoolExpireWatcher> pool_expire;
  // Phone photo backup folders, their index and the uploads' photo facts.
  std::shared_ptr<sundrel::photobackup::Manager> photo_backup;
  // The remote backup's clients of the rclone daemon and of rsync servers.
  std::shared_ptr<sundrel::rclone::RcloneClient> rclone;
  std::shared_ptr<sundrel::rsyncclient::Client> rsync;
  // The one cryptor of the account credentials and the tasks' sealed
  // secrets, handed to each of their users.
  std::shared_ptr<const sundrel::model::AccountCredentialCryptor> credential_cryptor;
  // The rsync credentials just proved by a connection test (30 minutes),
  // and the pull backend of "rsync" tasks that turns them into a task's.
  std::shared_ptr<sundrel::remotebackup::RsyncCredentialStore> rsync_credentials;
  std::shared_ptr<sundrel::remotebackup::RsyncBackend> rsync_backend;
  // The SMB destinations (SMB servers and peer consoles).
  std::shared_ptr<sundrel::remotebackup::SMBManager> smb_backups;
  // The cloud's device messages between consoles (dispatcher), and the
  // peer consoles' credential exchange offered through it.
  std::shared_ptr<sundrel::clouddm::Manager> cloud_dm;
  std::shared_ptr<sundrel::remotebackup::KelvoComm> kelvo_peers;
  // The tasks' own rclone remotes: their kinds, the local destinations'
  // configurations, the remotes by kind and the space of a remote.
  std::shared_ptr<sundrel::remotebackup::RemoteTypeDetector> remote_types;
  std::shared_ptr<sundrel::remotebackup::LocalRemoteConfigs> local_remotes;
  std::shared_ptr<sundrel::remotebackup::RemoteConfigManager> remote_configs;
  std::shared_ptr<sundrel::remotebackup::RemoteStorageManager> remote_storage;
  // The remote backup tasks: the drives their local destinations lie in,
  // those destinations, the folders of every destination, and the task
  // manager with its runs (null until the remote backup is wired).
  std::shared_ptr<sundrel::drives::Drives> remote_backup_drives;
  std::shared_ptr<sundrel::remotebackup::LocalDestinations> local_destinations;
  std::shared_ptr<sundrel::remotebackup::LocalServerManager> local_backups;
  std::shared_ptr<sundrel::remotebackup::DirOperator> remote_dirs;
  std::shared_ptr<sundrel::remotebackup::TaskManager> remote_backup_tasks;
  // The remote backup accounts (null until they are wired).
  std::shared_ptr<sundrel::remotebackup::AccountManager> remote_accounts;
  // The credential-injecting rclone clients of the OAuth2 and the S3-type
  // remotes, the accounts they read (set once the account manager exists),
  // and the cloud destinations' managers by remote type.
  std::shared_ptr<sundrel::oauth2::ConfigManager> oauth2_config;
  std::shared_ptr<sundrel::remotebackup::RcloneClientAdapter> rclone_oauth2, rclone_s3;
  std::shared_ptr<sundrel::remotebackup::rcloneadapter::LateAccounts> rclone_accounts;
  std::map<std::string, std::shared_ptr<sundrel::remotebackup::OAuth2Manager>> oauth2_destinations;
  std::map<std::string, std::shared_ptr<sundrel::remotebackup::S3Manager>> s3_destinations;
  // The family cloud storage: the account API client and the object
  // storage (both null unless ncs.apiBaseUrl is set), and the test-only
  // endpoints of S3 and B2 remotes by kind ("s3", "b2"; empty in production).
  std::shared_ptr<sundrel::ncs::CloudAPIClient> ncs_api;
  std::shared_ptr<sundrel::ncs::CloudStorage> ncs_storage;
  // The drive backup to the family cloud storage (null unless the clients
  // above exist) and the "ncs" hooks it handed to the task manager.
  std::shared_ptr<sundrel::remotebackup::ncsbackup::Service> ncs_backup;
  std::shared_ptr<sundrel::remotebackup::ncsbackup::NCSBackend> ncs_backend;
  std::map<std::string, std::string> remote_backup_test_endpoints;
  // The drive registry over the database.
  std::shared_ptr<sundrel::drives::Drives> drives;
  // The permission repair of shared drives that NFS clients write to.
  std::shared_ptr<sundrel::drives::NFSPermissionRepairer> nfs_repairer;
  // The resumable uploads: their status, their completion, the store of
  // those in progress and the tus adapter.
  std::shared_ptr<sundrel::upload::StatusStore> upload_statuses;
  std::shared_ptr<sundrel::upload::UploadManager> upload_manager;
  std::unique_ptr<sundrel::fileupload::FileStoreManager> upload_store;
  std::shared_ptr<sundrel::fileupload::Uploader> uploader;
  // Latency counts of the API's routes.
  std::shared_ptr<sundrel::analytics::OperationsCollector> operations;
  // --- the system routes' own managers (wiring_system_stats.cpp) ---
  // The online-users watcher, the connection counter, the network monitor
  // and the handlers over them (defined in wiring_system_stats.cpp).
  struct SystemWatchers;
  std::shared_ptr<SystemWatchers> system_watchers;
  // --- end of the system routes' managers (wiring_system_stats.cpp) ---
  // --- the analytics report (wiring_analytics_report.cpp) ---
  // One run of the periodic analytics report (the job on the cron); empty
  // until the report is wired.
  std::function<void()> analytics_report;
  // --- end of the analytics report (wiring_analytics_report.cpp) ---
  // Last, so that they go first: the hook server calls the managers above.
  std::unique_ptr<sundrel::api::frame::API> api;
  std::unique_ptr<sundrel::api::guards::Guards> guards;
  std::unique_ptr<sundrel::api::v1routes::Table> v1_table;
  // The registrations of the start-up wiring in the managers' hook lists
  // (the pools', the system handler's, the share links'). After every
  // manager they link, so they are taken back before any of those goes;
  // before the system manager, whose poller stops first.
  vask::observer::hooks::Handle hook_registrations;
  // Built with the handler, but its poller reads the cloud API manager and
  // calls the managers' callbacks: it stops before any of them goes.
  std::unique_ptr<sundrel::system::Manager> system_manager;
};

// The framework route (below "/api" of the internal server) of the console
// core's storage-clean request.
inline constexpr std::string_view kStorageCleanPath = "/storage-clean";

// Builds the managers in their fixed order and registers their hooks,
// phase steps, cron jobs and teardowns. This is the one place that lists the
// construction order: a new manager adds its lines where its collaborators
// exist. Throws when a manager cannot be built; start-up then stops.
void InitApplication(orvane::application::Application& app, Sundrel& s);

}  // namespace sundrel::cmd
