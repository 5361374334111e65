#pragma once

// The history of every disk and cache-slot disk: temperature, throughput,
// bad sectors and remaining life span, one row of `disk_stats` per disk
// (slot and serial) and bin (one minute by default), kept 745 hours by
// default, from the storage service's "disk.stat.updated".
//
//   Manager m(log, db, Section("diskStat", ...));
//   m.Start(storage);
//   auto rows = m.QueryDiskStats(pool_id, std::chrono::minutes(5), from, to);  // "" = every disk
//   m.Stop();
//
// The rates come from the disk's cumulative totals as in the pool
// statistics (internal/storage/iostat); a disk that reports no IO
// statistics gets one row per bin with null rates, at the first event of
// each bin. Rows are written, and the history pruned at each local hour, in
// background tasks that Stop waits for. No entry point throws but
// QueryDiskStats, with the database error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/iostat/bins.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}  // namespace vask::database
namespace sundrel::storage {
class Service;
}  // namespace sundrel::storage

namespace sundrel::storage::diskstat {

using iostat::Duration;
using iostat::ManagerOptions;
using iostat::Time;

// One row of `disk_stats`, or one result row of a query.
struct DiskStat {
  double temperature = 0;
  std::optional<double> read_kbps;  // none: the disk reports no IO statistics
  std::optional<double> write_kbps;
  std::uint32_t bad_sector_count = 0;
  std::optional<std::uint32_t> life_span;
  std::vector<std::string> storage_pool_ids;
  std::string slot_id;
  std::string serial;
  std::string type;
  bool is_cache_slots = false;
  Time timestamp{};

  bool operator==(const DiskStat&) const = default;
};

class Manager {
 public:
  Manager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db, const vask::config::Section& section,
          ManagerOptions options = {});
  ~Manager();  // stops
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Records the service's "disk.stat.updated". Started already: the warning
  // "already started", nothing else.
  void Start(storage::Service& service);
  // The same over the observable of those events.
  void Start(std::shared_ptr<vask::observer::subject::Observable> observable);
  // Ends the subscription, waits for the pending writes and prunings, and
  // forgets every disk. Not started: the warning "not started yet".
  void Stop();

  // The rows of [start, end) in bins of the interval's whole minutes counted
  // from 2001-01-01, one per bin and disk variant (pools, slot, serial, type,
  // cache flag), ascending by bin; only the disks of the pool unless the
  // pool id is empty. Throws the database error.
  std::vector<DiskStat> QueryDiskStats(const std::string& pool_id, Duration interval, Time start, Time end) const;

  const iostat::HistorySettings& Settings() const { return settings_; }
  // Returns once the writes and prunings started so far have ended.
  void WaitForWrites() { life_.BackgroundTasks().Wait(); }

 private:
  struct Recorder;

  vask::logger::Logger log_;
  std::shared_ptr<vask::database::DB> db_;
  iostat::HistorySettings settings_;
  ManagerOptions options_;
  iostat::Lifecycle<Recorder> life_;
};

}  // namespace sundrel::storage::diskstat
