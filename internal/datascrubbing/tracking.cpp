// The manager's half that follows the pools: the start-up walk, recovery of
// the runs a pool still has, default schedules of new pools, interruption of
// runs whose pool can no longer scrub, the wait for missing storage and the
// schedules of removed pools.
#include <fmt/format.h>

#include "internal/cron/scheduler.h"
#include "internal/datascrubbing/manager.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::datascrubbing {
namespace {

model::Time Now() { return std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now()); }

// Exact match: a status outside the set, even an empty one, counts as not disruptive, and
// OnPoolEvent then treats the pool as ready.
bool IsDisruptive(std::string_view status) {
  static const std::set<std::string, std::less<>> kStatuses{"atRisk",    "failed",    "syncing",
                                                            "removing",  "updating",  "expanding",
                                                            "suspended", "repairing", "replacing"};
  return kStatuses.count(status) > 0;
}

// A run the devices still hold becomes "in-progress"; a save failure only
// leaves it "pending".
void AdvancePending(Repository& repo, TaskRun& run, const vask::logger::Logger& log) {
  if (run.run.status != model::kRunStatusPending) return;
  // The caller's object changes before the save, so it can say in-progress while the stored row
  // does not. started_at becomes the time of this recovery.
  run.run.status = model::kRunStatusInProgress;
  run.run.started_at = Now();
  try {
    repo.UpdateRun(run);
  } catch (const std::exception& e) {
    log.Errorf("failed to advance stale pending run {} to in-progress: {}", run.run.basic.id.String(), e.what());
  }
}

}  // namespace

// Test and mark are one step under init_mu_: when a status event and the recovery timer meet on
// one pool, exactly one gets true and recovers it.
bool Manager::MarkInitialized(const std::string& pool_id) {
  std::lock_guard l(init_mu_);
  return initialized_pools_.insert(pool_id).second;
}

std::vector<std::string> Manager::StartupWalk(const std::vector<storage::Pool>& pools) {
  std::vector<std::string> ids;
  for (const auto& p : pools) {
    ids.push_back(p.id);
    if (p.status == storage::kPoolStatusStorageNotFound) {
      deps_.logger.Infof("data scrubbing: pool {} is storageNotFound at init, deferring recovery", p.id);
      // The pool stays unmarked, so a healthy status can still bring its first recovery through
      // OnPoolDiscovered before the timer does.
      StartPendingRecoveryTimer(p.id);
      continue;
    }
    MarkInitialized(p.id);
    try {
      RecoverPool(p);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("failed to recover scrub run for pool {}: {}", p.id, e.what());
    }
  }
  return ids;
}

bool Manager::PoolHasPausedScrub(const storage::Pool& pool) {
  if (deps_.fs_type == "ZFS") {
    for (const auto& g : pool.raid_groups) {
      if (g.is_scrubbing_paused) return true;
    }
    return false;
  }
  // An unset frozen_devices means no pause is known; testing it first avoids calling an empty
  // hook.
  return deps_.tools.frozen_devices && !deps_.tools.frozen_devices(pool).empty();
}

// Settles the stored active run by what the devices report: kept if a scrub runs or is paused,
// finalized otherwise. Both device checks come before the pending one, as a pending run whose
// devices already scrub must go on, not be interrupted.
void Manager::RecoverPool(const storage::Pool& pool) {
  auto run = repo_.GetActiveRun(pool.id);
  if (!run) return;
  bool running = false;
  for (const auto& g : pool.raid_groups) {
    // One data group is enough. A group flagged both active and paused does not count here: beside
    // one that is only active the pool is running, alone it falls to the paused check.
    if (!g.is_ssd_cache && g.is_scrubbing_active && !g.is_scrubbing_paused) running = true;
  }
  if (running) {
    AdvancePending(repo_, *run, deps_.logger);
    deps_.logger.Infof("scrub still running for pool {} after restart", pool.id);
    return;
  }
  if (PoolHasPausedScrub(pool)) {
    AdvancePending(repo_, *run, deps_.logger);
    deps_.logger.Infof("scrub is paused for pool {} after restart", pool.id);
    return;
  }
  const std::string run_id = run->run.basic.id.String();
  // No scrub is left on the devices, so a pending run is closed without a report; a run already
  // started goes on to have its statistics collected.
  if (run->run.status == model::kRunStatusPending) {
    deps_.logger.Warnf("finalizing stale pending run {} for pool {} as interrupted", run_id, pool.id);
    return FinalizeRun(*run, kScrubInterrupted, std::nullopt);
  }
  deps_.logger.Warnf("finalizing stale scrub run {} for pool {}", run_id, pool.id);
  std::pair<std::string, Report> result;
  if (deps_.fs_type == "ZFS") {
    result = CollectZFSScrubStats(pool.id, pool.number, run_id);
  } else {
    std::vector<std::string> devices;
    for (const auto& g : pool.raid_groups) {
      if (!g.is_ssd_cache && !g.device.empty()) devices.push_back(g.device);
    }
    result = CollectScrubStats(devices);
  }
  FinalizeRun(*run, result.first, result.second);
}

