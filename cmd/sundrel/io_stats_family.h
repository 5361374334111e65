#pragma once

// The statistics family of the start-up: the pools' throughput history,
// read as the rates the ZFS monitor reports or as the totals of the
// LVM/Btrfs firmware, and the disks' history right after it. Both are
// stopped by their teardowns and go in reverse order.
//
//   s.io_stats = WireIOStats(app, s.storage.get(), s.console, s.teardowns);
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

namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class StorageFamily;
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
  // The system routes keep it; its teardown watches it.
  std::shared_ptr<sundrel::storage::iostat::Manager> io_stats_;
  // The system routes keep it; its teardown watches it.
  std::shared_ptr<sundrel::storage::diskstat::Manager> disk_stats_;
};

// Statistics (wiring_io_stats.cpp): the family of the pools' throughput
// history, read as instantaneous rates on ZFS and as cumulative totals
// otherwise, then the disks' history; both stop at teardown. Null without
// the storage service.
std::unique_ptr<IOStatsFamily> WireIOStats(orvane::application::Application& app, const StorageFamily* storage,
                                           const sundrel::consolecontext::ConsoleContext& console,
                                           Teardowns& teardowns);

}  // namespace sundrel::cmd
