#include "cmd/sundrel/wiring.h"

#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"

namespace sundrel::cmd {

vask::config::Section Section(orvane::application::Application& app, std::string_view name) {
  return vask::config::Section(std::string(name), app.Core().Config(name));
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
  WireFileActivitiesAndArchives(app, s);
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
