#pragma once

// The start-up wiring by manager family, one file each (wiring_<family>.cpp).
// InitApplication calls the steps in a fixed order, handing each the
// families and members of Sundrel it reads; a step that builds a family
// returns it, and registers its managers' hooks, phase steps, cron jobs and
// teardowns. The order of those registrations is the program's start-up and
// teardown order, so a family whose registrations fall on both sides of
// another's is wired in two steps. A family's steps are declared in its
// header (<family>_family.h); this file declares the steps that build no
// family, the routes' collaborator builders and what several families share.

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
namespace sundrel::usershare {
class Manager;
}  // namespace sundrel::usershare
namespace sundrel::userstate {
class Manager;
}  // namespace sundrel::userstate
namespace sundrel::access {
class DirectoryClient;
}  // namespace sundrel::access
namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared
namespace sundrel::remotebackup::ncsbackup {
class Service;
}  // namespace sundrel::remotebackup::ncsbackup
namespace sundrel::strchecker {
class CheckerFactory;
}  // namespace sundrel::strchecker
namespace sundrel::api::drivefiles {
class StreamingManager;
class ThumbnailManager;
}  // namespace sundrel::api::drivefiles
namespace sundrel::api::shared {
class ThumbnailMover;
}  // namespace sundrel::api::shared
namespace sundrel::api::batchops {
class Thumbnails;
}  // namespace sundrel::api::batchops
namespace sundrel::api::frame {
struct Collaborators;
}  // namespace sundrel::api::frame
namespace sundrel::api::trashcan {
class Thumbnails;
}  // namespace sundrel::api::trashcan
namespace sundrel::upload {
class Thumbnails;
}  // namespace sundrel::upload
namespace sundrel::notification {
class Manager;
}  // namespace sundrel::notification
namespace sundrel::api::shareddrivemgmt {
struct Deps;
}  // namespace sundrel::api::shareddrivemgmt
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
// (wiring_storage_api.cpp). Each pointer may be null.
struct StorageAPIInputs {
  // The handler services of the user look-ups and the batch operations.
  const std::shared_ptr<sundrel::api::shared::Services>& services;
  // The pool manager.
  const StorageFamily* storage = nullptr;
  // The pools' group usage and the drives' storage coverage.
  sundrel::client::Daemon* zdc = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
  // The personal drives and their transfer.
  const UsersFamily* users = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  // The recycle bins.
  const RecycleFamily& recycle;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  // The event center and the file activity journal.
  const EventsFamily& events;
  // The client notifications and notifier, the batch operations'
  // attachment notices.
  const AlarmsFamily* alarms = nullptr;
  // The file browser and the archives.
  const FilesFamily& files;
  // The drive registry.
  const HTTPAPIFamily* http_api = nullptr;
  // The batch operations' thumbnails.
  const MediaFamily* media = nullptr;
};
sundrel::api::storagev1::Deps StorageAPIDeps(orvane::application::Application& app, const StorageAPIInputs& in);

// The snapshot routes' collaborators for the v1 table
// (wiring_snapshot_api.cpp), once the snapshot manager runs. Each pointer
// may be null.
struct SnapshotAPIInputs {
  // The handler services of the user look-ups and the root change notices.
  const std::shared_ptr<sundrel::api::shared::Services>& services;
  // The snapshot manager, the subvolume cleaner and the deletions.
  const SnapshotFamily* snapshot = nullptr;
  // The drive registry of the personal drive ids.
  const HTTPAPIFamily* http_api = nullptr;
  // The client notifications of finished takes and restores.
  const AlarmsFamily* alarms = nullptr;
  // The event center and the file activity journal.
  const EventsFamily& events;
  // The pool encryption manager of the restores' drive locks.
  const EncryptionFamily& encryption;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const sundrel::consolecontext::ConsoleContext& console;
  // Waits for the snapshot tasks still running in the background.
  Teardowns& teardowns;
};
sundrel::api::snapshotapi::Deps SnapshotAPIDeps(orvane::application::Application& app, const SnapshotAPIInputs& in);
// The snapshot resource routes' collaborators: the handler services, the
// manager check, the pool encryption manager's unlocker (none without it)
// and the copy back from a snapshot with its notices and journal entry.
sundrel::api::snapshotapi::ResourceDeps SnapshotResourceDeps(orvane::application::Application& app,
                                                             std::shared_ptr<sundrel::api::shared::Services> services,
                                                             const EncryptionFamily* encryption,
                                                             const FilesFamily& files, const EventsFamily& events,
                                                             const sundrel::consolecontext::ConsoleContext& console);
