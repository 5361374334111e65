#include "cmd/sundrel/wiring.h"

#include <string>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/ad_family.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/io_stats_family.h"
#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/nfs_family.h"
#include "cmd/sundrel/nid_family.h"
#include "cmd/sundrel/photo_backup_family.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/sharing_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/upload_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/instantsupport/manager.h"
#include "internal/network/manager.h"
#include "internal/system/handler.h"
#include "internal/system/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

// Here, where the complete types of the members Sundrel owns alone are.
Sundrel::Sundrel() = default;
// The managers built before the cloud account reach it through
// late_cloud_api: it is cleared before any member goes, so that a call made
// while the members are destroyed finds no account instead of a freed one.
// (The families that set the other late collaborators clear them as they
// go.)
Sundrel::~Sundrel() { late_cloud_api.Clear(); }

vask::config::Section Section(orvane::application::Application& app, std::string_view name) {
  return vask::config::Section(std::string(name), app.Core().Config(name));
}

void ThrowNotAvailable(const char* what) {
  throw vask::errors::Error(vask::errors::Kind::kUnavailable, std::string(what) + " is not available");
}

void InitApplication(orvane::application::Application& app, Sundrel& s) {
  // Each step registers its hooks, phase steps, cron jobs and teardowns as it
  // builds its managers, so this sequence is the start-up and teardown order.
  Handoff handoff;
  WireNetwork(app, s.network);
  s.group_lookups = WireGroupLookups();
  WireSubvolCleanerTeardown(s.snapshot, s.teardowns);
  WireUsersTeardown(s.users, s.teardowns);
  WireSchedulerAndDaemon(app, s.console, s.late_cloud_api, s.StartupPhases(), s.cron, s.system_handler,
                         s.system_manager, s.zdc);
  s.storage = WireStorage(app, s.console, *s.zdc, s.teardowns);
  s.hardware = WireFeatures(app, s.console);

  // Managers join here in this order, each with its hooks, phase steps, cron
  // jobs and teardown. Not built yet: paths, encryption modes.
  s.directory = WireDirectory(app);
  s.events = WireFileActivities(app, s.directory, s.console, *s.cron, s.teardowns);
  s.files = WireArchives(app, *s.zdc, *s.storage, s.console);
  s.media = WireMedia(app, s.storage.get(), s.console);
  s.snapshot = WireSnapshotPaths(app, *s.zdc, *s.storage, s.console);
  WireEvents(app, *s.events, s.encryption, *s.cron, s.StartupPhases());
  s.alarms = WireAlarms(app, {.events = *s.events,
                              .system_manager = s.system_manager.get(),
                              .directory = s.directory,
                              .zdc = s.zdc.get(),
                              .console = s.console,
                              .group_lookups = *s.group_lookups,
                              .storage = s.storage.get(),
                              .phases = s.StartupPhases()});
  s.encryption = WireEncryption(app, s.zdc.get(), s.console, s.storage.get());
  WireEncryptionMigrator(app, *s.encryption, s.alarms.get());
  WireSubvolCleaner(app, *s.snapshot, s.alarms.get(), s.subvol_cleaner_clock, s.console, *s.cron);
  StartStoragePools(*s.storage, s.events.get(), s.console);
  s.system_services = WireSystemServices(app, *s.zdc, s.events.get(), s.StartupPhases());
  // Not built yet: remote and cloud backup, snapshots, drive encryption.
  s.shared_drives = WireSharedDrives(app, {.zdc = s.zdc.get(),
                                           .storage = s.storage.get(),
                                           .snapshots = SharedDriveSnapshotOverviewOf(s.late_snapshots),
                                           .remote_backups = RemoteBackupTaskList(s.late_remote_backup_tasks),
                                           .encryption = *s.encryption,
                                           .group_lookups = s.group_lookups.get(),
                                           .late_groups = s.late_groups,
                                           .console = s.console,
                                           .post_setup = s.post_setup});
  WireSharedDrivePoolHooks(app, *s.shared_drives, *s.storage, PersonalDriveConsistencyHook(app, *s.zdc, s.console),
                           s.late_share_links, s.pre_setup);
  s.nfs = WireNFS(app, {.zdc = *s.zdc,
                        .console = s.console,
                        .events = s.events.get(),
                        .alarms = s.alarms.get(),
                        .system_services = *s.system_services,
                        .shared_drives = s.shared_drives.get(),
                        .storage = *s.storage,
                        .cron = *s.cron});
  WireFileService(app, *s.nfs, s.directory, *s.events, s.teardowns);
  s.groups = WireGroups(app, s.directory, s.events.get(), *s.shared_drives, *s.group_lookups, s.late_groups,
                        *s.cron, s.teardowns);
  WireSharingNotifications(s.alarms.get(), s.shared_drives.get(), s.groups.get());
  s.users = WireUsers(app, {.directory = s.directory,
                            .zdc = *s.zdc,
                            .storage = *s.storage,
                            .groups = *s.groups,
                            .encryption = *s.encryption,
                            .events = s.events.get(),
                            .shared_drives = s.shared_drives.get(),
                            .alarms = s.alarms.get(),
                            .snapshot_summaries = PersonalDriveSnapshotSummaries(s.late_snapshots),
                            .remote_backup_tasks = PersonalDriveBackupTasks(s.late_remote_backup_tasks, s.console),
                            .late_files = s.late_files,
                            .console = s.console,
                            .cron = *s.cron,
                            .after_setup = s.after_setup,
                            .handoff = handoff});
  WireUsersTransferTeardown(s.users, s.teardowns);
  s.housekeeping = WireHousekeeping(app, *s.cron, s.console);
  WireSnapshotDeletions(app, *s.snapshot, s.alarms.get(), s.users.get(), s.shared_drives.get(), s.directory);
  s.nid = WireNID(app, {.zdc = *s.zdc,
                        .hardware = s.hardware,
                        .network = s.network.get(),
                        .users = *s.users,
                        .storage = s.storage.get(),
                        .system_services = *s.system_services,
                        .shared_drives = s.shared_drives.get(),
                        .late_cloud_api = s.late_cloud_api,
                        .cron = *s.cron,
                        .console = s.console,
                        .phases = s.StartupPhases()});
  s.ad = WireAD(app, {.directory = s.directory.get(),
                      .zdc = s.zdc.get(),
                      .events = s.events.get(),
                      .alarms = s.alarms.get(),
                      .system_services = s.system_services.get(),
                      .nid = *s.nid,
                      .users = s.users.get(),
                      .phases = s.StartupPhases()});
  WireMediaDeleteHooks(app, s.media.get(), s.shared_drives.get(), s.users.get());
  WireFileBrowser(app, *s.files, s.encryption.get(), s.late_files, s.alarms.get());
  s.sharing = WireFileSharing(app, {.directory = s.directory,
                                    .files = *s.files,
                                    .encryption = s.encryption.get(),
                                    .system_services = s.system_services.get(),
                                    .group_lookups = *s.group_lookups,
                                    .events = *s.events,
                                    .console = s.console,
                                    .storage = *s.storage,
                                    .system_handler = *s.system_handler,
                                    .system_manager = *s.system_manager,
                                    .shared_drives = *s.shared_drives,
                                    .users = s.users.get(),
                                    .cron = *s.cron,
                                    .late_share_links = s.late_share_links,
                                    .phases = s.StartupPhases(),
                                    .handoff = handoff});
  WireConsoleBackup(app, *s.system_services, s.console, s.groups.get(), s.storage.get());
  AppendUserPostRestore(app, s.users.get(), *s.system_services, s.directory);
  s.recycle = WireRecycle(app, {.zdc = s.zdc.get(),
                                .storage = *s.storage,
                                .events = *s.events,
                                .alarms = s.alarms.get(),
                                .shared_drives = s.shared_drives.get(),
                                .system_services = s.system_services.get(),
                                .encryption = s.encryption.get(),
                                .console = s.console,
                                .after_setup = s.after_setup});
  WireSnapshots(app, {.snapshot = *s.snapshot,
                      .encryption = *s.encryption,
                      .alarms = s.alarms.get(),
                      .recycle = *s.recycle,
                      .events = *s.events,
                      .directory = s.directory,
                      .clock = s.snapshot_clock,
                      .console = s.console,
                      .system_handler = *s.system_handler,
                      .system_services = s.system_services.get(),
                      .shared_drives = s.shared_drives.get(),
                      .cron = *s.cron,
                      .late = s.late_snapshots});
  WireEncryptionEngines(app, *s.encryption,
                        {.zdc = s.zdc.get(),
                         .console = s.console,
                         .storage = s.storage.get(),
                         .directory = s.directory,
                         .alarms = s.alarms.get(),
                         .users = s.users.get(),
                         .shared_drives = s.shared_drives.get(),
                         .system_services = s.system_services.get(),
                         .files = *s.files,
                         .snapshot = s.snapshot.get()});
  WireEncryptionMigrationHooks(*s.encryption, s.storage.get(), s.users.get(), s.shared_drives.get());
  WirePoolEncryption(app, *s.encryption,
                     {.zdc = s.zdc.get(),
                      .storage = s.storage.get(),
                      .directory = s.directory,
                      .events = s.events.get(),
                      .alarms = s.alarms.get(),
                      .users = s.users.get(),
                      .shared_drives = s.shared_drives.get(),
                      .media = s.media.get(),
                      .snapshot = s.snapshot.get(),
                      .teardowns = s.teardowns});
  s.m365 = WireM365Backup(app, {.zdc = s.zdc.get(),
                                .console = s.console,
                                .storage = s.storage.get(),
                                .encryption = s.encryption.get(),
                                .events = s.events.get(),
                                .alarms = s.alarms.get(),
                                .system_services = s.system_services.get(),
                                .teardowns = s.teardowns});
  s.pool_jobs = WirePoolJobs(app, {.zdc = *s.zdc,
                                   .storage = s.storage.get(),
                                   .directory = s.directory,
                                   .events = s.events.get(),
                                   .media = s.media.get(),
                                   .files = *s.files,
                                   .uploads = s.uploads,
                                   .console = s.console,
                                   .cron = *s.cron});
  s.io_stats = WireIOStats(app, s.storage.get(), s.console, s.teardowns);
  s.iscsi = WireISCSI(app, s.zdc.get(), s.console, s.network.get(), s.hardware, s.storage.get(), s.events.get(),
                      s.teardowns);
  WireDataScrubbing(app, {.pool_jobs = *s.pool_jobs,
                          .storage = s.storage.get(),
                          .console = s.console,
                          .alarms = s.alarms.get(),
                          .directory = s.directory,
                          .events = s.events.get(),
                          .system_services = s.system_services.get(),
                          .system_handler = *s.system_handler});
  s.ncs = WireNCS(app, s.remote_backup_test_endpoints, s.late_cloud_api);
  // Cloud copy: the Microsoft 365 backup's, over the cloud storage just made.
  WireM365Cloud(app, s.m365.get(), s.ncs.get());
  // Cloud task restore.
  WireM365CloudRestore(s.m365.get());
  s.remote_backup = WireRemoteBackup(app, {.late_tasks = s.late_remote_backup_tasks,
                                            .late_accounts = s.late_remote_accounts,
                                            .late_cloud_api = s.late_cloud_api,
                                            .console = s.console,
                                            .cron = *s.cron,
                                            .phases = s.StartupPhases(),
                                            .zdc = s.zdc.get(),
                                            .directory = s.directory,
                                            .group_lookups = s.group_lookups,
                                            .encryption = s.encryption.get(),
                                            .events = s.events.get(),
                                            .alarms = s.alarms.get(),
                                            .users = s.users.get(),
                                            .shared_drives = s.shared_drives.get(),
                                            .system_manager = s.system_manager.get(),
                                            .system_handler = s.system_handler.get(),
                                            .system_services = s.system_services.get(),
                                            .network = s.network.get(),
                                            .hardware = s.hardware.get(),
                                            .storage = s.storage.get(),
                                            .test_endpoints = s.remote_backup_test_endpoints});
  WireNCSBackup(app, s.ncs.get(), s.remote_backup.get(), s.alarms.get(), s.encryption.get(), s.directory, s.console,
                s.teardowns);
  WireRemoteAccounts(app, s.remote_backup.get(), *s.cron, s.post_setup, s.users.get(), s.pool_jobs.get(), s.console);
  WireDeduplication(app, *s.storage, s.shared_drives.get(), s.alarms.get(), s.console, s.teardowns);
  WireRecycleTeardown(s.recycle.get(), s.teardowns);
  s.photo_backup = WirePhotoBackup(app, *s.events, s.console);
  s.http_api = WireSystemWatchers(app, s.nfs.get(), s.teardowns);
  WireAnalyticsReport(app, *s.http_api, *s.events, *s.cron);
  s.instant_support = WireInstantSupport(app, s.storage.get(), s.system_services.get(), s.alarms.get(),
                                         s.directory, s.teardowns);
  WireFrameworkRoutes(app, s.late_cloud_api, s.storage.get());
  // The system information and the users routes of both tables read the
  // same.
  const SystemInfoInputs system_info{.http_api = s.http_api.get(),
                                     .system_manager = s.system_manager.get(),
                                     .io_stats = s.io_stats.get(),
                                     .housekeeping = *s.housekeeping,
                                     .network = s.network.get(),
                                     .snapshot = s.snapshot.get(),
                                     .directory = s.directory,
                                     .hardware = s.hardware,
                                     .m365 = s.m365.get(),
                                     .ncs = s.ncs.get(),
                                     .photo_backup = s.photo_backup.get(),
                                     .media = s.media.get(),
                                     .console = s.console};
  const UsersAPIInputs users_api{.directory = s.directory,
                                 .users = s.users.get(),
                                 .events = s.events.get(),
                                 .zdc = s.zdc.get(),
                                 .console = s.console,
                                 .housekeeping = *s.housekeeping,
                                 .alarms = s.alarms.get(),
                                 .shared_drives = s.shared_drives.get(),
                                 .network = *s.network,
                                 .system_manager = s.system_manager.get(),
                                 .hardware = s.hardware,
                                 .handoff = handoff};
  WireHttpApi(app,
              {.http_api = *s.http_api,
               .late_cloud_api = s.late_cloud_api,
               .teardowns = s.teardowns,
               .zdc = s.zdc.get(),
               .directory = s.directory,
               .group_lookups = s.group_lookups,
               .console = s.console,
               .network = *s.network,
               .hardware = s.hardware,
               .system_manager = s.system_manager.get(),
               .upload_status_clock = s.upload_status_clock,
               .remote_backup_test_endpoints = s.remote_backup_test_endpoints,
               .events = s.events.get(),
               .alarms = s.alarms.get(),
               .housekeeping = *s.housekeeping,
               .users = s.users.get(),
               .system_services = s.system_services.get(),
               .photo_backup = *s.photo_backup,
               .media = s.media.get(),
               .storage = s.storage.get(),
               .iscsi = s.iscsi.get(),
               .remote_backup = s.remote_backup.get(),
               .m365 = s.m365.get(),
               .files = *s.files,
               .sharing = *s.sharing,
               .shared_drives = s.shared_drives.get(),
               .recycle = *s.recycle,
               .encryption = s.encryption.get(),
               .nid = *s.nid,
               .groups = *s.groups,
               .snapshot = s.snapshot.get(),
               .ncs = s.ncs.get(),
               .io_stats = s.io_stats.get(),
               .nfs = s.nfs.get(),
               .pool_jobs = s.pool_jobs.get(),
               .uploads = s.uploads,
               .system_info = system_info,
               .users_api = users_api},
              handoff);
  WireCloudDM(app, s.http_api.get(), s.remote_backup.get());
  WireV2Routes(app,
               {.console = s.console,
                .network = *s.network,
                .group_lookups = s.group_lookups,
                .late_snapshots = s.late_snapshots,
                .zdc = s.zdc.get(),
                .storage = s.storage.get(),
                .hardware = s.hardware,
                .directory = s.directory,
                .events = *s.events,
                .alarms = s.alarms.get(),
                .system_services = s.system_services.get(),
                .shared_drives = s.shared_drives.get(),
                .groups = *s.groups,
                .recycle = *s.recycle,
                .pool_jobs = *s.pool_jobs,
                .io_stats = s.io_stats.get(),
                .iscsi = s.iscsi.get(),
                .users = s.users.get(),
                .housekeeping = *s.housekeeping,
                .files = *s.files,
                .media = s.media.get(),
                .encryption = s.encryption.get(),
                .m365 = s.m365.get(),
                .snapshot = s.snapshot.get(),
                .sharing = *s.sharing,
                .photo_backup = *s.photo_backup,
                .ncs = s.ncs.get(),
                .uploads = *s.uploads,
                .instant_support = s.instant_support,
                .http_api = *s.http_api,
                .system_manager = s.system_manager.get(),
                .system_info = system_info,
                .users_api = users_api},
               handoff);
  WireAnalyticsStatistics(app, s.http_api.get(), s.uploads.get(), s.teardowns);
  WireRemoteBackupPostRestore(app, s.system_services.get(), s.remote_backup.get(), s.ncs.get());
  WireNCSOffsiteNotice(app, s.system_services.get(), s.ncs.get());

  app.Logger("app").Info("application initialized");
}

}  // namespace sundrel::cmd
