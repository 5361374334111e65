#include <memory>
#include <string>

#include "client/daemon.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/path/path.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

void WireSnapshotPaths(orvane::application::Application& app, Sundrel& s) {
  // The metadata folder name is stored before any pool is handled; a name
  // that is no plain folder name turns the metadata off, with one error line.
  const auto logger = app.Logger("snapshotConfigManager");
  sundrel::snapshot::path::SetMetadataDir(Section(app, "snapshot").Text("metadataDir", std::string(sundrel::snapshot::path::kDefaultMetadataDir)), logger);
  s.snapshot_cleaner = sundrel::snapshot::cleaner::NewResourceCleaner(
      app.RawDB(), *s.zdc, app.Logger("snapshotManager"));
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
      [ready = sundrel::snapshot::path::ConfigManager(logger).OnStoragePoolReady()](
          const vask::ctx::Context& ctx, const sundrel::storage::multipool::StoragePoolReadyData& d) {
        ready(ctx, d.id, d.mount_point, d.status);
      }));
}

}  // namespace sundrel::cmd
