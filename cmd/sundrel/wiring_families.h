#pragma once

// The start-up wiring by manager family, one file each (wiring_<family>.cpp).
// InitApplication calls these steps in a fixed order; each builds its
// family's managers into Sundrel and registers their hooks, phase steps, cron
// jobs and teardowns. The order of those registrations is the program's
// start-up and teardown order, so a family whose registrations fall on both
// sides of another's is wired in two steps.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/sundrel/wiring.h"
#include "vask/config/section.h"

// The managers the accessors below hand out.
namespace sundrel::deduplication::zfs {
class Manager;
}  // namespace sundrel::deduplication::zfs
namespace sundrel::analytics {
class Manager;
}  // namespace sundrel::analytics
namespace sundrel::fileactivity {
class Service;
}  // namespace sundrel::fileactivity
namespace sundrel::filesharing {
class Manager;
}  // namespace sundrel::filesharing
namespace sundrel::nid {
class Manager;
}  // namespace sundrel::nid
namespace sundrel::nidb {
class Lookup;
}  // namespace sundrel::nidb
namespace sundrel::niddrivelist {
class Manager;
}  // namespace sundrel::niddrivelist
namespace sundrel::photobackup {
class Manager;
}  // namespace sundrel::photobackup
namespace sundrel::recycle {
class Manager;
}  // namespace sundrel::recycle
namespace sundrel::shadowuser {
class Manager;
}  // namespace sundrel::shadowuser
namespace sundrel::syseventservice {
class Service;
}  // namespace sundrel::syseventservice
namespace sundrel::systemlog {
class LogQueryEngine;
}  // namespace sundrel::systemlog
namespace sundrel::userservice {
class PersonalDriveTransfer;
}  // namespace sundrel::userservice
namespace sundrel::usershare {
class Manager;
}  // namespace sundrel::usershare
namespace sundrel::userstate {
class Manager;
}  // namespace sundrel::userstate
namespace sundrel::access {
class DirectoryClient;
}  // namespace sundrel::access
namespace sundrel::filebrowser {
class DriveLockChecker;
}  // namespace sundrel::filebrowser
namespace sundrel::api::shared {
class Services;
class ClientNotifier;
class Notifier;
}  // namespace sundrel::api::shared
namespace sundrel::api::drivefiles {
class AttachmentNotifier;
}  // namespace sundrel::api::drivefiles
namespace sundrel::api::batchops {
class AttachmentNotifier;
}  // namespace sundrel::api::batchops
namespace sundrel::filestore {
class DirNotifier;
}  // namespace sundrel::filestore
namespace sundrel::remotebackup {
class RunNotifier;
}  // namespace sundrel::remotebackup
namespace sundrel::remotebackup::ncsbackup {
class Service;
}  // namespace sundrel::remotebackup::ncsbackup
namespace sundrel::userservice {
class DriveNotifications;
}  // namespace sundrel::userservice
namespace sundrel::api::photobackup {
class PhotoBackupAPI;
}  // namespace sundrel::api::photobackup
namespace sundrel::api::m365backupapi {
class M365BackupAPI;
}  // namespace sundrel::api::m365backupapi
namespace sundrel::strchecker {
class CheckerFactory;
}  // namespace sundrel::strchecker
namespace sundrel::api::drivefiles {
class StreamingManager;
class ThumbnailManager;
class DriveUnlocker;
}  // namespace sundrel::api::drivefiles
namespace sundrel::api::shared {
class ThumbnailMover;
}  // namespace sundrel::api::shared
namespace sundrel::api::batchops {
class Thumbnails;
}  // namespace sundrel::api::batchops
namespace sundrel::api::frame {
struct Collaborators;
struct ApiBase;
}  // namespace sundrel::api::frame
namespace sundrel::api::storagev2 {
class DataScrubbing;
}  // namespace sundrel::api::storagev2
namespace sundrel::api::trashcan {
class Thumbnails;
}  // namespace sundrel::api::trashcan
namespace sundrel::upload {
class Thumbnails;
}  // namespace sundrel::upload
namespace sundrel::userservice {
class GroupMembership;
class AlarmDefaultSettings;
}  // namespace sundrel::userservice
namespace sundrel::notification {
class Manager;
}  // namespace sundrel::notification
namespace sundrel::api::uploadapi {
class UploadServer;
}  // namespace sundrel::api::uploadapi
namespace sundrel::api::shareddrivemgmt {
class RecycleBin;
class PoolEncryption;
struct Deps;
}  // namespace sundrel::api::shareddrivemgmt
namespace sundrel::shareddrive {
class RemoteBackupTasks;
}  // namespace sundrel::shareddrive
namespace sundrel::shareddrive {
class SnapshotOverview;
}  // namespace sundrel::shareddrive
namespace sundrel::model {
struct Uuid;
struct SysEvent;
}  // namespace sundrel::model
namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace vask::meta {
class Any;
}  // namespace vask::meta
namespace sundrel::auth {
class Service;
}  // namespace sundrel::auth
namespace sundrel::api::storagev1 {
struct Deps;
}  // namespace sundrel::api::storagev1
namespace sundrel::api::snapshotapi {
struct Deps;
struct ResourceDeps;
}  // namespace sundrel::api::snapshotapi
namespace sundrel::api::encryptionapi {
struct Deps;
}  // namespace sundrel::api::encryptionapi
namespace sundrel::api::remotebackupapi {
struct Deps;
struct AccountDeps;
struct DestinationDeps;
class OAuth2API;
}  // namespace sundrel::api::remotebackupapi
namespace sundrel::api::ncsapi {
struct Deps;
class NCSBackupAPI;
class RestoreMismatchAPI;
}  // namespace sundrel::api::ncsapi
namespace sundrel::api::remotebackupapi {
class RsyncServiceAPI;
}  // namespace sundrel::api::remotebackupapi
namespace sundrel::api::usersapi {
struct Deps;
struct IdentityDeps;
class UsersAPI;
}  // namespace sundrel::api::usersapi
namespace sundrel::api::groupsapi {
class GroupsAPI;
}  // namespace sundrel::api::groupsapi
namespace sundrel::api::systeminfo {
class SystemInfoAPI;
}  // namespace sundrel::api::systeminfo
namespace sundrel::api::systemstats {
class SystemStatsAPI;
}  // namespace sundrel::api::systemstats
namespace sundrel::api::systemlogs {
class SystemLogsAPI;
}  // namespace sundrel::api::systemlogs
namespace sundrel::api::servicesettings {
class ServiceSettingsAPI;
}  // namespace sundrel::api::servicesettings
namespace sundrel::api::systemhw {
class SystemHardwareAPI;
}  // namespace sundrel::api::systemhw
namespace sundrel::usernotification {
class Manager;
}  // namespace sundrel::usernotification
namespace sundrel::email {
class Sender;
}  // namespace sundrel::email

