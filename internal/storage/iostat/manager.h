#pragma once

// The throughput history of the storage pools: the samples the storage
// service publishes ("pool.iostat.updated") become one row of `io_stats`
// per pool and bin (one minute by default), kept 169 hours by default, with
// binned queries over a time range and the latest sample of every pool.
//
//   Manager m(log, db, Section("ioStat", ...));
//   m.StartV2(storage, zfs ? RecorderMode::kInstantaneous : RecorderMode::kCumulative);
//   auto rows = m.QueryIOStats(pool_id, std::chrono::minutes(5), from, to);
//   m.Stop();                                   // waits for the pending writes
//
// Instantaneous samples carry the rates themselves (a bin's row holds the
// rates of the first sample after the bin); cumulative ones carry growing
// KB totals, and a row holds the rate between the bin's first point and the
// sample that closes it. Bins follow the local wall clock. The event path
// does no database work: rows are written, and the history pruned at each
// local hour, in background tasks that Stop waits for. No entry point
// throws but QueryIOStats, with the database error.

#include <chrono>
#include <memory>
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

namespace sundrel::storage::iostat {

// How the samples of the storage service are read. Any other value keeps
// only the latest sample of each pool and writes no history.
enum class RecorderMode : int {
  kCumulative = 0,
  kInstantaneous = 1,
};

// One row of `io_stats`, or one bin of a query (then without a pool).
struct IOStat {
  double read_kbps = 0;
  double write_kbps = 0;
  std::string storage_pool_id;
  Time timestamp{};

  bool operator==(const IOStat&) const = default;
};

class Manager {
 public:
  Manager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db, const vask::config::Section& section,
          ManagerOptions options = {});
  ~Manager();  // stops
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Records the service's "pool.iostat.updated" samples read in `mode`.
  // Started already: the warning "already started", nothing else.
  void StartV2(storage::Service& service, RecorderMode mode);
  // The same over the observable of those samples.
  void Start(std::shared_ptr<vask::observer::subject::Observable> observable, RecorderMode mode);
  // Ends the subscription, waits for the pending writes and prunings, and
  // forgets every bin. Not started: the warning "not start yet".
  void Stop();

  // The last accepted sample of every pool in memory, in no order.
  std::vector<IOStat> LatestIOStats() const;
  // The rows of [start, end) averaged in bins of the interval's whole
  // minutes counted from 2001-01-01, ascending; only the pool's rows while
  // started, every pool's otherwise. Throws the database error.
  std::vector<IOStat> QueryIOStats(const std::string& pool_id, Duration interval, Time start, Time end) const;

  const HistorySettings& Settings() const { return settings_; }
  // Returns once the writes and prunings started so far have ended.
  void WaitForWrites() { life_.BackgroundTasks().Wait(); }

 private:
  struct Recorder;

  vask::logger::Logger log_;
  std::shared_ptr<vask::database::DB> db_;
  HistorySettings settings_;
  ManagerOptions options_;
  Lifecycle<Recorder> life_;
};

}  // namespace sundrel::storage::iostat
