#pragma once

// The global hot-spare manager of the ZFS backend: a spare that one pool of
// a location (the console, or one expansion unit) holds stands by for every
// pool there, so each available ("AVAIL") spare is added to the pools of its
// location that lack it. Runs every interval and whenever triggered.
//
//   ZfsHotSpareManager m(logger, {spares_of_pools, location_of_pool, refresh});
//   m.Start();
//   m.TriggerSyncGlobalHotSpare();   // never blocks; one request is kept
//   m.Close();                       // aborts a running add-spare, waits

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_service.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

// Pool name to its spares (device name to spare) that may be shared.
using ZfsPoolSpareMap = std::map<std::string, std::map<std::string, ZfsSpare>>;

struct ZfsHotSpareDeps {
  std::function<ZfsPoolSpareMap()> pool_spares;  // may be empty: nothing to do
  // A pool's location ("main", "exp-<n>"); throws when it has none. Empty:
  // every pool is skipped.
  std::function<std::string(const std::string& pool)> pool_location;
  std::function<void()> refresh;  // after every run; may be empty
};

class ZfsHotSpareManager : public ZfsComponent {
 public:
  ZfsHotSpareManager(vask::logger::Logger logger, ZfsHotSpareDeps deps,
                     std::chrono::nanoseconds interval = std::chrono::seconds(60));
  ~ZfsHotSpareManager() override;

  // Starts the background task; the first run comes with the first trigger
  // or after one interval. A closed manager may be started again.
  void Start() override;
  void Close() override;
  void TriggerSyncGlobalHotSpare();

  // One synchronisation on the caller's task: the error of every failed
  // location joined, or none.
  std::optional<vask::errors::Error> SyncOnce();

 private:
  void Loop(std::stop_token stop);
  std::optional<vask::errors::Error> SyncLocation(const std::string& location, const ZfsPoolSpareMap& pools,
                                                  const std::set<std::string>& available);

  vask::logger::Logger logger_;
  ZfsHotSpareDeps deps_;
  std::chrono::nanoseconds interval_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool triggered_ = false;
  std::mutex run_mu_;  // one synchronisation at a time
  std::optional<std::stop_source> stop_;
  vask::ctx::Context ctx_ = vask::ctx::Background();
  std::jthread thread_;
};

}  // namespace sundrel::storage
