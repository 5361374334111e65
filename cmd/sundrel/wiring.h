#pragma once

// The program's managers by family. Each family is a class in
// <family>_family.h, owned by Sundrel below; it is built by the step in
// wiring_<family>.cpp, and where its managers come to exist at different
// points of the start-up, its later steps are in the other files named.
//
//   managers                                     family            built in (later steps)
//   network picture, scheduler, system manager   (Sundrel itself)  wiring_framework.cpp
//   storage service, pools, dedup estimates      StorageFamily     wiring_storage.cpp
//   system events, file activity, analytics,     EventsFamily      wiring_events.cpp
//     event center
//   alarms, alarm trigger, client notifications  AlarmsFamily      wiring_alarms.cpp
//   services (SMB, Time Machine), message        SystemServices-   wiring_system_services.cpp
//     stream, console backup                       Family
//   shared drives                                SharedDrives-     wiring_shared_drives.cpp
//                                                  Family
//   NFS service, exports, file-service watcher   NFSFamily         wiring_nfs.cpp
//   groups, their drive roles                    GroupsFamily      wiring_groups.cpp
//   SMB recycle bins                             RecycleFamily     wiring_recycle.cpp
//   usage alerts, retention cleanup, scrubbing   PoolJobsFamily    wiring_pool_jobs.cpp
//   pool and disk statistics                     IOStatsFamily     wiring_io_stats.cpp
//   iSCSI LUNs and host groups                   ISCSIFamily       wiring_iscsi.cpp
//   users, drive transfer, shadow accounts,      UsersFamily       wiring_users.cpp
//     per-user shares
//   console status, identity publisher           NIDFamily         wiring_nid.cpp
//   Active Directory membership                  ADFamily          wiring_ad.cpp
//   system log queries, user state, trash        Housekeeping-     wiring_housekeeping.cpp
//     expiry, storage clean, device look-up        Family
//   download archives, NFS repair, file browser  FilesFamily       wiring_files.cpp
//   streaming and thumbnail caches               MediaFamily       wiring_media.cpp
//   encryption modes, engine, drive statuses,    Encryption-       wiring_encryption.cpp
//     migrator, drive tasks, pool encryption       Family          (_migration, _engines,
//                                                                  wiring_pool_encryption.cpp)
//   Microsoft 365 backup, its archives           M365Family        wiring_m365.cpp (wiring_m365_*.cpp)
//   resource cleaner, subvolume cleaner,         SnapshotFamily    wiring_snapshot.cpp
//     deletions, snapshot manager                                  (_subvol_cleaner)
//   share links, access tokens, attempt guard    SharingFamily     wiring_sharing.cpp
//   photo backup folders and index               PhotoBackup-      wiring_photo_backup.cpp
//                                                  Family
//   rclone and rsync clients, destinations,      RemoteBackup-     wiring_remote_backup.cpp
//     task manager, accounts                       Family          (wiring_remote_accounts.cpp)
//   cloud storage client, drive backup           NCSFamily         wiring_ncs.cpp (_backup)
//   upload statuses, completion, store, tus      UploadFamily      wiring_upload.cpp
//   system watchers, analytics report, cloud     HTTPAPIFamily     wiring_http_api.cpp
//     account, RPC, drive registry, API, v1                        (wiring_system_stats.cpp,
//     table, v2 guards, latency counts                             wiring_analytics_*.cpp,
//                                                                  wiring_v2_routes.cpp)
//   instant support                              (Sundrel itself)  wiring_instant_support.cpp
//
// The routes' collaborators are gathered in wiring_*_api.cpp and the system
// routes' in wiring_system_*.cpp. Each family's header declares its steps;
// wiring_families.h declares the others.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"
#include "cmd/sundrel/phases.h"
#include "cmd/sundrel/registry.h"
#include "internal/consolecontext/context.h"

namespace sundrel::network {
class Manager;
}  // namespace sundrel::network
namespace sundrel::group {
class HelperSlot;
}  // namespace sundrel::group
namespace sundrel::system {
class Manager;
}  // namespace sundrel::system

namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream
namespace sundrel::drives {
class Drives;
}  // namespace sundrel::drives

namespace sundrel::group {
class Service;
}  // namespace sundrel::group

namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser
namespace sundrel::filesharing {
class Manager;
}  // namespace sundrel::filesharing

namespace sundrel::remotebackup {
class TaskManager;
class AccountManager;
}  // namespace sundrel::remotebackup

namespace sundrel::snapshot::manager {
class Manager;
}  // namespace sundrel::snapshot::manager
namespace sundrel::cron {
class TimeWrapper;
}  // namespace sundrel::cron
namespace sundrel::instantsupport {
class Manager;
}  // namespace sundrel::instantsupport