void Manager::SubscribeToPoolEvents() {
  auto sub = vask::observer::subscriber::NewClosable([this](const std::any& v) { OnPoolEvent(v); });
  for (auto topic : {storage::kEventPoolStatusChanged, storage::kEventPoolAdded, storage::kEventPoolRemoved}) {
    deps_.storage->EventObservable(topic)->Register(sub);
  }
  subscriptions_.push_back(sub);
}

void Manager::OnPoolEvent(const std::any& value) {
  // The pointer form of any_cast yields null for another type instead of throwing, so an unknown
  // event is ignored.
  if (const auto* e = std::any_cast<storage::PoolStatusChangedEvent>(&value)) {
    if (e->status == storage::kPoolStatusStorageNotFound) return OnPoolStorageNotFound(e->pool_id);
    if (IsDisruptive(e->status)) return OnPoolStatusDisruptive(e->pool_id, e->status);
    return OnPoolDiscovered(e->pool_id);
  }
  if (const auto* e = std::any_cast<storage::PoolAddedEvent>(&value)) return OnPoolAdded(e->pool_id);
  if (const auto* e = std::any_cast<storage::PoolRemovedEvent>(&value)) return OnPoolRemoved(e->pool_id);
}

// True only for the call that takes the timer out. False also covers a timer that has fired, as
// ForceRecoverPool erases its own entry.
bool Manager::CancelPendingRecovery(const std::string& pool_id) {
  std::lock_guard l(pending_recovery_mu_);
  auto it = pending_recovery_timers_.find(pool_id);
  if (it == pending_recovery_timers_.end()) return false;
  timers_->Remove(it->second);
  pending_recovery_timers_.erase(it);
  return true;
}

void Manager::OnPoolDiscovered(const std::string& pool_id) {
  if (CancelPendingRecovery(pool_id)) {
    deps_.logger.Infof("data scrubbing: cancelled pending recovery timer for pool {} (pool is now ready)", pool_id);
  }
  // Later healthy statuses stop here until the pool is removed. The mark is set before the
  // lookups, so a failure below is logged and not retried by the next status event.
  if (!MarkInitialized(pool_id)) return;
  std::string err;
  auto pool = FindPool(pool_id, &err);
  if (!err.empty()) {
    deps_.logger.Errorf("data scrubbing: failed to get storage for pool {}: {}", pool_id, err);
    return;
  }
  if (pool) {
    try {
      RecoverPool(*pool);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("data scrubbing: failed to recover pool {}: {}", pool_id, e.what());
    }
  }
  model::DataScrubbingConfig cfg;
  try {
    cfg = repo_.GetConfig(pool_id);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("data scrubbing: failed to get config for pool {}: {}", pool_id, e.what());
    // Going on would apply a default-built schedule, the very value OnPoolRemoved passes to clear
    // a pool's schedule.
    return;
  }
  try {
    deps_.scheduler->ApplySchedule(pool_id, cfg.schedule);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("data scrubbing: failed to apply schedule for pool {}: {}", pool_id, e.what());
  }
}

// The defaults are saved before OnPoolDiscovered runs, because that reads the configuration back
// and applies it. A failed lookup skips the defaults, but discovery is still tried.
void Manager::OnPoolAdded(const std::string& pool_id) {
  std::string err;
  auto pool = FindPool(pool_id, &err);
  if (!err.empty()) deps_.logger.Errorf("data scrubbing: failed to get storage for new pool {}: {}", pool_id, err);
  bool eligible = false;
  if (pool) {
    if (deps_.fs_type == "ZFS") {
      eligible = true;
    } else {
      // A pool announced while its arrays are still being read may not know
      // their levels yet: the level it is built at stands in.
      bool any = false, all = true;
      for (const auto& g : pool->raid_groups) {
        if (g.is_ssd_cache) continue;
        any = true;
        const std::string& level = !g.current_level.empty() ? g.current_level
                                   : !g.config_level.empty() ? g.config_level
                                                             : pool->prefer_level;
        if (level != storage::kRaidLevel5 && level != storage::kRaidLevel6) all = false;
      }
      // `any` is needed because `all` stays true when nothing was checked: a pool with no groups,
      // or only SSD cache ones, gets no default. RAID 5 beside RAID 6 qualifies; RAID 5 beside
      // another level does not.
      eligible = any && all;
    }
  }
  if (eligible) {
    model::DataScrubbingConfig cfg;
    cfg.pool_id = pool_id;
    cfg.schedule = DefaultScrubSchedule(std::chrono::system_clock::now());
    try {
      repo_.UpsertConfig(cfg);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("data scrubbing: failed to seed default config for pool {}: {}", pool_id, e.what());
    }
    try {
      deps_.scheduler->ApplySchedule(pool_id, cfg.schedule);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("data scrubbing: failed to apply default schedule for pool {}: {}", pool_id, e.what());
    }
  }
  OnPoolDiscovered(pool_id);
}