// The encryption routes' collaborators for the v1 table
// (wiring_encryption_api.cpp): the pool encryption manager, the pool manager
// and the migrator behind the routes' port, and the lookups and notices.
// Each pointer may be null.
struct EncryptionAPIInputs {
  // The name checkers.
  const Handoff& handoff;
  // The handler services of the user look-ups.
  const std::shared_ptr<sundrel::api::shared::Services>& services;
  // The pool manager behind the port.
  const StorageFamily* storage = nullptr;
  // The pool encryption manager and the migrator behind the port.
  const EncryptionFamily* encryption = nullptr;
  // The personal drives of storage profiles.
  const UsersFamily* users = nullptr;
  // The client notifications of the migrations.
  const AlarmsFamily* alarms = nullptr;
  // The storage pools of the Microsoft 365 backup's tasks.
  const M365Family* m365 = nullptr;
  // The snapshot manager as the drive and setting controllers.
  const SnapshotFamily* snapshot = nullptr;
  // The drive quotas.
  sundrel::client::Daemon* zdc = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const sundrel::consolecontext::ConsoleContext& console;
};
sundrel::api::encryptionapi::Deps EncryptionAPIDeps(orvane::application::Application& app,
                                                    const EncryptionAPIInputs& in);

// The remote backup task routes' and the cloud storage adoption routes'
// collaborators for the v1 table (wiring_remote_backup_api.cpp): the task
// manager, the accounts, the SMB destinations, the destination folders and
// space, the source folder checks over the HTTP API's drive registry, and
// the event center. The cloud storage backup stays absent until it is bound.
// Each family may be null.
sundrel::api::remotebackupapi::Deps RemoteBackupAPIDeps(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup, const NCSFamily* ncs,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory, const sundrel::consolecontext::ConsoleContext& console,
    const HTTPAPIFamily* http_api, const EventsFamily* events,
    std::shared_ptr<sundrel::api::shared::Services> services);
// The remote backup account routes' and destination routes' collaborators;
// the destinations' B2 address from `test_endpoints` when set there.
sundrel::api::remotebackupapi::AccountDeps RemoteBackupAccountDeps(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup, const NCSFamily* ncs,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory);
sundrel::api::remotebackupapi::DestinationDeps RemoteBackupDestinationDeps(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup,
    const std::map<std::string, std::string>& test_endpoints,
    std::shared_ptr<sundrel::api::shared::Services> services);
sundrel::api::ncsapi::Deps NCSAPIDeps(orvane::application::Application& app);
// The v2 rsync service settings routes over the registered "rsync" service
// and the service manager; null while the service is not registered.
std::shared_ptr<const sundrel::api::remotebackupapi::RsyncServiceAPI> RsyncSettingsAPIOf(
    orvane::application::Application& app, const SystemServicesFamily* system_services,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory);

// The users and groups routes' collaborators (wiring_users_api.cpp): the
// v1 users routes' and one handler object each for the v2 users and the
// groups routes, once the users, groups and alarms exist. The alarm
// trigger's notification settings come from the alarms family, the console
// core's mailer from wiring_alarms.cpp.
// What the users routes read; a pointer may be null when its family or
// manager is not there.
struct UsersAPIInputs {
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const UsersFamily* users = nullptr;
  const EventsFamily* events = nullptr;
  sundrel::client::Daemon* zdc = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
  const HousekeepingFamily& housekeeping;
  const AlarmsFamily* alarms = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  sundrel::network::Manager& network;
  const sundrel::system::Manager* system_manager = nullptr;
  const std::shared_ptr<const sundrel::features::HardwareManager>& hardware;
  const Handoff& handoff;
};
sundrel::api::usersapi::Deps UsersAPIDeps(orvane::application::Application& app, const UsersAPIInputs& in);
// The v2 handler object also takes the API object's base and pools from
// `http_api` (null, or without its API object, leaves them out).
std::shared_ptr<sundrel::api::usersapi::UsersAPI> UsersAPIOf(orvane::application::Application& app,
                                                             const UsersAPIInputs& in, const HTTPAPIFamily* http_api);
std::shared_ptr<sundrel::api::groupsapi::GroupsAPI> GroupsAPIOf(
    orvane::application::Application& app, const HTTPAPIFamily* http_api, const Handoff& handoff,
    sundrel::client::Daemon* zdc, const sundrel::consolecontext::ConsoleContext& console, const GroupsFamily& groups,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory);
// What the identity app's routes read; a pointer may be null when its
// family is not there.
struct IdentityAPIInputs {
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const UsersFamily* users = nullptr;
  sundrel::network::Manager& network;
  // The console's cloud account, made with the HTTP API before these routes.
  const HTTPAPIFamily* http_api = nullptr;
  const StorageFamily* storage = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  const std::shared_ptr<const sundrel::features::HardwareManager>& hardware;
  const NIDFamily& nid;
};
sundrel::api::usersapi::IdentityDeps IdentityAPIDeps(orvane::application::Application& app,
                                                      const IdentityAPIInputs& in);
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

