// The subvolume deletion cleaner: it commits the deletions of the snapshots
// moved into each ready pool's `.deleted`, and tells the drive
// administrators when its deletions slow file operations down.
#include <memory>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "client/daemon.h"
#include "internal/notification/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

void SnapshotFamily::StartSubvolCleaner(orvane::application::Application& app, const SubvolCleanerPeers& peers) {
  const auto section = Section(app, "subvolCleaner");
  subvol_cleaner_ = sundrel::subvol::NewCleaner(sundrel::subvol::Deps{
      .logger = app.Logger("subvolCleaner"),
      .settings = sundrel::subvol::ReadSettings(section),
      .zdc = &zdc_,
      .provision_state = [pools = &pools_](const std::string& id) { return pools->GetProvisionState(id); },
      .notify_busy =
          [notifications = peers.notifications](bool busy) {
            if (notifications) {
              notifications->NotifyClients(notifications->NewSystemPerfFileOperationStatusNotif(busy)->Events());
            }
          },
      .service_paths = peers.service_paths,
      .now = peers.clock,
      .file_system_type = [type = peers.file_system_type] { return type; },
  });
  // Its change, completion and resource-release hooks are set by the
  // deletion progress, the snapshot manager and the encryption layer as
  // they are wired.
  hooks_.Adopt(pools_.AddOnStoragePoolReadyCallback(subvol_cleaner_->OnStoragePoolReady()));
  hooks_.Adopt(pools_.AddOnStoragePoolNotReadyCallback(subvol_cleaner_->OnStoragePoolNotReady()));
  subvol_cleaner_->Start();
  // The cron jobs outlive the family: the job does nothing once the cleaner
  // is gone.
  peers.cron.Add(sundrel::subvol::ReadSettings(section).schedule,
                 [weak = std::weak_ptr(subvol_cleaner_)] {
                   if (auto c = weak.lock()) c->Routine();
                 },
                 "add subvol cleaner cronjob err: {}");
}

void SnapshotFamily::StopSubvolCleaner() const {
  if (subvol_cleaner_) subvol_cleaner_->Stop();
}

void WireSubvolCleanerTeardown(const std::unique_ptr<SnapshotFamily>& snapshot, Teardowns& teardowns) {
  // Its deletions go through the daemon client, which the next teardowns
  // close: the cleaner's workers, waiting tasks and busy evaluation end
  // first.
  teardowns.Add("stopping subvol cleaner...", [family = &snapshot] {
    if (*family) (*family)->StopSubvolCleaner();
  });
}

void WireSubvolCleaner(orvane::application::Application& app, SnapshotFamily& snapshot, const AlarmsFamily* alarms,
                       const std::function<std::chrono::system_clock::time_point()>& clock,
                       const sundrel::consolecontext::ConsoleContext& console, CronJobs& cron) {
  snapshot.StartSubvolCleaner(app, {.notifications = alarms ? alarms->Notifications() : nullptr,
                                    .clock = clock,
                                    .file_system_type = console.file_system_type,
                                    .service_paths = &console.service_paths,
                                    .cron = cron});
}

}  // namespace sundrel::cmd
