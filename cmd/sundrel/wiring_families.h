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
// next. Both build into Sundrel's members themselves (so that a failure
// part way leaves what was built, and its teardowns' targets, there); the
// second reads the drive-config settings into `console.zdc`, and its system
// manager asks `late_cloud_api` for the remote access.
void WireNetwork(orvane::application::Application& app, std::unique_ptr<sundrel::network::Manager>& network);
// The group look-ups, empty until the group service is built (wiring_groups.cpp),
// for s.group_lookups.
std::shared_ptr<sundrel::group::HelperSlot> WireGroupLookups();
void WireSchedulerAndDaemon(orvane::application::Application& app, sundrel::consolecontext::ConsoleContext& console,
                            const Late<orvane::cloudapi::Manager>& late_cloud_api, const Phases& phases,
                            std::unique_ptr<CronJobs>& cron, std::unique_ptr<sundrel::system::Handler>& system_handler,
                            std::unique_ptr<sundrel::system::Manager>& system_manager,
                            std::unique_ptr<sundrel::client::Daemon>& zdc);
// The system services family (system_services_family.h, which declares its
// steps, wiring_system_services.cpp). Its managers as the other families
// take them; each is null before it is built (the stream also when its
// folder could not be opened, and once it is closed at teardown).
std::shared_ptr<sundrel::service::Manager> ServicesOf(const Sundrel& s);
std::shared_ptr<sundrel::zdstream::Stream> MessageStreamOf(const Sundrel& s);
std::shared_ptr<sundrel::consolebackup::ConsoleBackup> ConsoleBackupOf(const Sundrel& s);

// Features (wiring_iscsi.cpp): the application and hardware features right
// after the storage type is decided; returns the console model as the
// console core reports it, for s.hardware. (The iSCSI family after the
// pools' I/O statistics: iscsi_family.h.)
std::shared_ptr<const sundrel::features::HardwareManager> WireFeatures(
    orvane::application::Application& app, const sundrel::consolecontext::ConsoleContext& console);

// Storage (storage_family.h, wiring_storage.cpp, which declares its steps).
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

// Users (wiring_users.cpp): the identity directory every task shares, for
// s.directory. (The users and their personal drives once the shared drives
// exist: users_family.h.)
std::shared_ptr<sundrel::nlpgo::Client> WireDirectory(orvane::application::Application& app);
// The users family's members as the later families and the routes hold them
// (users_family.h); null before WireUsers.
std::shared_ptr<sundrel::userservice::UserService> UsersOf(const Sundrel& s);
std::shared_ptr<sundrel::shadowuser::Manager> ShadowUsersOf(const Sundrel& s);
std::shared_ptr<sundrel::usershare::Manager> UserSharesOf(const Sundrel& s);
std::shared_ptr<sundrel::userservice::PersonalDriveTransfer> PersonalDriveTransferOf(const Sundrel& s);
std::shared_ptr<sundrel::niddrivelist::Manager> NIDDriveListOf(const Sundrel& s);
// Housekeeping (housekeeping_family.h, which declares its step), the
// identity product's publisher (nid_family.h), Active Directory for SMB
// (ad_family.h) and the files (files_family.h) declare their steps beside
// their families.

// Events (events_family.h, wiring_events.cpp, which declares its steps).
// The later families take the system event service, the file activity
// journal and the analytics from s.events; the event center as they take it,
// null before WireEvents (and where the events family is not built).
std::shared_ptr<sundrel::eventcenter::EventCenter> EventCenterOf(const Sundrel& s);
// A system event reported through the event center, as the routes and hooks
// take the report; it holds the center weakly and reports nothing once the
// center is gone (or where there is none).
std::function<void(sundrel::model::SysEvent, std::unique_ptr<google::protobuf::Message>)> SystemEventReport(
    const Sundrel& s);
