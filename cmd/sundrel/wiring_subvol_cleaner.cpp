// The subvolume deletion cleaner: it commits the deletions of the snapshots
// moved into each ready pool's `.deleted`, and tells the drive
// administrators when its deletions slow file operations down.
#include <memory>

#include "cmd/sundrel/wiring_families.h"
#include "client/daemon.h"
#include "internal/notification/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

void WireSubvolCleanerTeardown(orvane::application::Application&, Sundrel& s) {
  // Its deletions go through the daemon client, which the next teardowns
  // close: the cleaner's workers, waiting tasks and busy evaluation end
  // first.
  s.teardowns.Add("stopping subvol cleaner...", [late = &s.late_subvol_cleaner] {
    late->Call([](sundrel::subvol::Cleaner& c) { c.Stop(); });
    late->Clear();
  });
}

void WireSubvolCleaner(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "subvolCleaner");
  s.subvol_cleaner = sundrel::subvol::NewCleaner(sundrel::subvol::Deps{
      .logger = app.Logger("subvolCleaner"),
      .settings = sundrel::subvol::ReadSettings(section),
      .zdc = s.zdc.get(),
      .provision_state = [pools = s.pools](const std::string& id) { return pools->GetProvisionState(id); },
      .notify_busy =
          [notifications = ClientNotifications(s)](bool busy) {
            if (notifications) {
              notifications->NotifyClients(notifications->NewSystemPerfFileOperationStatusNotif(busy)->Events());
            }
          },
      .now = s.subvol_cleaner_clock,
      .file_system_type = [type = s.console.file_system_type] { return type; },
  });
  s.late_subvol_cleaner.Set(s.subvol_cleaner.get());
  // Its change, completion and resource-release hooks are set by the
  // snapshot deletion manager, the snapshot manager and the encryption
  // layer as they are wired.
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(s.subvol_cleaner->OnStoragePoolReady()));
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolNotReadyCallback(s.subvol_cleaner->OnStoragePoolNotReady()));
  s.subvol_cleaner->Start();
  s.cron->Add(sundrel::subvol::ReadSettings(section).schedule, [c = s.subvol_cleaner] { c->Routine(); },
              "add subvol cleaner cronjob err: {}");
}

}  // namespace sundrel::cmd
