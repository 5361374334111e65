// The statistics histories: the pools' throughput, read as the rates the
// ZFS monitor reports or as the totals of the LVM/Btrfs firmware, and the
// disks' history right after it.
#include <memory>
#include <string>

#include "cmd/sundrel/wiring_families.h"
#include "internal/storage/diskstat/manager.h"
#include "internal/storage/iostat/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/service.h"

namespace sundrel::cmd {

void WireIOStats(orvane::application::Application& app, Sundrel& s) {
  namespace st = sundrel::storage;
  if (!s.storage) return;
  const auto log = app.Logger("iostat");
  s.io_stats = std::make_shared<st::iostat::Manager>(log, app.RawDB(), Section(app, "ioStat"));
  const std::string type = s.console.file_system_type;
  if (type == st::kFileSystemTypeZFS) {
    log.Info("starting iostat manager for ZFS");
    s.io_stats->StartV2(*s.storage, st::iostat::RecorderMode::kInstantaneous);
  } else {
    if (type == st::kFileSystemTypeBtrfs) {
      log.Info("starting iostat manager for BTRFS V2");
    } else {
      log.Warnf("unknown filesystem type: {}, defaulting to BTRFS V2", type);
    }
    s.io_stats->StartV2(*s.storage, st::iostat::RecorderMode::kCumulative);
  }
  s.teardowns.Add("stopping iostat manager...", [m = s.io_stats] { m->Stop(); });

  s.disk_stats =
      std::make_shared<st::diskstat::Manager>(app.Logger("diskstat"), app.RawDB(), Section(app, "diskStat"));
  s.disk_stats->Start(*s.storage);
  s.teardowns.Add("stopping disk stat manager...", [m = s.disk_stats] { m->Stop(); });
}

}  // namespace sundrel::cmd