namespace sundrel::cmd {

class EventsFamily;
class AlarmsFamily;
class ISCSIFamily;
class ADFamily;
class M365Family;
class MediaFamily;
class NCSFamily;
class EncryptionFamily;
class NFSFamily;
class PoolJobsFamily;
class IOStatsFamily;
class RemoteBackupFamily;
class SnapshotFamily;
class SharingFamily;
class UploadFamily;
class GroupsFamily;
class RecycleFamily;
class FilesFamily;
class PhotoBackupFamily;
class NIDFamily;
class UsersFamily;
class HousekeepingFamily;
class StorageFamily;
class SystemServicesFamily;
class SharedDrivesFamily;
class HTTPAPIFamily;

// Every manager of the program and the lists that connect them. Members are
// destroyed in reverse of the order they are listed in, after the
// teardowns have run (in the order they were registered). That order is
// chosen for the destruction, not the build (InitApplication's sequence is
// the build order): a member is listed after the members it calls
// directly, so that it goes before them; what it reaches through a late
// slot or holds shared may be listed after it. The console context, the
// network picture, the group look-ups, the phase lists and the late slots
// come first, so that they go last; the system manager, whose poller calls
// the managers' callbacks, comes last, so that it goes first. A member's
// comment says why where its place is not plain.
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
  // The phase lists, for the steps that add to several.
  Phases StartupPhases() { return {pre_setup, post_setup, after_setup, teardowns}; }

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
  // and the accounts, each set once it is built and cleared in its teardown.
  Late<sundrel::remotebackup::TaskManager> late_remote_backup_tasks;
  Late<sundrel::remotebackup::AccountManager> late_remote_accounts;
  // The console's cloud account, which the HTTP API family builds after
  // the managers that call it, and sets here.
  Late<orvane::cloudapi::Manager> late_cloud_api;
  // The snapshot manager, which the shared drives' and the users' snapshot
  // overviews and the restoring drive ask for before it is built: set once
  // it is built, cleared when its background work has ended.
  Late<sundrel::snapshot::manager::Manager> late_snapshots;
  // The group service, whose refresh the shared drives' post-setup step
  // runs; the file browser, which the personal drive transfer calls.
  Late<sundrel::group::Service> late_groups;
  Late<sundrel::filebrowser::Client> late_files;
  // The share links, whose removal on a pool's removal the shared drives
  // call before the share-link family is built.
  Late<sundrel::filesharing::Manager> late_share_links;