// Alarms (alarms_family.h, wiring_alarms.cpp, which declares its steps):
// the alarm manager and the alarm trigger, the event center's handler, and
// the client notifications. The alarm manager's calls behind GET
// /api/v2/alarms/reset and POST /api/v2/alarms/actions/notify; empty before
// WireAlarms.
std::function<void(const vask::ctx::Context&)> AlarmResetRoute(const Sundrel& s);
std::function<void(const vask::ctx::Context&, const std::string&)> AlarmActionRoute(const Sundrel& s);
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

// The shared drives family (shared_drives_family.h, which declares its
// steps, wiring_shared_drives.cpp). The shared drives' manager as the other
// families take it; null before it is built.
std::shared_ptr<sundrel::shareddrive::Manager> SharedDrivesOf(const Sundrel& s);

// Groups (groups_family.h, which declares its step, wiring_groups.cpp): the
// refresh that precedes the SMB share rewrite after set-up.
void RefreshGroupsBeforeSambaRegen(const vask::logger::Logger& log, const Late<sundrel::group::Service>& groups);

// The snapshot manager's overviews and restore state (wiring_snapshot.cpp;
// its steps: snapshot_family.h) for the families built before it, read from
// the manager at each call: none (the nil id) until it is wired.
std::shared_ptr<sundrel::shareddrive::SnapshotOverview> SharedDriveSnapshotOverviewOf(const Sundrel& s);
std::function<std::map<sundrel::model::Uuid, vask::meta::Any>()> PersonalDriveSnapshotSummaries(const Sundrel& s);
std::function<sundrel::model::Uuid()> SnapshotRestoringDrive(const Sundrel& s);
// Encryption (encryption_family.h, which declares its steps,
// wiring_encryption.cpp).
// The encryption family's locked-drive check as the file families take it;
// null before the family is built.
std::shared_ptr<sundrel::filebrowser::DriveLockChecker> DriveLocksOf(const Sundrel& s);
// The pool encryption manager as the shared-drive creation and edit, and as
// the drive-files and snapshot-resource handlers use it; null without it.
std::shared_ptr<sundrel::api::shareddrivemgmt::PoolEncryption> SharedDrivePoolEncryptionOf(const Sundrel& s);
std::shared_ptr<sundrel::api::drivefiles::DriveUnlocker> DriveUnlockerOf(const Sundrel& s);
// The media caches (media_family.h, which declares its steps,
// wiring_media.cpp) as the handler families use them; each is null while its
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

// The console's cloud account as the remote backup's managers call it
// (wiring_remote_accounts.cpp): the HTTP API's wiring builds it after them,
// so each call reaches it through s.late_cloud_api and fails with
// Unavailable "cloud api not ready" until it is set.
std::shared_ptr<orvane::cloudapi::Manager> LateCloudAPIOf(const Sundrel& s);
// Whether the family cloud storage's drive backup service takes requests
// (from WireNCSBackup, ncs_family.h, until its teardown), for the
// "/v2/remote-backup" routes' guard.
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
void WireNCSOffsiteNotice(orvane::application::Application& app, const SystemServicesFamily* system_services,
                          const NCSFamily* ncs);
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
void WireRemoteBackupPostRestore(orvane::application::Application& app, const SystemServicesFamily* system_services,
                                 const RemoteBackupFamily* remote_backup, const NCSFamily* ncs);
// The device-message dispatcher as the cloud API's listener (once the cloud
// API is built).
void WireCloudDM(orvane::application::Application& app, const HTTPAPIFamily* http_api,
                 const RemoteBackupFamily* remote_backup);
// The backup tasks as the drive listings built before the remote backup see
// them: read from the task manager at each call, none until it is wired.
std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> RemoteBackupTaskList(Sundrel& s);
// The brief forms of the tasks by the personal drive (storage profile id)
// they back up.
std::function<std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>()> PersonalDriveBackupTasks(Sundrel& s);
// The task manager's stop of the runs into USB drives about to be unmounted;
// empty before the remote backup is wired.
std::function<void(const vask::ctx::Context&, const std::vector<std::string>&)> RemoteBackupUSBEjected(Sundrel& s);


