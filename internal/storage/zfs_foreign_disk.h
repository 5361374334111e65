#pragma once

// The foreign-disk detector of the ZFS backend: a disk moved in from another
// ZFS system still carries that system's pool label, and a cache disk may
// carry partitions labelled for another pool. Disks and cache disks that
// serve no pool and are optimal are queued here; the detector asks the pool
// tool for each one's label (or partitions) and marks the disk foreign when
// a name belongs to no pool of this console.
//
//   ZfsForeignDiskDetector d(logger, disks, pools, refresh, bus);
//   d.Start();                 // one pool refresh, then two workers
//   d.CheckDisks({disk});      // never blocks; a full queue drops the list
//   d.Close();                 // cancels, waits for every running check
//
// At most `max_checks` labels are read at once and one disk is never checked
// twice at the same time; a failing label command is retried on the given
// schedule within 60 s before it counts as "no foreign data".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/command.h"
#include "internal/storage/event_bus.h"
#include "internal/storage/zfs_disk_cache.h"
#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_service.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"
#include "vask/workers/task_group.h"

namespace sundrel::storage {

// The back-off between attempts of one check (vask/retry): 1 s growing to
// 3 s, at most 15 retries, all attempts within `limit`.
struct ZfsRetrySchedule : vask::retry::Policy {
  ZfsRetrySchedule()
      : vask::retry::Policy{.initial = std::chrono::seconds(1),
                            .max_interval = std::chrono::seconds(3),
                            .max_retries = 15} {}
  std::chrono::nanoseconds limit = std::chrono::seconds(60);
};

// Runs `attempt` until it succeeds, the retries are used up or `ctx` ends;
// the last attempt's result (or the context's error when it ended first).
CommandResult RetryZfsDiskDetection(const vask::ctx::Context& ctx, const ZfsRetrySchedule& schedule,
                                    const std::function<CommandResult(const vask::ctx::Context&)>& attempt);

class ZfsForeignDiskDetector : public ZfsComponent {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  ZfsForeignDiskDetector(vask::logger::Logger logger, ZfsDiskCache& disks, ZfsPoolCache& pools,
                         std::function<void()> refresh, EventBus& bus, ZfsRetrySchedule schedule = {},
                         int max_checks = 4);
  ~ZfsForeignDiskDetector() override;

  // Refreshes the pool cache (when a refresh was given), then starts the
  // workers. A closed detector may be started again.
  void Start() override;
  // Cancels, stops the workers and waits until no check runs.
  void Close() override;
  void CheckDisks(const std::vector<std::shared_ptr<ZfsDisk>>& disks);
  void CheckCacheDisks(const std::vector<std::shared_ptr<ZfsCacheSlot>>& slots);

  // The verdicts, on the caller's task (what a check task runs).
  bool DiskHasForeignData(const vask::ctx::Context& ctx, const std::string& slot_id, std::uint32_t slot_index,
                          std::optional<std::uint32_t> enclosure);
  bool CacheDiskHasForeignData(const vask::ctx::Context& ctx, const std::string& slot_id, const std::string& dev_id);

 private:
  template <typename T>
  struct Queue {
    std::deque<std::vector<std::shared_ptr<T>>> lists;
  };
  // Queues the list without waiting; a full queue drops it with the warning
  // (a format taking the list's length).
  template <typename T>
  void Offer(Queue<T>& queue, const std::vector<std::shared_ptr<T>>& list, std::string_view full_warning);
  // The next list, waiting for one; none once stopping.
  template <typename T>
  std::optional<std::vector<std::shared_ptr<T>>> Pop(Queue<T>& queue, std::stop_token stop);
  void DiskWorker(std::stop_token stop);
  void CacheWorker(std::stop_token stop);
  // Starts `check` as a task of its own for `key` once fewer than the
  // limit run (the keys being checked count them); false when stopping or
  // `key` is already being checked.
  bool Spawn(const std::string& key, std::function<void(const vask::ctx::Context&)> check, std::stop_token stop);
  bool KnownPool(const std::string& name) const;

  vask::logger::Logger logger_;
  ZfsDiskCache& disks_;
  ZfsPoolCache& pools_;
  std::function<void()> refresh_;
  EventBus& bus_;
  ZfsRetrySchedule schedule_;
  int max_checks_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  Queue<ZfsDisk> disk_queue_;
  Queue<ZfsCacheSlot> cache_queue_;
  std::set<std::string> checking_;
  vask::ctx::Context ctx_ = vask::ctx::Background();
  // The two workers and the running checks of one opening (a stopped group
  // stays stopped, so Start makes a new one); the checks' context stops with
  // it. Last: its tasks use everything above.
  std::unique_ptr<vask::workers::TaskGroup> tasks_;
};

}  // namespace sundrel::storage