// Features (wiring_iscsi.cpp): the application and hardware features right
// after the storage type is decided; returns the console model as the
// console core reports it, for s.hardware. (The iSCSI family after the
// pools' I/O statistics: iscsi_family.h.)
std::shared_ptr<const sundrel::features::HardwareManager> WireFeatures(
    orvane::application::Application& app, const sundrel::consolecontext::ConsoleContext& console);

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

// Groups (groups_family.h, which declares its step, wiring_groups.cpp): the
// refresh that precedes the SMB share rewrite after set-up.
void RefreshGroupsBeforeSambaRegen(const vask::logger::Logger& log, const Late<sundrel::group::Service>& groups);

// The snapshot manager's overviews and restore state (wiring_snapshot.cpp;
// its steps: snapshot_family.h) for the families built before it, read from
// the manager in the late slot (s.late_snapshots) at each call: none (the
// nil id) until it is wired.
std::shared_ptr<sundrel::shareddrive::SnapshotOverview> SharedDriveSnapshotOverviewOf(
    const Late<sundrel::snapshot::manager::Manager>& late_snapshots);
std::function<std::map<sundrel::model::Uuid, vask::meta::Any>()> PersonalDriveSnapshotSummaries(
    const Late<sundrel::snapshot::manager::Manager>& late_snapshots);
std::function<sundrel::model::Uuid()> SnapshotRestoringDrive(
    const Late<sundrel::snapshot::manager::Manager>& late_snapshots);

// The media caches (wiring_media.cpp) as the handler families use them; each
// is null while its manager is absent.
struct MediaViews {
  std::shared_ptr<sundrel::api::drivefiles::ThumbnailManager> drive_files_thumbnails;
  std::shared_ptr<sundrel::api::drivefiles::StreamingManager> drive_files_streaming;
  std::shared_ptr<sundrel::api::shared::ThumbnailMover> moves;
  std::shared_ptr<sundrel::api::batchops::Thumbnails> batch_ops;
  std::shared_ptr<sundrel::api::trashcan::Thumbnails> trashcan;
  std::shared_ptr<sundrel::upload::Thumbnails> uploads;
};
MediaViews NewMediaViews(const MediaFamily* media);

// Whether the family cloud storage's drive backup service takes requests
// (from WireNCSBackup, ncs_family.h, until its teardown), for the
// "/v2/remote-backup" routes' guard.
std::function<bool()> NCSServicePresent(const NCSFamily* ncs);
// The v2 cloud storage backup routes and the offsite notice
// (wiring_ncs_api.cpp), over the cloud storage backup service when there is
// one; and the console restoration step that sets the offsite notice from
// whether the cloud still holds backup versions of this console (asked with
// retries from `first`, doubling, for at most `budget`; false when the
// question keeps failing or the service is absent).
std::shared_ptr<const sundrel::api::ncsapi::NCSBackupAPI> NCSBackupAPIOf(orvane::application::Application& app,
                                                                         const NCSFamily* ncs);
bool OrphanedCloudDataAfterRestore(const std::shared_ptr<sundrel::remotebackup::ncsbackup::Service>& svc,
                                   const vask::logger::Logger& log, std::chrono::milliseconds first,
                                   std::chrono::milliseconds budget);
void WireNCSOffsiteNotice(orvane::application::Application& app, const SystemServicesFamily* system_services,
                          const NCSFamily* ncs);
// The v2 restore mismatch routes over the snapshot manager's mismatches;
// null without the snapshot manager.
std::shared_ptr<const sundrel::api::ncsapi::RestoreMismatchAPI> RestoreMismatchAPIOf(
    orvane::application::Application& app, const SnapshotFamily* snapshot);
// The v1 OAuth2 sign-in routes (wiring_ncs_api.cpp) over the destination
// managers, the device and Dropbox flows of the OAuth2 application
// configuration, the accounts and the client notifications, with the
// sign-ins' stop in `teardowns`; null while the remote backup accounts are
// not built.
std::shared_ptr<sundrel::api::remotebackupapi::OAuth2API> OAuth2APIOf(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup,
    const std::map<std::string, std::string>& test_endpoints, const AlarmsFamily* alarms, Teardowns& teardowns);
// The remote backup's post-restore pass (its restore helper over the task,
// account and destination managers and the cloud-space probe), appended last
// to the console backup's post-restore list: called at the end of the wiring.
void WireRemoteBackupPostRestore(orvane::application::Application& app, const SystemServicesFamily* system_services,
                                 const RemoteBackupFamily* remote_backup, const NCSFamily* ncs);