// The Microsoft 365 backup family (m365_family.h, which declares its steps,
// wiring_m365.cpp): its handlers for the v2 table (the 503 answers without
// the service).
std::shared_ptr<sundrel::api::m365backupapi::M365BackupAPI> NewM365BackupAPI(orvane::application::Application& app,
                                                                             Sundrel& s);
// Phone photo backup (photo_backup_family.h, which declares its step,
// wiring_photo_backup.cpp): its routes for the v2 table.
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
// The upload family and the upload server (upload_family.h,
// wiring_upload.cpp), built by the HTTP API: the server's token service of
// section "auth" (null after logging when it cannot be made).
std::shared_ptr<sundrel::auth::Service> InitAuthSvc(orvane::application::Application& app);
void WireV2Routes(orvane::application::Application& app, Sundrel& s, const Handoff& handoff);
// The shared-drive edit's collaborators that the v1 table and the v2 drives
// handlers share (wiring_http_api.cpp); each table adds its own logger,
// database and daemon client where it takes them.
sundrel::api::shareddrivemgmt::Deps SharedDriveMgmtDeps(const Sundrel& s, const Handoff& handoff);
// Takes back the event sources WireV2Routes put in the process's registry;
// part of the API's teardown.
void ReleaseEventSources();
// The firmware's mount hooks and the volumes they may act on, into the HTTP
// API's collaborators (wiring_firmware_hooks.cpp), over what
// FirmwareHooksInputs names; needs the HTTP API family's drive registry.
// Each pointer may be null, each function empty.
struct FirmwareHooksInputs {
  const HTTPAPIFamily* http_api = nullptr;
  // The client notifications of the USB synchronisation's notices.
  const std::shared_ptr<sundrel::notification::Manager>& notifications;
  const ISCSIFamily* iscsi = nullptr;
  // The remote backup task manager's stop of the runs into a USB drive
  // about to be unmounted.
  const std::function<void(const vask::ctx::Context&, const std::vector<std::string>&)>& usb_drive_ejected;
  const M365Family* m365 = nullptr;
  // The system event report, used while the events family has its event
  // center.
  const EventsFamily* events = nullptr;
  const std::function<void(sundrel::model::SysEvent, std::unique_ptr<google::protobuf::Message>)>& report_event;
  const UsersFamily* users = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  const StorageFamily* storage = nullptr;
};
void WireFirmwareHooks(orvane::application::Application& app, const FirmwareHooksInputs& in,
                       sundrel::api::frame::Collaborators& collaborators);

// Makes the key file at `path` on first start (owner-only, never replacing
// one that exists) and logs what it did; an empty path is left alone.
void EnsureKeyFile(const vask::logger::Logger& log, const std::string& path, std::string_view what);

// The system routes, one family a file, each handed to the v1 table or the
// v2 groups as their handler objects in WireHttpApi and WireV2Routes; a
// route whose handler is missing answers 501.
// Device information, system information, assets, identity and the setting
// summary and preference (wiring_system_info.cpp), over what SystemInfoInputs
// names; each pointer may be null (the families' presence is a feature
// fact). The v1 table's also asks the cloud storage gate.
struct SystemInfoInputs {
  // The API object's base and collaborators, once built.
  const HTTPAPIFamily* http_api = nullptr;
  const sundrel::system::Manager* system_manager = nullptr;
  const IOStatsFamily* io_stats = nullptr;
  const HousekeepingFamily& housekeeping;
  const sundrel::network::Manager* network = nullptr;
  const SnapshotFamily* snapshot = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const std::shared_ptr<const sundrel::features::HardwareManager>& hardware;
  const M365Family* m365 = nullptr;
  const NCSFamily* ncs = nullptr;
  const PhotoBackupFamily* photo_backup = nullptr;
  const MediaFamily* media = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
};
std::shared_ptr<const sundrel::api::systeminfo::SystemInfoAPI> SystemInfoV1API(orvane::application::Application& app,
                                                                               const SystemInfoInputs& in);
std::shared_ptr<const sundrel::api::systeminfo::SystemInfoAPI> SystemInfoV2API(orvane::application::Application& app,
                                                                               const SystemInfoInputs& in);