  // Managers.
  std::unique_ptr<sundrel::client::Daemon> zdc;
  std::unique_ptr<CronJobs> cron;
  // The console's time zone, name and remote access: the system manager
  // (last below) reads them and tells this handler, which the managers
  // register with.
  std::unique_ptr<sundrel::system::Handler> system_handler;
  // The storage family (storage_family.h): the storage pool service of this
  // console's backend, the pools it provisions for drives and, built once
  // the shared drives exist, their deduplication estimates (ZFS only).
  // Before every manager that reads the pools, so that it goes after them.
  std::unique_ptr<StorageFamily> storage;
  // The console model as the console core reports it (hardware features).
  std::shared_ptr<const sundrel::features::HardwareManager> hardware;
  std::shared_ptr<sundrel::nlpgo::Client> directory;
  // The events family (events_family.h): the system event service, built
  // before anything that reports and started once the console is set up,
  // the file activity journal, then the analytics, the event center and the
  // service's runner.
  std::unique_ptr<EventsFamily> events;
  // The alarms family (alarms_family.h): the alarm manager and trigger (the
  // trigger mails the system events) and the client notifications.
  std::unique_ptr<AlarmsFamily> alarms;
  // The system services family (system_services_family.h): the system
  // services with SMB and Time Machine, the durable message stream and,
  // built after the groups, the console backup. Before the families that
  // register services, so that it goes after them.
  std::unique_ptr<SystemServicesFamily> system_services;
  // The shared drives family (shared_drives_family.h): the drives' rows,
  // folders, quotas and SMB share documents.
  std::unique_ptr<SharedDrivesFamily> shared_drives;
  // The NFS family (nfs_family.h): the NFS service, its exports and their
  // shared-drive subscriber; the file-service watcher.
  std::unique_ptr<NFSFamily> nfs;
  // The groups family (groups_family.h): the directory's groups and their
  // drive roles, with the message box of the directory's group events.
  std::unique_ptr<GroupsFamily> groups;
  // The recycle family (recycle_family.h): the SMB recycle bins of shared
  // and personal drives.
  std::unique_ptr<RecycleFamily> recycle;
  // The pool jobs family (pool_jobs_family.h): the usage alerts of pools
  // and drives, the data-retention cleanup and, built after the iSCSI
  // family, the scrub schedules and runs of the pools.
  std::unique_ptr<PoolJobsFamily> pool_jobs;
  // The statistics family (io_stats_family.h): the throughput history of
  // the pools and the history of the disks; null without the storage.
  std::unique_ptr<IOStatsFamily> io_stats;
  // The iSCSI family (iscsi_family.h): LUNs and host groups (the refusing
  // service where iSCSI is not supported).
  std::unique_ptr<ISCSIFamily> iscsi;
  // The users family (users_family.h): the user service, the hand-over of
  // deactivated and removed personal drives, the drives each user reaches
  // over SMB, the users' shadow SMB accounts and, on Btrfs, their per-user
  // shares, and the after-set-up renaming of storage profiles.
  std::unique_ptr<UsersFamily> users;
  // The identity family (nid_family.h): the console status handler and the
  // identity product's publisher (console record, credential
  // announcements), after the users and their shadow accounts.
  std::unique_ptr<NIDFamily> nid;
  // The Active Directory family (ad_family.h): the manager of the domain
  // membership, logon names and username map.
  std::unique_ptr<ADFamily> ad;
  // The housekeeping family (housekeeping_family.h): the legacy system
  // log's queries, per-user interface state, the trash expiry, the
  // rotated-log cleaning and the console's entry in the maker's device
  // database.
  std::unique_ptr<HousekeepingFamily> housekeeping;
  // The files family (files_family.h): the stored download archives, built
  // in the background, then the NFS permission repair and the file browser
  // client (every file operation on drives). Before the families that hand
  // the archives on, so that it goes after them.
  std::unique_ptr<FilesFamily> files;
  // The media family (media_family.h): the caches of every pool, the
  // streams of videos and the thumbnails.
  std::unique_ptr<MediaFamily> media;
  // The encryption family (encryption_family.h): the mode list with its
  // operation center, the engine of the storage type, the drive encryption
  // status rows and their views for the families built after them, the
  // encrypted drive migrator; later the drive encryption tasks and the
  // storage pool encryption manager.
  std::unique_ptr<EncryptionFamily> encryption;
  // The Microsoft 365 backup family (m365_family.h): the service and its
  // zip archives; null without a usable credential key file or settings.
  std::unique_ptr<M365Family> m365;
  // The snapshot family (snapshot_family.h): the resource cleaner of
  // removed snapshots, the subvolume deletion cleaner of every ready pool's
  // `.deleted`, the deferred deletions' progress, and the snapshot manager
  // with its background work. Built in steps from the metadata folder name
  // on, as its peers come to exist; listed here, after every manager its
  // later steps call, so that it goes before them.
  std::unique_ptr<SnapshotFamily> snapshot;
  // The share-link family (sharing_family.h): the links, their access
  // tokens, the password attempt guard and the broken-pool expiry.
  std::unique_ptr<SharingFamily> sharing;
  // The photo backup family (photo_backup_family.h): phone photo backup
  // folders, their index and the uploads' photo facts.
  std::unique_ptr<PhotoBackupFamily> photo_backup;
  // The remote backup family (remote_backup_family.h): the clients of the
  // rclone daemon and of rsync servers, the destinations, the tasks' remotes,
  // the task manager and the accounts.
  std::unique_ptr<RemoteBackupFamily> remote_backup;
  // The family cloud storage family (ncs_family.h): the account API client
  // and the object storage, later the drive backup into it and the backend
  // of "ncs" tasks; null unless ncs.apiBaseUrl is set. Built before the
  // remote backup family, whose task manager its later step hands the
  // backend to; listed after it, so that it goes first.
  std::unique_ptr<NCSFamily> ncs;
  // The test-only endpoints of S3 and B2 remotes by kind ("s3", "b2"; empty
  // in production).
  std::map<std::string, std::string> remote_backup_test_endpoints;
  // The resumable-upload family (upload_family.h): the uploads' status,
  // their completion, the store of those in progress and the tus adapter.
  std::unique_ptr<UploadFamily> uploads;
  // Instant support (wiring_instant_support.cpp): support data collected on
  // request into the program's support folder; shared with its v2 routes.
  // After the managers its collections read, before the HTTP API that
  // serves it.
  std::shared_ptr<sundrel::instantsupport::Manager> instant_support;
  // The HTTP API family (http_api_family.h): the system routes' watchers,
  // the analytics report, the console's cloud account, the websocket RPC,
  // the drive registry, the API object, the v1 table, the v2 guards and the
  // routes' latency counts. Built in steps at the end of the start-up; last
  // of the managers, so that it goes first: the hook server calls the
  // managers above.
  std::unique_ptr<HTTPAPIFamily> http_api;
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
