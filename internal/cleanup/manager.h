#pragma once

// The data-retention cleanup: keeps the service's own derived and temporary
// data on each provisioned pool within a share of the pool's size. A run
// removes what every house keeper must remove, then prunes, keeper by
// keeper, each pool whose retained data exceeds `usageLimit` until it is at
// or below `pruneTargetRate`. Each run is a row of `cleanups`; unforced runs
// closer together than 95 % of `interval` are refused with ErrTooSoon.
//
//   cleanup::Manager m(log, Section(app, "dataRetention"), db, pools, zdc, console.service_paths);
//   m.Append(streaming, archives, uploads, thumbnails);
//   try { m.Clean(false); } catch (const std::exception& e) { if (!IsTooSoon(e)) ... }

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/model/pooljob/pool_job.h"
#include "internal/storage/multipool/manager.h"
#include "vask/config/section.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}  // namespace vask::database
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::cleanup {

// The pools of the multi-pool manager with their provision states.
using PoolsFn = std::function<std::vector<storage::multipool::StoragePool>()>;

class Manager {
 public:
  // Reads `interval` (24 hours when it does not parse), `usageLimit` and
  // `pruneTargetRate` (0 when missing) of the section. The daemon client
  // and the pools' service folders outlive the manager.
  Manager(vask::logger::Logger log, const vask::config::Section& section, std::shared_ptr<vask::database::DB> db,
          PoolsFn pools, client::Daemon& zdc, const zdpath::ServicePaths& paths);

  template <typename... S>
  void Append(S... services) {
    (services_.push_back(std::move(services)), ...);
  }

  // One run; none when no pool is provisioned. Throws ErrTooSoon (unless
  // forced) and the errors that end a run: listing pools, the run's row, a
  // pool's total quota.
  std::optional<model::Cleanup> Clean(bool force);

  std::chrono::nanoseconds Interval() const { return interval_; }
  double UsageLimit() const { return usage_limit_; }
  double PruneTargetRate() const { return prune_target_rate_; }

 private:
  struct PoolUsage {
    std::string id;
    std::int64_t usage = 0;
    std::int64_t reduced = 0;
    std::int64_t total = 0;
    double Ratio() const;
  };
  void AfterLastCleanup();
  std::vector<PoolUsage> GetUsage(const std::vector<std::string>& pool_ids,
                                  std::vector<std::unique_ptr<housekeeper::HouseKeeper>>& keepers);
  void CleanSpaces(std::vector<PoolUsage>& pools, std::vector<std::unique_ptr<housekeeper::HouseKeeper>>& keepers);

  std::chrono::nanoseconds interval_;
  double usage_limit_ = 0;
  double prune_target_rate_ = 0;
  vask::logger::Logger log_;
  std::mutex lock_;  // held for a whole run
  std::shared_ptr<vask::database::DB> db_;
  std::vector<std::shared_ptr<housekeeper::CleanService>> services_;
  PoolsFn pools_;
  client::Daemon* zdc_;
  const zdpath::ServicePaths& paths_;
};

}  // namespace sundrel::cleanup