namespace vask::database {
class DB;
}  // namespace vask::database

namespace sundrel::cmd {

// The named section of the application's configuration.
vask::config::Section Section(orvane::application::Application& app, std::string_view name);

// Throws the Unavailable error "<what> is not available".
[[noreturn]] void ThrowNotAvailable(const char* what);
// The manager `p` points to; a null one is "<what> is not available".
template <class T>
T& Need(const std::shared_ptr<T>& p, const char* what) {
  if (!p) ThrowNotAvailable(what);
  return *p;
}

// What a family builds for a later one besides the managers in Sundrel.
struct Handoff {
  // The name checks of users, drives and uploads; null when the blocked-names
  // list could not be read (no name passes then).
  std::shared_ptr<const sundrel::strchecker::CheckerFactory> name_checkers;
  // Gives the users the share-link manager once it exists: the users are
  // built before it.
  std::function<void(std::shared_ptr<sundrel::filesharing::Manager>)> set_user_share_links;
  // The services the uploads and the v1 routes use, which the v2 routes
  // share.
  std::shared_ptr<sundrel::api::shared::Services> services;
};

// The snapshot deletion progress (wiring_snapshot.cpp): the snapshot family's
// deletion manager on the subvolume cleaner's changes and the resource
// cleaner's announcements, once the users and the shared drives exist.
void WireSnapshotDeletions(orvane::application::Application& app, Sundrel& s);
// The v1 storage routes' collaborators for the v1 table
// (wiring_storage_api.cpp).
sundrel::api::storagev1::Deps StorageAPIDeps(orvane::application::Application& app, Sundrel& s,
                                             std::shared_ptr<sundrel::api::shared::Services> services);

// The snapshot routes' collaborators for the v1 table
// (wiring_snapshot_api.cpp), once the snapshot manager runs.
sundrel::api::snapshotapi::Deps SnapshotAPIDeps(orvane::application::Application& app, Sundrel& s,
                                                std::shared_ptr<sundrel::api::shared::Services> services);
// The snapshot resource routes' collaborators: the handler services, the
// manager check and the copy back from a snapshot with its notices and
// journal entry.
sundrel::api::snapshotapi::ResourceDeps SnapshotResourceDeps(orvane::application::Application& app, Sundrel& s,
                                                             std::shared_ptr<sundrel::api::shared::Services> services);
// The encryption routes' collaborators for the v1 table
// (wiring_encryption_api.cpp): the pool encryption manager, the pool manager
// and the migrator behind the routes' port, and the lookups and notices.
sundrel::api::encryptionapi::Deps EncryptionAPIDeps(orvane::application::Application& app, Sundrel& s,
                                                    const Handoff& handoff,
                                                    std::shared_ptr<sundrel::api::shared::Services> services);

// The remote backup task routes' and the cloud storage adoption routes'
// collaborators for the v1 table (wiring_remote_backup_api.cpp): the task
// manager, the accounts, the SMB destinations, the destination folders and
// space, the source folder checks over the drive registry, and the event
// center. The cloud storage backup stays absent until it is bound.
sundrel::api::remotebackupapi::Deps RemoteBackupAPIDeps(orvane::application::Application& app, Sundrel& s,
                                                        std::shared_ptr<sundrel::api::shared::Services> services);
// The remote backup account routes' and destination routes' collaborators.
sundrel::api::remotebackupapi::AccountDeps RemoteBackupAccountDeps(orvane::application::Application& app, Sundrel& s);
sundrel::api::remotebackupapi::DestinationDeps RemoteBackupDestinationDeps(
    orvane::application::Application& app, Sundrel& s, std::shared_ptr<sundrel::api::shared::Services> services);
sundrel::api::ncsapi::Deps NCSAPIDeps(orvane::application::Application& app, Sundrel& s);
// The v2 rsync service settings routes over the registered "rsync" service
// and the service manager; null while the service is not registered.
std::shared_ptr<const sundrel::api::remotebackupapi::RsyncServiceAPI> RsyncSettingsAPIOf(
    orvane::application::Application& app, Sundrel& s);

// The users and groups routes' collaborators (wiring_users_api.cpp): the
// v1 users routes' and one handler object each for the v2 users and the
// groups routes, once the users, groups and alarms exist. The alarm
// trigger's notification settings and the console core's mailer come from
// wiring_alarms.cpp.
sundrel::api::usersapi::Deps UsersAPIDeps(orvane::application::Application& app, Sundrel& s, const Handoff& handoff);
std::shared_ptr<sundrel::api::usersapi::UsersAPI> UsersAPIOf(orvane::application::Application& app, Sundrel& s,
                                                             const Handoff& handoff);
std::shared_ptr<sundrel::api::groupsapi::GroupsAPI> GroupsAPIOf(orvane::application::Application& app, Sundrel& s,
                                                                const Handoff& handoff);
sundrel::api::usersapi::IdentityDeps IdentityAPIDeps(orvane::application::Application& app, Sundrel& s);
std::shared_ptr<sundrel::usernotification::Manager> NotificationConfigManagerOf(const Sundrel& s);
std::shared_ptr<sundrel::email::Sender> CoreMailerOf(orvane::application::Application& app);

// The directory's users as the access checks read them (wiring_users.cpp).
std::shared_ptr<sundrel::access::DirectoryClient> NewDirectoryUsers(std::shared_ptr<sundrel::nlpgo::Client> client);

// Framework services (wiring_framework.cpp): the network picture, which
// follows the console core's subjects from the first step; the scheduler,
// the system handler and manager, the daemon client and the database handle
// next.
void WireNetwork(orvane::application::Application& app, Sundrel& s);
// The group look-ups, empty until the group service is built (wiring_groups.cpp).
void WireGroupLookups(orvane::application::Application& app, Sundrel& s);
void WireSchedulerAndDaemon(orvane::application::Application& app, Sundrel& s);
// The system services family (system_services_family.h,
// wiring_system_services.cpp): the services and the message stream after
// the storage pools start, later the console backup once the drives'
// managers exist. Its managers as the other families take them; each is null
// before it is built (the stream also when its folder could not be opened,
// and once it is closed at teardown).
void WireSystemServices(orvane::application::Application& app, Sundrel& s);
void WireConsoleBackup(orvane::application::Application& app, Sundrel& s);
std::shared_ptr<sundrel::service::Manager> ServicesOf(const Sundrel& s);
std::shared_ptr<sundrel::zdstream::Stream> MessageStreamOf(const Sundrel& s);
std::shared_ptr<sundrel::consolebackup::ConsoleBackup> ConsoleBackupOf(const Sundrel& s);

// Features and iSCSI (wiring_iscsi.cpp): the application and hardware
// features right after the storage type is decided; the iSCSI family
// (iscsi_family.h), its service with its pool-ready hook, after the pools'
// I/O statistics.
void WireFeatures(orvane::application::Application& app, Sundrel& s);
void WireISCSI(orvane::application::Application& app, Sundrel& s);

// Storage (storage_family.h, wiring_storage.cpp): the file-system type, then
// the family of the storage service and its pools; the pools start once the
// event center exists.
void WireStorage(orvane::application::Application& app, Sundrel& s);
void StartStoragePools(orvane::application::Application& app, Sundrel& s);
// The shared drives' pool hooks and their default drive's pre-setup step,
// once the shared drives exist.
void WireSharedDrivePoolHooks(orvane::application::Application& app, Sundrel& s);
// On ZFS, the deduplication estimates, the storage family's later step: the
// last subscriber of the shared drives' changes, torn down after the remote
// backup worker.
void WireDeduplication(orvane::application::Application& app, Sundrel& s);
// The storage family's members as the other families take them: the storage
// service and the pool manager (null before WireStorage), and the
// deduplication estimates (null before WireDeduplication and off ZFS).
std::shared_ptr<sundrel::storage::Service> StorageServiceOf(const Sundrel& s);
std::shared_ptr<sundrel::storage::multipool::Manager> StoragePoolsOf(const Sundrel& s);
std::shared_ptr<sundrel::deduplication::zfs::Manager> DeduplicationOf(const Sundrel& s);
// What the storage service of either backend is built from.
struct StorageServiceDeps {
  std::shared_ptr<vask::database::DB> db;
  const vask::config::Section* storage_section = nullptr;
  // The drive-config daemon's state of a system unit (ZFS).
  std::function<std::string(const std::string& unit)> service_state;
  // The analytics error reporter of tool failures (LVM/Btrfs).
  std::function<void(std::string_view category, std::string_view text)> send_error;
  // The detected file-system type.
  std::string file_system_type;
};
// The storage service of the file-system type given: the ZFS backend behind
// the storage interface for "ZFS", else (also when unset) LVM/Btrfs.
std::shared_ptr<sundrel::storage::Service> NewStorageService(const vask::logger::Logger& logger,
                                                             const StorageServiceDeps& deps);
// The provision state of every pool, as numbers, for the health check and
// the batch operations.
std::function<std::vector<int>()> PoolProvisionStates(std::shared_ptr<sundrel::storage::multipool::Manager> pools);

// Users (wiring_users.cpp): the identity directory every task shares; the
// users and their personal drives once the shared drives exist.
void WireDirectory(orvane::application::Application& app, Sundrel& s);
void WireUsers(orvane::application::Application& app, Sundrel& s, Handoff& handoff);
// The users family's members as the later families and the routes hold them
// (users_family.h); null before WireUsers.
std::shared_ptr<sundrel::userservice::UserService> UsersOf(const Sundrel& s);
std::shared_ptr<sundrel::shadowuser::Manager> ShadowUsersOf(const Sundrel& s);
std::shared_ptr<sundrel::usershare::Manager> UserSharesOf(const Sundrel& s);
std::shared_ptr<sundrel::userservice::PersonalDriveTransfer> PersonalDriveTransferOf(const Sundrel& s);
std::shared_ptr<sundrel::niddrivelist::Manager> NIDDriveListOf(const Sundrel& s);
// Housekeeping (housekeeping_family.h, wiring_housekeeping.cpp), right after
// the users: the family, with its trash expiry job and storage-clean route.
// The routes, built after it, take its members from s.housekeeping.
void WireHousekeeping(orvane::application::Application& app, Sundrel& s);
// The end of the users' background tasks, among the first teardowns: the
// tasks call the daemon client, which a later teardown closes.
void WireUsersTeardown(orvane::application::Application& app, Sundrel& s);
// The personal drives' consistency with the pool's trash, the third of the
// pools' provisioning hooks.
std::function<void(const std::string& pool_id, bool first_init)> PersonalDriveConsistencyHook(
    orvane::application::Application& app, Sundrel& s);
// The users' steps after a restore of the console backup, appended once the
// console backup exists.
void AppendUserPostRestore(orvane::application::Application& app, Sundrel& s);

// The identity product's publisher (nid_family.h, wiring_nid.cpp), once the
// users, their shadow accounts, the shared drives and the system services
// exist: its cron job, console-status and network subscriptions, pool,
// user-service and service hooks, the shared-drive changes and the
// after-set-up start routine. The later families and the routes take the
// publisher from s.nid.
void WireNID(orvane::application::Application& app, Sundrel& s);

// Active Directory for SMB (ad_family.h, wiring_ad.cpp), after the identity
// publisher: the family of the manager, its pre-setup step, its start once
// set up with the user service's username-change and user-delete hooks, and
// its teardown.
void WireAD(orvane::application::Application& app, Sundrel& s);

// Files (files_family.h, wiring_files.cpp): the download archives right
// after the events family's first step; the file browser client after the
// users. The later families take its members from s.files; the file
// browser is null before WireFileBrowser.
void WireArchives(orvane::application::Application& app, Sundrel& s);
void WireFileBrowser(orvane::application::Application& app, Sundrel& s);

// Events (events_family.h, wiring_events.cpp): the family with the system
// event service and the file activity journal, after the directory; its
// second step, analytics, the error reporter, the event center and the
// system event service's runner.
void WireFileActivities(orvane::application::Application& app, Sundrel& s);
void WireEvents(orvane::application::Application& app, Sundrel& s);
// The later families take the system event service, the file activity
// journal and the analytics from s.events; the event center as they take it,
// null before WireEvents (and where the events family is not built).
std::shared_ptr<sundrel::eventcenter::EventCenter> EventCenterOf(const Sundrel& s);
// A system event reported through the event center, as the routes and hooks
// take the report; it holds the center weakly and reports nothing once the
// center is gone (or where there is none).
std::function<void(sundrel::model::SysEvent, std::unique_ptr<google::protobuf::Message>)> SystemEventReport(
    const Sundrel& s);
// Alarms (alarms_family.h, wiring_alarms.cpp): the alarm manager and
// the alarm trigger, the event center's handler, right after the events,
// and the client notifications.
void WireAlarms(orvane::application::Application& app, Sundrel& s);
// The alarm manager's calls behind GET /api/v2/alarms/reset and POST
// /api/v2/alarms/actions/notify; empty before WireAlarms.
std::function<void(const vask::ctx::Context&)> AlarmResetRoute(const Sundrel& s);
std::function<void(const vask::ctx::Context&, const std::string&)> AlarmActionRoute(const Sundrel& s);
// The client notifications of shared-drive and group-role changes, once
// both exist (after WireGroups).
void WireSharingNotifications(orvane::application::Application& app, Sundrel& s);
// The patcher of a new or promoted manager's default alarms, and the client
// notification manager; null before WireAlarms.
std::shared_ptr<sundrel::userservice::AlarmDefaultSettings> AlarmDefaultSettingsOf(const Sundrel& s);
std::shared_ptr<sundrel::notification::Manager> ClientNotifications(const Sundrel& s);
// The alarm manager's e-mail of a template without variables to the given
// SSO ids; empty before WireAlarms.
std::function<void(const std::vector<std::string>&, const std::string&)> AlarmAdminMailOf(const Sundrel& s);
// One user's client events through the notification manager; null before
// WireAlarms.
std::shared_ptr<sundrel::api::shared::ClientNotifier> ClientNotifierOf(const Sundrel& s);
// The notification manager's resource, upload, attachment, folder and
// trashed-drive events behind the handlers' and managers' notifier
// interfaces; null before WireAlarms.
std::shared_ptr<sundrel::api::shared::Notifier> HandlerNotifierOf(const Sundrel& s);
// Hands the file browser to the notifications' resource look-ups, once it
// exists (WireFileBrowser).
void AttachFileBrowserToNotifications(Sundrel& s);
std::shared_ptr<sundrel::api::drivefiles::AttachmentNotifier> DriveFilesAttachmentsOf(const Sundrel& s);
std::shared_ptr<sundrel::api::batchops::AttachmentNotifier> BatchOpsAttachmentsOf(const Sundrel& s);
std::shared_ptr<sundrel::filestore::DirNotifier> DirNotifierOf(const Sundrel& s);
std::shared_ptr<sundrel::userservice::DriveNotifications> DriveNotificationsOf(const Sundrel& s);
std::shared_ptr<sundrel::remotebackup::RunNotifier> RemoteBackupRunNotifierOf(const Sundrel& s);

// The shared drives family (shared_drives_family.h,
// wiring_shared_drives.cpp), once the system services exist. The shared
// drives' manager as the other families take it; null before it is built.
void WireSharedDrives(orvane::application::Application& app, Sundrel& s);
std::shared_ptr<sundrel::shareddrive::Manager> SharedDrivesOf(const Sundrel& s);
// NFS (nfs_family.h, wiring_nfs.cpp): the family of the NFS service
// (registered as "nfs"), its export rebuilds and permission repair; then its
// file-service watcher.
void WireNFS(orvane::application::Application& app, Sundrel& s);
void WireFileService(orvane::application::Application& app, Sundrel& s);
// The share-link family (sharing_family.h, wiring_sharing.cpp), after the
// users and the file browser.
void WireFileSharing(orvane::application::Application& app, Sundrel& s, const Handoff& handoff);

// Groups (groups_family.h, wiring_groups.cpp): the family of the group
// service right after the shared drives, whose cache the users take as their
// group membership and whose service the routes take from s.groups; the
// refresh that precedes the SMB share rewrite after set-up.
void WireGroups(orvane::application::Application& app, Sundrel& s);
void RefreshGroupsBeforeSambaRegen(const vask::logger::Logger& log, const Late<sundrel::group::Service>& groups);

// Media (media_family.h, wiring_media.cpp): the family of the streaming and
// thumbnail caches with the streaming cache's pool-ready hook, after the
// download archives; their drive-deletion hooks once the shared drives and
// the users exist.
void WireMedia(orvane::application::Application& app, Sundrel& s);
// Snapshots (snapshot_family.h, wiring_snapshot.cpp): the family, with the
// metadata folder name of every pool, the resource cleaner, and the
// pool-ready hook that makes each pool's metadata folder, right after the
// streaming cache's.
void WireSnapshotPaths(orvane::application::Application& app, Sundrel& s);
// The family's snapshot manager, once the encryption
// modes, the cleaners, the console backup, the shared drives and the
// recycle bins exist: its schedules at once, its pool-ready, time-zone,
// deletion, post-restore and shared-drive hooks, and its routine's cron job.
void WireSnapshots(orvane::application::Application& app, Sundrel& s);
// Its overviews and restore state for the families built before it, read
// from the manager at each call: none (the nil id) until it is wired.
std::shared_ptr<sundrel::shareddrive::SnapshotOverview> SharedDriveSnapshotOverviewOf(const Sundrel& s);
std::function<std::map<sundrel::model::Uuid, vask::meta::Any>()> PersonalDriveSnapshotSummaries(const Sundrel& s);
std::function<sundrel::model::Uuid()> SnapshotRestoringDrive(const Sundrel& s);
// Encryption (encryption_family.h, wiring_encryption.cpp): the family of the
// engine, the drive encryption status rows and their views, before the pools
// start and before the families that take the views.
void WireEncryption(orvane::application::Application& app, Sundrel& s);
// The encryption engine's hooks with their owners
// (wiring_encryption_engines.cpp), once the users, the cleaners and the
// recycle bins exist.
void WireEncryptionEngines(orvane::application::Application& app, Sundrel& s);
// The encrypted drive migrator (wiring_encryption_migration.cpp): built
// after the engine, before the shared drives that show its status; its hooks
// once the users and shared drives exist.
void WireEncryptionMigrator(orvane::application::Application& app, Sundrel& s);
void WireEncryptionMigrationHooks(orvane::application::Application& app, Sundrel& s);
// The storage pool encryption manager with its pool hooks, personal-drive
// hook and shutdown step (wiring_pool_encryption.cpp), after the engine's.
void WirePoolEncryption(orvane::application::Application& app, Sundrel& s);
// The encryption family's locked-drive check as the file families take it;
// null before the family is built.
std::shared_ptr<sundrel::filebrowser::DriveLockChecker> DriveLocksOf(const Sundrel& s);
// The pool encryption manager as the shared-drive creation and edit, and as
// the drive-files and snapshot-resource handlers use it; null without it.
std::shared_ptr<sundrel::api::shareddrivemgmt::PoolEncryption> SharedDrivePoolEncryptionOf(const Sundrel& s);
std::shared_ptr<sundrel::api::drivefiles::DriveUnlocker> DriveUnlockerOf(const Sundrel& s);
void WireMediaDeleteHooks(orvane::application::Application& app, Sundrel& s);
// The media caches as the handler families use them; each is null while its
// manager is absent.
struct MediaViews {
  std::shared_ptr<sundrel::api::drivefiles::ThumbnailManager> drive_files_thumbnails;
  std::shared_ptr<sundrel::api::drivefiles::StreamingManager> drive_files_streaming;
  std::shared_ptr<sundrel::api::shared::ThumbnailMover> moves;
  std::shared_ptr<sundrel::api::batchops::Thumbnails> batch_ops;
  std::shared_ptr<sundrel::api::trashcan::Thumbnails> trashcan;
  std::shared_ptr<sundrel::upload::Thumbnails> uploads;
};
MediaViews NewMediaViews(const Sundrel& s);

// The snapshot family's subvolume deletion cleaner
// (wiring_snapshot_subvol_cleaner.cpp): its teardown first of all, so that it stops
// before the daemon client closes; the cleaner with its pool hooks and cron
// job right after the encryption's pool-ready hook.
void WireSubvolCleanerTeardown(orvane::application::Application& app, Sundrel& s);
void WireSubvolCleaner(orvane::application::Application& app, Sundrel& s);

// The SMB recycle bins (recycle_family.h, wiring_recycle.cpp): the family
// of the manager with its share rewrite, set-up step, retry, console-restore
// step and its two pool-ready steps after the console backup; its teardown
// after the deduplication manager's. The shared-drive handlers, the drive
// listings and the snapshot manager, built after it, take the bins, the
// shared drives' recycle status and the manager from s.recycle.
void WireRecycle(orvane::application::Application& app, Sundrel& s);
void WireRecycleTeardown(orvane::application::Application& app, Sundrel& s);

// Pool jobs (pool_jobs_family.h, wiring_pool_jobs.cpp): the family of the
// usage alerts of pools and drives and the data-retention cleanup with its
// house keepers, run on their schedules and, for the cleanup, as the last
// pool-ready hook.
void WirePoolJobs(orvane::application::Application& app, Sundrel& s);
// Data scrubbing, the pool jobs family's later step (wiring_pool_jobs.cpp;
// none without the storage service): the manager with its own scheduler,
// initialised at once, its schedules re-applied after a console restore and
// moved on a time-zone change; the v2 storage routes take it from
// s.pool_jobs.
void WireDataScrubbing(orvane::application::Application& app, Sundrel& s);
// Statistics (io_stats_family.h, wiring_io_stats.cpp): the family of the
// pools' throughput history, read as instantaneous rates on ZFS and as
// cumulative totals otherwise, then the disks' history; both stop at
// teardown.
void WireIOStats(orvane::application::Application& app, Sundrel& s);
// Remote backup (remote_backup_family.h): the family up to the task
// manager, with the console's own rsync daemon service.
void WireRemoteBackup(orvane::application::Application& app, Sundrel& s);
// Remote backup accounts: the family's account manager, its status-check
// cron job, the deleted users' accounts and the one-time migration onto
// accounts; after WireRemoteBackup and the cloud storage backup.
void WireRemoteAccounts(orvane::application::Application& app, Sundrel& s);
// The console's cloud account as the remote backup's managers call it
// (wiring_remote_accounts.cpp): the HTTP API's wiring builds it after them,
// so each call reaches it through s.late_cloud_api and fails with
// Unavailable "cloud api not ready" until it is set.
std::shared_ptr<orvane::cloudapi::Manager> LateCloudAPIOf(const Sundrel& s);
// The family cloud storage family (ncs_family.h) with its clients
// (wiring_ncs.cpp), when ncs.apiBaseUrl is set, and the remote backup's
// test-only endpoints; before WireRemoteBackup.
void WireNCS(orvane::application::Application& app, Sundrel& s);
// The family's drive backup (wiring_ncs_backup.cpp), after WireRemoteBackup:
// the writer, the "ncs" hooks of the task manager and the service; nothing
// without the family. Whether the service takes requests (from its step
// until its teardown), for the "/v2/remote-backup" routes' guard.
void WireNCSBackup(orvane::application::Application& app, Sundrel& s);
std::function<bool()> NCSServicePresent(Sundrel& s);
// The v2 cloud storage backup routes and the offsite notice
// (wiring_ncs_api.cpp), over the cloud storage backup service when there is
// one; and the console restoration step that sets the offsite notice from
// whether the cloud still holds backup versions of this console (asked with
// retries from `first`, doubling, for at most `budget`; false when the
// question keeps failing or the service is absent).
std::shared_ptr<const sundrel::api::ncsapi::NCSBackupAPI> NCSBackupAPIOf(orvane::application::Application& app,
                                                                         Sundrel& s);
bool OrphanedCloudDataAfterRestore(const std::shared_ptr<sundrel::remotebackup::ncsbackup::Service>& svc,
                                   const vask::logger::Logger& log, std::chrono::milliseconds first,
                                   std::chrono::milliseconds budget);
void WireNCSOffsiteNotice(orvane::application::Application& app, Sundrel& s);
// The v2 restore mismatch routes over the snapshot manager's mismatches;
// null without the snapshot manager.
std::shared_ptr<const sundrel::api::ncsapi::RestoreMismatchAPI> RestoreMismatchAPIOf(
    orvane::application::Application& app, Sundrel& s);
// The v1 OAuth2 sign-in routes (wiring_ncs_api.cpp) over the destination
// managers, the device and Dropbox flows of the OAuth2 application
// configuration, the accounts and the client notifications; null while the
// remote backup accounts are not built.
std::shared_ptr<sundrel::api::remotebackupapi::OAuth2API> OAuth2APIOf(orvane::application::Application& app,
                                                                      Sundrel& s);
// The remote backup's post-restore pass (its restore helper over the task,
// account and destination managers and the cloud-space probe), appended last
// to the console backup's post-restore list: called at the end of the wiring.
void WireRemoteBackupPostRestore(orvane::application::Application& app, Sundrel& s);
// The device-message dispatcher as the cloud API's listener (once the cloud
// API is built).
void WireCloudDM(orvane::application::Application& app, Sundrel& s);
// The backup tasks as the drive listings built before the remote backup see
// them: read from the task manager at each call, none until it is wired.
std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> RemoteBackupTaskList(Sundrel& s);
// The brief forms of the tasks by the personal drive (storage profile id)
// they back up.
std::function<std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>()> PersonalDriveBackupTasks(Sundrel& s);
// The task manager's stop of the runs into USB drives about to be unmounted;
// empty before the remote backup is wired.
std::function<void(const vask::ctx::Context&, const std::vector<std::string>&)> RemoteBackupUSBEjected(Sundrel& s);

// Phone photo backup (photo_backup_family.h, wiring_photo_backup.cpp): the
// manager before the HTTP API, whose uploads and drive files take it from
// s.photo_backup; its routes for the v2 table.
void WirePhotoBackup(orvane::application::Application& app, Sundrel& s);

// The Microsoft 365 backup family (m365_family.h), after the storage pool
// encryption manager it asks for pool keys (wiring_m365.cpp).
void WireM365Backup(orvane::application::Application& app, Sundrel& s);
// Its handlers for the v2 table (the 503 answers without the service).
std::shared_ptr<sundrel::api::m365backupapi::M365BackupAPI> NewM365BackupAPI(orvane::application::Application& app,
                                                                             Sundrel& s);
// Cloud copy: the family cloud storage handed to the running service
// (wiring_m365_cloud.cpp); after WireNCS, nothing without the storage.
void WireM365Cloud(orvane::application::Application& app, Sundrel& s);
// Cloud task restore: resumes the cloud restores a stop cut short
// (wiring_m365_cloud_restore.cpp).
void WireM365CloudRestore(orvane::application::Application& app, Sundrel& s);
std::shared_ptr<sundrel::api::photobackup::PhotoBackupAPI> NewPhotoBackupAPI(orvane::application::Application& app,
                                                                            Sundrel& s);

// The HTTP API, last: the HTTP API family's cloud account, websocket RPC,
// drive registry, API object and v1 routes with the uploads between them
// (wiring_http_api.cpp); then the v2 routes, the family's guards and latency
// counts and the router's middleware (wiring_v2_routes.cpp).
void WireHttpApi(orvane::application::Application& app, Sundrel& s, Handoff& handoff);
// The HTTP API family's members as the other families and the routes take
// them (http_api_family.h); each null before the step that builds it.
std::shared_ptr<orvane::cloudapi::Manager> CloudAPIOf(const Sundrel& s);
std::shared_ptr<sundrel::drives::Drives> DriveRegistryOf(const Sundrel& s);
std::shared_ptr<sundrel::api::frame::ApiBase> APIBaseOf(const Sundrel& s);
// The collaborators the API object was built with.
const sundrel::api::frame::Collaborators* APIDepsOf(const Sundrel& s);
// The upload family (upload_family.h, wiring_upload.cpp), built by the HTTP
// API over the handler services and the media's upload thumbnails.
void WireUploads(orvane::application::Application& app, Sundrel& s,
                 std::shared_ptr<sundrel::api::shared::Services> services,
                 std::shared_ptr<sundrel::upload::Thumbnails> thumbnails);
// The upload server (wiring_upload.cpp), built by the HTTP API once the
// uploads exist: the token
// service of section "auth" (null after logging when it cannot be made) and
// the direct-upload offer.
std::shared_ptr<sundrel::auth::Service> InitAuthSvc(orvane::application::Application& app);
struct DirectUpload {
  std::shared_ptr<sundrel::api::uploadapi::UploadServer> server;  // null: no offer
  std::vector<std::string> support_user_agents;
  std::function<bool(const std::string& ip)> is_local_network;
};
DirectUpload WireUploadServer(orvane::application::Application& app, Sundrel& s);
void WireV2Routes(orvane::application::Application& app, Sundrel& s, const Handoff& handoff);
// The shared-drive edit's collaborators that the v1 table and the v2 drives
// handlers share (wiring_http_api.cpp); each table adds its own logger,
// database and daemon client where it takes them.
sundrel::api::shareddrivemgmt::Deps SharedDriveMgmtDeps(const Sundrel& s, const Handoff& handoff);
// Takes back the event sources WireV2Routes put in the process's registry;
// part of the API's teardown.
void ReleaseEventSources();
// The firmware's mount hooks and the volumes they may act on, into the HTTP
// API's collaborators (wiring_firmware_hooks.cpp); needs the drive registry.
void WireFirmwareHooks(orvane::application::Application& app, Sundrel& s,
                       sundrel::api::frame::Collaborators& collaborators);

// Makes the key file at `path` on first start (owner-only, never replacing
// one that exists) and logs what it did; an empty path is left alone.
void EnsureKeyFile(const vask::logger::Logger& log, const std::string& path, std::string_view what);

// The system routes, one family a file, each handed to the v1 table or the
// v2 groups as their handler objects in WireHttpApi and WireV2Routes; a
// route whose handler is missing answers 501.
// Device information, system information, assets, identity and the setting
// summary and preference (wiring_system_info.cpp).
std::shared_ptr<const sundrel::api::systeminfo::SystemInfoAPI> SystemInfoV1API(orvane::application::Application& app,
                                                                               Sundrel& s);
std::shared_ptr<const sundrel::api::systeminfo::SystemInfoAPI> SystemInfoV2API(orvane::application::Application& app,
                                                                               Sundrel& s);
// Online users, recent sign-ins, connections, IO statistics and the snapshot
// overviews (wiring_system_stats.cpp), with the watchers they read, started
// by WireSystemWatchers, the HTTP API family's first step, before the HTTP
// API.
void WireSystemWatchers(orvane::application::Application& app, Sundrel& s);
std::shared_ptr<const sundrel::api::systemstats::SystemStatsAPI> SystemStatsV1API(orvane::application::Application& app,
                                                                                  Sundrel& s);
std::shared_ptr<const sundrel::api::systemstats::SystemStatsAPI> SystemStatsV2API(orvane::application::Application& app,
                                                                                  Sundrel& s);
// The global and per-service settings, NFS and SMB advanced settings, the
// host-name test and the clean-up (wiring_service_settings.cpp).
std::shared_ptr<const sundrel::api::servicesettings::ServiceSettingsAPI> ServiceSettingsV1API(
    orvane::application::Application& app, Sundrel& s);
// The system event log, its keyword recommendations and definitions
// (wiring_system_logs.cpp).
std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogV1API(orvane::application::Application& app,
                                                                              Sundrel& s);
std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogV2API(orvane::application::Application& app,
                                                                              Sundrel& s);
// Fan control, the speed test and the testing routes
// (wiring_system_hardware.cpp).
std::shared_ptr<const sundrel::api::systemhw::SystemHardwareAPI> SystemHardwareV2API(
    orvane::application::Application& app, Sundrel& s);
// The periodic analytics report on its schedule (wiring_analytics_report.cpp).
void WireAnalyticsReport(orvane::application::Application& app, Sundrel& s);
// Support data collected on request into the program's support folder, the
// managers' v2 routes over it and the e-mail when a collection is done
// (wiring_instant_support.cpp).
void WireInstantSupport(orvane::application::Application& app, Sundrel& s);
// The framework routes the console core calls under "/api" of the internal
// server: status, manifest, devices, cloud, storage state, backup export and
// import, support dump (wiring_framework_routes.cpp). Before the route
// tables, whose group routes must come last.
void WireFrameworkRoutes(orvane::application::Application& app, Sundrel& s);
// The client connections recorded for the analytics report and the routes'
// latency sent as traces on the report's schedule
// (wiring_analytics_statistics.cpp). After the route tables.
void WireAnalyticsStatistics(orvane::application::Application& app, Sundrel& s);

}  // namespace sundrel::cmd
