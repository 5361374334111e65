#pragma once

// The statistics family of the start-up: the pools' throughput history,
// read as the rates the ZFS monitor reports or as the totals of the
// LVM/Btrfs firmware, and the disks' history right after it. Both are
// stopped by their teardowns and go in reverse order.
//
//   s.io_stats = std::make_unique<IOStatsFamily>(app, *StorageServiceOf(s), s.console.file_system_type, s.teardowns);
//   if (s.io_stats) latest = s.io_stats->SharedIOStats()->LatestIOStats();

#include <memory>
#include <string>

#include "cmd/sundrel/family_peers_fwd.h"

namespace sundrel::storage::iostat {
class Manager;
}  // namespace sundrel::storage::iostat
namespace sundrel::storage::diskstat {
class Manager;
}  // namespace sundrel::storage::diskstat

namespace sundrel::cmd {

class Teardowns;

class IOStatsFamily {
 public:
  // Builds and starts the pools' statistics of section "ioStat" in the mode
  // of `file_system_type`, registers its teardown, then the disks' of
  // section "diskStat" with theirs. The storage service must outlive the
  // family.
  IOStatsFamily(orvane::application::Application& app, sundrel::storage::Service& storage,
                const std::string& file_system_type, Teardowns& teardowns);
  ~IOStatsFamily();
  IOStatsFamily(const IOStatsFamily&) = delete;
  IOStatsFamily& operator=(const IOStatsFamily&) = delete;

  // Shared with the system routes, which read them.
  const std::shared_ptr<sundrel::storage::iostat::Manager>& SharedIOStats() const { return io_stats_; }
  const std::shared_ptr<sundrel::storage::diskstat::Manager>& SharedDiskStats() const { return disk_stats_; }

 private:
  std::shared_ptr<sundrel::storage::iostat::Manager> io_stats_;
  std::shared_ptr<sundrel::storage::diskstat::Manager> disk_stats_;
};

}  // namespace sundrel::cmd
