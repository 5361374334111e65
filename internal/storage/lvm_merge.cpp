// The merge of one reported pool into its cached pool, with the events it
// raises, the late "failed"/"atRisk" event and the cache-policy revert.

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/storage/firmware_tools.h"
#include "internal/storage/lvm_scrub.h"
#include "internal/storage/lvm_service.h"

namespace sundrel::storage {

using Lock = std::unique_lock<std::shared_mutex>;
using RLock = std::shared_lock<std::shared_mutex>;

namespace {

// Empty strings and a zero action in the report mean "not told" and leave the cached value. The
// other copied fields are overwritten even when empty, so a report without members clears the
// list. The group's id, number and remnant_reason are not touched, and MergePool still reads them
// after this call.
void UpdateGroupFrom(LvmRaidGroup& g, const LvmRaidGroup& r) {
  if (!r.device.empty()) g.device = r.device;
  if (r.action != 0) g.action = r.action;
  if (!r.current_level.empty()) g.current_level = r.current_level;
  if (!r.config_level.empty()) g.config_level = r.config_level;
  g.current_protection = r.current_protection;
  g.expected_protection = r.expected_protection;
  g.recommended_disk_size = r.recommended_disk_size;
  g.is_ssd_cache = r.is_ssd_cache;
  g.progress = r.progress;
  g.estimate = r.estimate;
  g.members = r.members;
}

}  // namespace

// Returns the names of the member disks that explain a failed pool, in member order. It takes the
// disk cache's lock and then each disk's lock, and copies what it needs so that the matching below
// runs without locks.
std::vector<DiskName> LvmService::CollectBtrfsFailedDisks(const std::vector<std::string>& members) {
  std::vector<DiskName> out;
  if (members.empty()) return out;
  auto dc = DiskCache();
  std::map<std::string, DiskState> states;
  std::map<std::string, DiskName> names;
  {
    RLock l(dc->mu);
    for (const auto& [_, d] : dc->disks) {
      RLock dl(d->mu);
      // A disk without a device gets no entry, so a member that pointed at it is later treated as
      // missing.
      if (!d->device.empty()) states[d->device] = d->State();
    }
    names = dc->device_to_disk_name;
  }
  std::set<std::string> seen;
  for (const auto& m : members) {
    auto [dev, ok] = ParseDeviceFromMember(m);
    // Several groups can name the same device, for example through different partitions that parse
    // to one disk; only the first counts.
    if (!ok || !seen.insert(dev).second) continue;
    auto st = states.find(dev);
    // A device the disk cache no longer knows counts as failed, just like one in a bad state.
    bool failed = st == states.end() || st->second == kDiskStateFailed || st->second == kDiskStateAtRisk;
    auto name = names.find(dev);
    // A failed device without a known name is left out, so the result can be empty although a disk
    // did fail. MergePool and PublishPoolEventWithRetry take an empty result as "ask again".
    if (failed && name != names.end()) out.push_back(name->second);
  }
  return out;
}

// Works in two halves. Under c's lock it merges the report and stores each event as a value; after
// unlocking it refreshes the disk and slot mappings, publishes, and starts background work.
// Publishing outside the lock lets a subscriber lock the pool without deadlock.
void LvmService::MergePool(const LvmPoolPtr& c, const LvmPoolPtr& p) {
  std::vector<std::string> members;
  PoolStatusChangedEvent status_ev;
  bool status_deferred = false;
  bool status_entered = false;
  std::optional<PoolUsageChangedEvent> usage_ev;
  std::optional<PoolMountStatusChangedEvent> mount_ev;
  std::optional<CacheStatusChangedEvent> cache_ev;
  std::optional<PoolActionCompletedEvent> action_ev;
  std::optional<ScrubCompletedEvent> scrub_done_ev;
  std::optional<ScrubProgressEvent> progress_ev;
  std::optional<PoolIOStatUpdatedEvent> iostat_ev;
  bool start_revert = false;
  std::shared_ptr<std::stop_source> revert_source;

  // The reported pool is this pass's own record, seen by no other task:
  // it is read without its lock, so no two pool locks are ever held.
  {
    Lock l(c->mu);
    // Members are taken before the merge, so a disk that has dropped out of the new report can
    // still be named as failed.
    for (const auto& [_, g] : c->raid_groups) members.insert(members.end(), g.members.begin(), g.members.end());
    // The old status must be saved before any line below changes it. The new status, mount point
    // and failed disks are filled in later.
    status_ev = PoolStatusChangedEvent{c->number, c->id, c->status, {}, {}, {}};
    PoolMountStatusChangedEvent mount{c->number, c->id, c->mount_status, p->mount_status, p->mount_point};
    CacheStatusChangedEvent cache{c->number, {}, c->id, {}, {}, {}};
    std::uint64_t old_usage = c->usage;
    bool mount_differs = c->mount_status != p->mount_status;

    c->mount_status = p->mount_status;
    c->capacity = p->capacity;
    c->usage = p->usage;

    // Without a cached cache the old status stays empty, so a cache that first appears is reported
    // as a change from empty to its status.
    if (c->cache) cache.old_status = c->cache->status;
    // While an operation overrides the cache status, the cached status is kept and a report
    // without a cache does not drop the existing one. During creation the mode, usage and hit
    // rates are left alone too.
    if (c->override_cache_status == kCacheStatusCreating) {
      cache.status = c->cache ? c->cache->status : "";
      if (c->cache && p->cache) {
        c->cache->type = p->cache->type;
        c->cache->devices = p->cache->devices;
        c->cache->size = p->cache->size;
        c->cache->active_raid_group_id = p->cache->active_raid_group_id;
      }
    } else if (c->override_cache_status == kCacheStatusRemoving || c->override_cache_status == kCacheStatusFormatting) {
      cache.status = c->cache ? c->cache->status : "";
      if (c->cache && p->cache) {
        auto& cc = *c->cache;
        const auto& pc = *p->cache;
        cc.type = pc.type;
        cc.mode = pc.mode;
        cc.devices = pc.devices;
        cc.size = pc.size;
        cc.used_size = pc.used_size;
        cc.dirty_size = pc.dirty_size;
        cc.read_hit_rate = pc.read_hit_rate;
        cc.write_hit_rate = pc.write_hit_rate;
        cc.active_raid_group_id = pc.active_raid_group_id;
      }
    } else {
      // With no override the report wins entirely, so a report without a cache removes it here.
      c->cache = p->cache;
      cache.status = c->cache ? c->cache->status : "";
      // The stored stop source doubles as the mark of a pending revert. Passes that still see the
      // transferring status therefore start no second one until RevertCachePolicy clears it.
      if (c->cache && c->cache->status == kCacheStatusTransferring && !c->cache_dirty_cleaning &&
          !c->cache_policy_revert_cancel) {
        revert_source = std::make_shared<std::stop_source>();
        c->cache_policy_revert_cancel = revert_source;
        start_revert = true;
      }
    }

    if (p->type != kPoolTypeNone) c->type = p->type;

    if (!p->status.empty()) {
      // A running operation owns the status, and only formatting and erasing get through.
      // Otherwise a failed setup or removal sticks until something outside this merge changes it.
      if (c->is_executing) {
        if (p->status == kPoolStatusFormatting || p->status == kPoolStatusErasing) c->status = p->status;
      } else if (c->status != kPoolStatusCannotSetup && c->status != kPoolStatusRemovalFailed) {
        // A report without an id is trusted only if the pool has exactly one group or no device
        // yet. With two groups and a known device, such a report leaves the status as it was.
        if (!p->id.empty() || c->raid_groups.size() == 1 || c->device.empty()) c->status = p->status;
      }
    }
    if (!p->name.empty()) c->name = p->name;
    if (!p->device.empty()) c->device = p->device;
    if (!p->mount_point.empty()) c->mount_point = p->mount_point;
    bool io_new = false;
    if (p->io_stat.timestamp != Time{}) {
      // The same sample can be reported in several passes; only a new timestamp raises an event.
      io_new = p->io_stat.timestamp != c->io_stat.timestamp;
      c->io_stat = p->io_stat;
    }
    c->active_raid_group_id = p->active_raid_group_id;

    std::map<std::int32_t, std::vector<std::string>> finished;
    std::vector<std::string> finished_scrubs;
    std::vector<ScrubRaidGroupProgress> progress;
    for (const auto& [rid, r] : p->raid_groups) {
      // Cache groups follow the report: unknown ones are added here and vanished ones erased
      // further down. Other groups are only updated, and an unknown one is ignored.
      if (r.is_ssd_cache) {
        auto it = c->raid_groups.find(rid);
        if (it != c->raid_groups.end()) {
          UpdateGroupFrom(it->second, r);
        } else {
          c->raid_groups[rid] = r;
        }
        continue;
      }
      auto it = c->raid_groups.find(rid);
      if (it == c->raid_groups.end()) continue;
      LvmRaidGroup& g = it->second;
      std::string sync = ReadMDSyncAction(g.device, options_.sys_block);
      std::int32_t done_action = 0;
      // Compares the reported action with the cached one, so it must run before UpdateGroupFrom
      // overwrites g. Cached repairing and reported none, for instance, means that a repair has
      // just ended.
      if (r.action == kRaidSyncActionNone &&
          (g.action == kRaidSyncActionSyncing || g.action == kRaidSyncActionRepairing ||
           g.action == kRaidSyncActionExpanding))
        done_action = g.action;
      // A frozen sync also reports no action, but it is a pause and not the end of the scrub.
      if (r.action == kRaidSyncActionNone && g.action == kRaidSyncActionChecking && !g.device.empty() &&
          sync != "frozen")
        finished_scrubs.push_back(g.device);
      if (r.action == kRaidSyncActionChecking && !g.device.empty())
        progress.push_back(ScrubRaidGroupProgress{"", g.device, r.progress, r.estimate});
      // A leftover group turns a plain failure into the more exact status. This has to come before
      // remnant_reason is cleared below.
      if (c->status == kPoolStatusFailed) {
        if (g.remnant_reason == kRemnantReasonRemoval) c->status = kPoolStatusRemovalFailed;
        else if (g.remnant_reason == kRemnantReasonCreation) c->status = kPoolStatusCannotSetup;
      }
      // One checking group is enough to make a fully operational pool scrubbing. The frozen test
      // comes second so that it can still turn that into paused.
      if (c->status == kPoolStatusFullyOperational && !progress.empty()) c->status = kPoolStatusScrubbing;
      if ((c->status == kPoolStatusScrubbing || c->status == kPoolStatusFullyOperational) && sync == "frozen")
        c->status = kPoolStatusScrubbingPaused;
      UpdateGroupFrom(g, r);
      if (done_action != 0) {
        auto& list = finished[done_action];
        list.insert(list.end(), r.members.begin(), r.members.end());
      }
      // A device or name in the report shows that the pool exists, so the group is no longer a
      // leftover. A database error is only logged and the merge goes on.
      if ((!p->device.empty() || !p->name.empty()) && !g.remnant_reason.empty()) {
        g.remnant_reason.clear();
        // The cached number is the group's; the firmware's position is not.
        RaidGroupDB row;
        row.id = g.id;
        row.number = g.number;
        row.storage_pool_id = c->id;
        try {
          UpdateDBRaidGroups(*db_, {row}, options_.db_retry);
        } catch (const std::exception& e) {
          logger_.Errorf("update pool - update raid group in db err: {}, raid group: {} ", e.what(), g.id);
        }
      }
    }

    // After a resume the report may still say fully operational for a while, and until the
    // deadline this is shown as scrubbing. With a deadline of 12:00:10, such a report at 12:00:04
    // becomes scrubbing; at 12:00:11 the deadline is dropped and the status stands. Seeing a real
    // scrub also ends the window.
    if (c->scrub_resuming_until != Time{}) {
      if (c->status == kPoolStatusScrubbing) {
        c->scrub_resuming_until = Time{};
      } else if (c->status == kPoolStatusFullyOperational && std::chrono::system_clock::now() < c->scrub_resuming_until) {
        c->status = kPoolStatusScrubbing;
      } else if (std::chrono::system_clock::now() >= c->scrub_resuming_until) {
        c->scrub_resuming_until = Time{};
      }
    }

    status_ev.status = c->status;
    status_ev.mount_point = c->mount_point;
    if (status_ev.status != status_ev.old_status) {
      // These two statuses need the list of failed disks, which is collected after c's lock is
      // released.
      if (c->status == kPoolStatusAtRisk || c->status == kPoolStatusFailed) {
        status_deferred = true;
      } else {
        status_entered = true;
      }
    }
    if (c->usage != old_usage) usage_ev = PoolUsageChangedEvent{c->number, c->id, c->capacity, c->usage};
    if (mount_differs) mount_ev = mount;
    if (cache.old_status != cache.status) cache_ev = cache;

    std::erase_if(c->raid_groups,
                  [&](const auto& kv) { return kv.second.is_ssd_cache && !p->raid_groups.count(kv.first); });

    if (!finished.empty()) {
      auto names = DiskCache()->GetDeviceNameMap();
      for (const auto& [action, list] : finished) {
        // Groups that finished the same action share one event: two repaired groups with two named
        // members each give four disks. Without a single known name no event is raised.
        PoolActionCompletedEvent ev{c->number, c->id, action, {}};
        for (const auto& m : list) {
          auto it = names.find(ParseDeviceFromMember(m).first);
          if (it != names.end()) ev.disks.push_back(it->second);
        }
        if (!ev.disks.empty()) action_ev = ev;
      }
    }
    if (!finished_scrubs.empty())
      scrub_done_ev = ScrubCompletedEvent{c->number, c->id, finished_scrubs, {}, std::chrono::system_clock::now()};
    if (!progress.empty()) progress_ev = ScrubProgressEvent{c->id, progress};
    if (io_new) iostat_ev = PoolIOStatUpdatedEvent{c->number, c->id, c->io_stat};
  }

  bool retry = false;
  if (status_deferred) {
    status_ev.failed_disks = CollectBtrfsFailedDisks(members);
    if (!status_ev.failed_disks.empty()) {
      status_entered = true;
    } else {
      retry = true;
    }
  }
  // The mapping is rebuilt after the merge and before publishing, so subscribers find disks and
  // slots already matched to the new groups.
  auto [to_pool, to_group] = PoolCache()->GetDiskMapping();
  DiskCache()->UpdatePools(to_pool, to_group, bus_);
  CacheSlotCache()->UpdatePools(to_pool, to_group, bus_);

  if (status_entered) bus_->Publish(kEventPoolStatusChanged, status_ev);
  if (usage_ev) bus_->Publish(kEventPoolUsageChanged, *usage_ev);
  if (mount_ev) bus_->Publish(kEventPoolMountStatusChanged, *mount_ev);
  if (cache_ev) bus_->Publish(kEventCacheStatusChanged, *cache_ev);
  if (action_ev) bus_->Publish(kEventPoolActionCompleted, *action_ev);
  if (scrub_done_ev) bus_->Publish(kEventPoolScrubCompleted, *scrub_done_ev);
  if (progress_ev) bus_->Publish(kEventPoolScrubProgress, *progress_ev);
  if (iostat_ev) bus_->Publish(kEventPoolIOStatUpdated, *iostat_ev);

  vask::ctx::Context service_ctx = ServiceContext();
  if (retry) {
    // The event and members are captured by value because the task outlives this call.
    Go([this, service_ctx, status_ev, members] { PublishPoolEventWithRetry(service_ctx, status_ev, members); });
  }
  if (start_revert) {
    // A child of the service context that the pool's own cancel also ends.
    Go([this, service_ctx, revert_source, c] {
      // If the service is already stopping, the callback runs at once and the revert ends in its
      // first wait.
      std::stop_callback forward(service_ctx.StopToken(), [revert_source] { revert_source->request_stop(); });
      RevertCachePolicy(service_ctx.WithStopToken(revert_source->get_token()), c);
    });
  }
}

// Asks every 50 ms until a failed disk is found. At the deadline the event goes out with an empty
// list, so the status change is still told; a stop during the wait publishes nothing.
void LvmService::PublishPoolEventWithRetry(vask::ctx::Context ctx, PoolStatusChangedEvent event,
                                           std::vector<std::string> members) {
  auto deadline = std::chrono::steady_clock::now() + options_.failed_event_wait;
  for (;;) {
    event.failed_disks = CollectBtrfsFailedDisks(members);
    if (!event.failed_disks.empty() || std::chrono::steady_clock::now() >= deadline) {
      bus_->Publish(kEventPoolStatusChanged, event);
      return;
    }
    if (!SleepFor(ctx.StopToken(), std::chrono::milliseconds(50))) return;
  }
}

void LvmService::RevertCachePolicy(vask::ctx::Context ctx, LvmPoolPtr c) {
  if (!SleepFor(ctx.StopToken(), options_.cache_policy_revert_after)) {
    logger_.Infof("revert cache policy interrupted: {}", "context canceled");
    return;
  }
  bool revert = false;
  std::string id, device;
  {
    RLock l(c->mu);
    // The transfer may have ended, or cleaning begun, during the wait, so the conditions are
    // checked again. The values are copied so that the slow tool runs without the pool's lock.
    revert = c->cache && c->cache->status == kCacheStatusTransferring && !c->cache_dirty_cleaning;
    id = c->id;
    device = c->device;
  }
  if (revert) {
    logger_.Infof("revert cache policy to {} for storage pool {}", "smq", id);
    // The tool gets the operation timeout of its own, not only the service's life.
    auto bounded = ctx.WithTimeout(std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(OperationTimeout()));
    CommandResult r = firmware::StackChangeCachePolicy(bounded, device, "smq").CombinedOutput();
    if (!r.Ok()) logger_.Errorf("failed to revert cache policy: {}, {}", r.error->what(), r.output);
  }
  Lock l(c->mu);
  // Reached also when no revert was needed or the tool failed; clearing the source lets MergePool
  // start a new revert.
  if (c->cache_policy_revert_cancel) {
    c->cache_policy_revert_cancel->request_stop();
    c->cache_policy_revert_cancel.reset();
  }
}

}  // namespace sundrel::storage