// Cancelling and finalizing are caught separately, so a failed cancel still lets the run be closed
// as interrupted. A pool with no active run gets no cancel and no notification.
void Manager::OnPoolStatusDisruptive(const std::string& pool_id, const std::string& status) {
  std::optional<TaskRun> run;
  try {
    run = repo_.GetActiveRun(pool_id);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("data scrubbing: failed to get active run for pool {}: {}", pool_id, e.what());
    return;
  }
  if (!run) return;
  const std::string run_id = run->run.basic.id.String();
  deps_.logger.Warnf("data scrubbing: pool {} entered {}, cancelling active scrub run {}", pool_id, status, run_id);
  try {
    deps_.storage->CancelScrub(vask::ctx::Background(), pool_id);
  } catch (const std::exception& e) {
    deps_.logger.Warnf("data scrubbing: cancel scrub for pool {}: {}", pool_id, e.what());
  }
  try {
    FinalizeRun(*run, kScrubInterrupted, std::nullopt);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("data scrubbing: failed to finalize interrupted scrub run {}: {}", run_id, e.what());
  }
  NotifyStatusChanged(pool_id, kRuntimeInProgress, kRuntimeIdle);
}

void Manager::OnPoolStorageNotFound(const std::string& pool_id) {
  bool initialized = false;
  {
    std::lock_guard l(init_mu_);
    initialized = initialized_pools_.count(pool_id) > 0;
  }
  // An initialized pool has lost storage it had, so its run is interrupted at once; for one not
  // yet initialized the storage may still appear, so its run is left alone until the timer.
  if (initialized) return OnPoolStatusDisruptive(pool_id, std::string(storage::kPoolStatusStorageNotFound));
  deps_.logger.Infof("data scrubbing: pool {} is storageNotFound, deferring recovery and starting 10-min timer",
                     pool_id);
  StartPendingRecoveryTimer(pool_id);
}

void Manager::StartPendingRecoveryTimer(const std::string& pool_id) {
  std::lock_guard l(pending_recovery_mu_);
  // A repeated storageNotFound leaves the first deadline standing instead of pushing it back.
  if (pending_recovery_timers_.count(pool_id)) return;
  const auto at = deps_.clock->Now() + deps_.pending_recovery_delay;
  // The period is 24 * 365 * 100 = 876,000 hours, so the time that matters is `at`. The entry is
  // stored under the lock ForceRecoverPool takes first, so a callback on another thread cannot
  // look for it too early.
  pending_recovery_timers_[pool_id] = timers_->AddEvery(std::chrono::hours(24 * 365 * 100), at, 1,
                                                        [this, pool_id] { ForceRecoverPool(pool_id); });
}

void Manager::ForceRecoverPool(const std::string& pool_id) {
  {
    std::lock_guard l(pending_recovery_mu_);
    pending_recovery_timers_.erase(pool_id);
  }
  // If the pool turned up in the meantime, OnPoolDiscovered has marked it and nothing is left to
  // do.
  if (!MarkInitialized(pool_id)) return;
  deps_.logger.Warnf("data scrubbing: pool {} still storageNotFound after timeout, forcing recovery", pool_id);
  std::string err;
  auto pool = FindPool(pool_id, &err);
  if (!err.empty()) {
    deps_.logger.Errorf("data scrubbing: forced recovery for pool {}: failed to get storage: {}", pool_id, err);
    return;
  }
  if (pool) {
    try {
      RecoverPool(*pool);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("data scrubbing: forced recovery for pool {} failed: {}", pool_id, e.what());
    }
    return;
  }
  // A pool that cannot be found is replaced by one with just an id. Having no groups, it never
  // counts as running, so unless a pause is reported its active run gets finalized.
  storage::Pool empty;
  empty.id = pool_id;
  try {
    RecoverPool(empty);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("data scrubbing: forced recovery (empty) for pool {} failed: {}", pool_id, e.what());
  }
}

// Cancelling first keeps a waiting timer from marking the pool again after the erase. With the
// mark gone, a pool that returns under the same id is recovered and scheduled afresh.
void Manager::OnPoolRemoved(const std::string& pool_id) {
  if (CancelPendingRecovery(pool_id)) {
    deps_.logger.Infof("data scrubbing: cancelled pending recovery timer for pool {} (pool removed)", pool_id);
  }
  {
    std::lock_guard l(init_mu_);
    initialized_pools_.erase(pool_id);
  }
  try {
    deps_.scheduler->ApplySchedule(pool_id, model::DataScrubbingSchedule{});
  } catch (const std::exception& e) {
    deps_.logger.Errorf("data scrubbing: failed to remove schedule for pool {}: {}", pool_id, e.what());
  }
}

}  // namespace sundrel::datascrubbing
