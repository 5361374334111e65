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
  WireNetwork(app, s);
  WireGroupLookups(app, s);
  WireSubvolCleanerTeardown(app, s);
  WireUsersTeardown(app, s);
  WireSchedulerAndDaemon(app, s);
  WireStorage(app, s);
  WireFeatures(app, s);

  // Managers join here in this order, each with its hooks, phase steps, cron
  // jobs and teardown. Not built yet: paths, encryption modes.
  WireDirectory(app, s);
  WireFileActivities(app, s);
  WireArchives(app, s);
  WireMedia(app, s);
  WireSnapshotPaths(app, s);
  WireEvents(app, s);
  WireAlarms(app, s);
  WireEncryption(app, s);
  WireEncryptionMigrator(app, s);
  WireSubvolCleaner(app, s);
  StartStoragePools(app, s);
  WireSystemServices(app, s);
  // Not built yet: remote and cloud backup, snapshots, drive encryption.
  WireSharedDrives(app, s);
  WireSharedDrivePoolHooks(app, s);
  WireNFS(app, s);
  WireFileService(app, s);
  WireGroups(app, s);
  WireSharingNotifications(app, s);
  WireUsers(app, s, handoff);
  WireHousekeeping(app, s);
  WireSnapshotDeletions(app, s);
  WireNID(app, s);
  WireAD(app, s);
  WireMediaDeleteHooks(app, s);
  WireFileBrowser(app, s);
  WireFileSharing(app, s, handoff);
  WireConsoleBackup(app, s);
  WireRecycle(app, s);
  WireSnapshots(app, s);
  WireEncryptionEngines(app, s);
  WireEncryptionMigrationHooks(app, s);
  WirePoolEncryption(app, s);
  WireM365Backup(app, s);
  WirePoolJobs(app, s);
  WireIOStats(app, s);
  WireISCSI(app, s);
  WireDataScrubbing(app, s);
  WireNCS(app, s);
  // Cloud copy: the Microsoft 365 backup's, over the cloud storage just made.
  WireM365Cloud(app, s);
  // Cloud task restore.
  WireM365CloudRestore(app, s);
  WireRemoteBackup(app, s);
  WireNCSBackup(app, s);
  WireRemoteAccounts(app, s);
  WireDeduplication(app, s);
  WireRecycleTeardown(app, s);
  WirePhotoBackup(app, s);
  WireSystemWatchers(app, s);
  WireAnalyticsReport(app, s);
  WireInstantSupport(app, s);
  WireFrameworkRoutes(app, s);
  WireHttpApi(app, s, handoff);
  WireCloudDM(app, s);
  WireV2Routes(app, s, handoff);
  WireAnalyticsStatistics(app, s);
  WireRemoteBackupPostRestore(app, s);
  WireNCSOffsiteNotice(app, s);

  app.Logger("app").Info("application initialized");
}

}  // namespace sundrel::cmd
