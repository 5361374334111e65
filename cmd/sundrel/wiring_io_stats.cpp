// The statistics histories: the pools' throughput, read as the rates the
// ZFS monitor reports or as the totals of the LVM/Btrfs firmware, and the
// disks' history right after it.
#include <memory>
#include <string>

#include "cmd/sundrel/io_stats_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/storage/diskstat/manager.h"
#include "internal/storage/iostat/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/service.h"

namespace sundrel::cmd {

IOStatsFamily::IOStatsFamily(orvane::application::Application& app, sundrel::storage::Service& storage,
                             const std::string& file_system_type, Teardowns& teardowns) {
  namespace st = sundrel::storage;
  const auto log = app.Logger("iostat");
  io_stats_ = std::make_shared<st::iostat::Manager>(log, app.RawDB(), Section(app, "ioStat"));
  if (file_system_type == st::kFileSystemTypeZFS) {
    log.Info("starting iostat manager for ZFS");
    io_stats_->StartV2(storage, st::iostat::RecorderMode::kInstantaneous);
  } else {
    if (file_system_type == st::kFileSystemTypeBtrfs) {
      log.Info("starting iostat manager for BTRFS V2");
    } else {
      log.Warnf("unknown filesystem type: {}, defaulting to BTRFS V2", file_system_type);
    }
    io_stats_->StartV2(storage, st::iostat::RecorderMode::kCumulative);
  }
  // Nothing to stop once the family is gone (each stops as it goes).
  teardowns.Add("stopping iostat manager...", [weak = std::weak_ptr(io_stats_)] {
    if (auto m = weak.lock()) m->Stop();
  });

  disk_stats_ =
      std::make_shared<st::diskstat::Manager>(app.Logger("diskstat"), app.RawDB(), Section(app, "diskStat"));
  disk_stats_->Start(storage);
  teardowns.Add("stopping disk stat manager...", [weak = std::weak_ptr(disk_stats_)] {
    if (auto m = weak.lock()) m->Stop();
  });
}

IOStatsFamily::~IOStatsFamily() = default;

std::unique_ptr<IOStatsFamily> WireIOStats(orvane::application::Application& app, const StorageFamily* storage,
                                           const sundrel::consolecontext::ConsoleContext& console,
                                           Teardowns& teardowns) {
  if (!storage || !storage->Service()) return nullptr;
  return std::make_unique<IOStatsFamily>(app, *storage->Service(), console.file_system_type, teardowns);
}

}  // namespace sundrel::cmd