// Online users, recent sign-ins, connections, IO statistics and the snapshot
// overviews (wiring_system_stats.cpp), with the watchers they read, started
// by WireSystemWatchers (http_api_family.h), the HTTP API family's first
// step, before the HTTP API.
// Built once for both tables, in the HTTP API family's watchers; the
// statistics and snapshot families may be null.
std::shared_ptr<const sundrel::api::systemstats::SystemStatsAPI> SystemStatsV1API(
    orvane::application::Application& app, HTTPAPIFamily& http_api,
    const sundrel::consolecontext::ConsoleContext& console, const HousekeepingFamily& housekeeping,
    const IOStatsFamily* io_stats, const SnapshotFamily* snapshot);
std::shared_ptr<const sundrel::api::systemstats::SystemStatsAPI> SystemStatsV2API(
    orvane::application::Application& app, HTTPAPIFamily& http_api,
    const sundrel::consolecontext::ConsoleContext& console, const HousekeepingFamily& housekeeping,
    const IOStatsFamily* io_stats, const SnapshotFamily* snapshot);
// The global and per-service settings, NFS and SMB advanced settings, the
// host-name test and the clean-up (wiring_service_settings.cpp), over what
// ServiceSettingsInputs names; each pointer may be null.
struct ServiceSettingsInputs {
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  // The console's cloud account, for the custom domain.
  const HTTPAPIFamily* http_api = nullptr;
  const sundrel::network::Manager* network = nullptr;
  const std::shared_ptr<const sundrel::features::HardwareManager>& hardware;
  const SystemServicesFamily* system_services = nullptr;
  const NFSFamily* nfs = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  const RecycleFamily& recycle;
  const PoolJobsFamily* pool_jobs = nullptr;
};
std::shared_ptr<const sundrel::api::servicesettings::ServiceSettingsAPI> ServiceSettingsV1API(
    orvane::application::Application& app, const ServiceSettingsInputs& in);
// The system event log, its keyword recommendations and definitions
// (wiring_system_logs.cpp), over the API object's base and database once
// the HTTP API family has built it, and the housekeeping's legacy log.
std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogV1API(const HTTPAPIFamily* http_api,
                                                                              const HousekeepingFamily& housekeeping);
std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogV2API(const HTTPAPIFamily* http_api,
                                                                              const HousekeepingFamily& housekeeping);
// Fan control, the speed test and the testing routes
// (wiring_system_hardware.cpp), with the directory's users (when there is a
// directory) and the events family's system event service.
std::shared_ptr<const sundrel::api::systemhw::SystemHardwareAPI> SystemHardwareV2API(
    orvane::application::Application& app, const HTTPAPIFamily* http_api,
    std::shared_ptr<sundrel::nlpgo::Client> directory, const EventsFamily& events);
// Support data collected on request into the program's support folder, the
// managers' v2 routes over it and the e-mail when a collection is done
// (wiring_instant_support.cpp): its sources read the storage pools and the
// system services (each may be null), the e-mail goes through `admin_mail`
// (the alarm manager's; empty: none) to the managers the directory knows.
// Null, after logging, when section "instantSupport" cannot be read.
std::shared_ptr<sundrel::instantsupport::Manager> WireInstantSupport(
    orvane::application::Application& app, const StorageFamily* storage, const SystemServicesFamily* system_services,
    std::function<void(const std::vector<std::string>&, const std::string&)> admin_mail,
    std::shared_ptr<sundrel::nlpgo::Client> directory, Teardowns& teardowns);
// The framework routes the console core calls under "/api" of the internal
// server: status, manifest, devices, cloud (through the late cloud account),
// storage state (from the storage family's pools, when there are any),
// backup export and import, support dump (wiring_framework_routes.cpp).
// Before the route tables, whose group routes must come last.
void WireFrameworkRoutes(orvane::application::Application& app, Late<orvane::cloudapi::Manager>& late_cloud_api,
                         const StorageFamily* storage);

}  // namespace sundrel::cmd
