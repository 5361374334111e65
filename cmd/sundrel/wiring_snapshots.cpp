#include <memory>
#include <string>
#include <utility>

#include "client/daemon.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/shareddrive/manager.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/deletion/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/snapshot/path/path.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "orvane/internal/application/application.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::cmd {

SnapshotFamily::SnapshotFamily(orvane::application::Application& app, const Peers& peers)
    : zdc_(peers.zdc), pools_(peers.pools) {
  // The metadata folder name is stored before any pool is handled; a name
  // that is no plain folder name turns the metadata off, with one error line.
  const auto logger = app.Logger("snapshotConfigManager");
  sundrel::snapshot::path::SetMetadataDir(Section(app, "snapshot").Text("metadataDir", std::string(sundrel::snapshot::path::kDefaultMetadataDir)), logger);
  resource_cleaner_ = sundrel::snapshot::cleaner::NewResourceCleaner(app.RawDB(), zdc_, *peers.service_paths,
                                                                     app.Logger("snapshotManager"));
  hooks_.Adopt(pools_.AddOnStoragePoolReadyCallback(
      [ready = sundrel::snapshot::path::ConfigManager(logger, *peers.service_paths).OnStoragePoolReady()](
          const vask::ctx::Context& ctx, const sundrel::storage::multipool::StoragePoolReadyData& d) {
        ready(ctx, d.id, d.mount_point, d.status);
      }));
}

SnapshotFamily::~SnapshotFamily() = default;

void SnapshotFamily::WireDeletions(std::shared_ptr<sundrel::snapshot::deletion::Lookups> lookups,
                                   std::shared_ptr<sundrel::snapshot::deletion::Notifier> notifier,
                                   const vask::logger::Logger& logger) {
  deletions_ = std::make_shared<sundrel::snapshot::deletion::Manager>(std::move(lookups), std::move(notifier), logger);
  if (subvol_cleaner_) subvol_cleaner_->SetOnChangeHook(deletions_->ChangeHook());
  resource_cleaner_->SetPreAnnounceFn(deletions_->PreAnnounceFn());
}

void WireSnapshotPaths(orvane::application::Application& app, Sundrel& s) {
  s.snapshot = std::make_unique<SnapshotFamily>(
      app, SnapshotFamily::Peers{
               .zdc = *s.zdc, .pools = *StoragePoolsOf(s), .service_paths = &s.console.service_paths});
}

}  // namespace sundrel::cmd