// The device-message dispatcher as the cloud API's listener (once the cloud
// API is built).
void WireCloudDM(orvane::application::Application& app, const HTTPAPIFamily* http_api,
                 const RemoteBackupFamily* remote_backup);

// The HTTP API, last: the HTTP API family's cloud account, websocket RPC,
// drive registry, API object and v1 routes with the uploads between them
// (WireHttpApi, http_api_family.h, wiring_http_api.cpp); then the v2
// routes, the family's guards and latency counts and the router's
// middleware (wiring_v2_routes.cpp).
// The upload family and the upload server (upload_family.h,
// wiring_upload.cpp), built by the HTTP API: the server's token service of
// section "auth" (null after logging when it cannot be made).
std::shared_ptr<sundrel::auth::Service> InitAuthSvc(orvane::application::Application& app);
// What the v2 routes read: a reference where the routes need the family or
// member, a pointer (may be null) where they do without it.
struct SystemInfoInputs;
struct V2RoutesInputs {
  const sundrel::consolecontext::ConsoleContext& console;
  sundrel::network::Manager& network;
  const std::shared_ptr<sundrel::group::HelperSlot>& group_lookups;
  const Late<sundrel::snapshot::manager::Manager>& late_snapshots;
  sundrel::client::Daemon* zdc = nullptr;
  const StorageFamily* storage = nullptr;
  const std::shared_ptr<const sundrel::features::HardwareManager>& hardware;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const EventsFamily& events;
  const AlarmsFamily* alarms = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  const GroupsFamily& groups;
  const RecycleFamily& recycle;
  const PoolJobsFamily& pool_jobs;
  const IOStatsFamily* io_stats = nullptr;
  const ISCSIFamily* iscsi = nullptr;
  const UsersFamily* users = nullptr;
  const HousekeepingFamily& housekeeping;
  const FilesFamily& files;
  const MediaFamily* media = nullptr;
  const EncryptionFamily* encryption = nullptr;
  const M365Family* m365 = nullptr;
  const SnapshotFamily* snapshot = nullptr;
  const SharingFamily& sharing;
  const PhotoBackupFamily& photo_backup;
  const NCSFamily* ncs = nullptr;
  const UploadFamily& uploads;
  const std::shared_ptr<sundrel::instantsupport::Manager>& instant_support;
  HTTPAPIFamily& http_api;
  const sundrel::system::Manager* system_manager = nullptr;
  // What the system information and the users routes read, as the v1
  // table's.
  const SystemInfoInputs& system_info;
  const UsersAPIInputs& users_api;
};
void WireV2Routes(orvane::application::Application& app, const V2RoutesInputs& in, const Handoff& handoff);
// The shared-drive edit's collaborators that the v1 table and the v2 drives
// handlers share (wiring_http_api.cpp); the shared drives, events and
// encryption families may be null (their members are left out then). Each
// table adds its own logger, database and daemon client where it takes them.
sundrel::api::shareddrivemgmt::Deps SharedDriveMgmtDeps(const SharedDrivesFamily* shared_drives,
                                                        const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                                                        const std::shared_ptr<sundrel::group::HelperSlot>& groups,
                                                        const Handoff& handoff, const EventsFamily* events,
                                                        const EncryptionFamily* encryption,
                                                        const RecycleFamily& recycle,
                                                        const sundrel::consolecontext::ConsoleContext& console);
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
std::shared_ptr<const sundrel::api::systemstats::SystemStatsAPI> SystemStatsRoutes(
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
// the HTTP API family has built it, and the housekeeping's legacy log; one
// object a table.
std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogRoutes(const HTTPAPIFamily* http_api,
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
// system services (each may be null), the e-mail goes through the alarm
// manager's (none without the alarms family) to the managers the directory
// knows.
// Null, after logging, when section "instantSupport" cannot be read.
std::shared_ptr<sundrel::instantsupport::Manager> WireInstantSupport(
    orvane::application::Application& app, const StorageFamily* storage, const SystemServicesFamily* system_services,
    const AlarmsFamily* alarms, std::shared_ptr<sundrel::nlpgo::Client> directory, Teardowns& teardowns);
// The framework routes the console core calls under "/api" of the internal
// server: status, manifest, devices, cloud (through the late cloud account),
// storage state (from the storage family's pools, when there are any),
// backup export and import, support dump (wiring_framework_routes.cpp).
// Before the route tables, whose group routes must come last.
void WireFrameworkRoutes(orvane::application::Application& app, Late<orvane::cloudapi::Manager>& late_cloud_api,
                         const StorageFamily* storage);

}  // namespace sundrel::cmd
