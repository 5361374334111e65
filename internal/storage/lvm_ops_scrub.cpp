// The LVM/Btrfs SMART-test and scrub operations, and the dedup question
// (this backend has no deduplication).

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/storage/errors.h"
#include "internal/storage/lvm_scrub.h"
#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_subtask.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using Lock = std::unique_lock<std::shared_mutex>;
using RLock = std::shared_lock<std::shared_mutex>;

// ---------------------------------------------------------------------------
// SMART tests.

LvmDiskPtr LvmService::FindSmartDisk(const std::string& slot_id, bool is_cache_slot) const {
  return (is_cache_slot ? CacheSlotCache() : DiskCache())->GetDisk(slot_id);
}

void LvmService::OnSmartTestUpdated(const RunningSmartTest& test) {
  const SmartTestDB& rec = test.record;
  LvmDiskPtr d = FindSmartDisk(rec.slot_id, rec.is_cache_slots);
  if (!d) {
    logger_.Warnf("disk not found for SMART test update: slotID={}, isCacheSlots={}", rec.slot_id, rec.is_cache_slots);
    return;
  }
  DiskSmartTestUpdatedEvent event;
  {
    Lock l(d->mu);
    event.type = d->type;
    event.serial = d->serial;
    d->latest_smart_test = rec;
  }
  PublishSmartTestUpdated(*bus_, logger_, std::move(event), rec);
}

void LvmService::CreateSmartTest(const Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                 const SmartTestType& type) {
  logger_.Infof("creating SMART test: slotID={}, isCacheSlots={}, type={}", slot_id, is_cache_slot, type);
  LvmDiskPtr d = FindSmartDisk(slot_id, is_cache_slot);
  if (!d) throw WrapDetail(ErrDiskNotFound(), slot_id);
  std::string device;
  std::string serial;
  {
    RLock l(d->mu);
    device = d->device;
    serial = d->serial;
  }
  if (device.empty()) throw errors::NotFound(fmt::format("disk device not found for slot: {}", slot_id));
  if (auto running = smart_test_manager_->IsTestRunning(slot_id, is_cache_slot)) {
    throw errors::Error(fmt::format("create SMART test: slotID={}, isCacheSlots={}, type={}, err", slot_id,
                                    is_cache_slot, *running),
                        ErrTaskIsProcessing());
  }
  auto update = [this](const RunningSmartTest& t) { OnSmartTestUpdated(t); };
  RunningSmartTest started;
  try {
    started = smart_test_manager_->StartTest(ctx, type, slot_id, is_cache_slot, device, serial, update);
  } catch (const std::exception& e) {
    throw errors::Error("failed to start SMART test", e);
  }
  OnSmartTestUpdated(started);
}

void LvmService::CancelSmartTest(const Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                 const std::string& aborted_by) {
  logger_.Infof("cancelling SMART test: slotID={}, isCacheSlots={}", slot_id, is_cache_slot);
  LvmDiskPtr d = FindSmartDisk(slot_id, is_cache_slot);
  if (!d) throw WrapDetail(ErrDiskNotFound(), slot_id);
  std::string device;
  {
    RLock l(d->mu);
    device = d->device;
  }
  if (device.empty()) throw errors::NotFound(fmt::format("disk device not found for slot: {}", slot_id));
  auto running = smart_test_manager_->IsTestRunning(slot_id, is_cache_slot);
  if (!running) throw errors::NotFound(fmt::format("no SMART test running or queued for slot {}", slot_id));
  try {
    smart_test_manager_->CancelTest(ctx, *running, slot_id, is_cache_slot, device, aborted_by);
  } catch (const std::exception& e) {
    ReportToolError(fmt::format("cancel SMART test err: {}", e.what()));
    throw;
  }
}

void LvmService::RestoreSmartTests() {
  Go([this] {
    if (!SleepFor(ServiceContext().StopToken(), std::chrono::seconds(5))) return;
    smart_test_manager_->Restore(
        [this](const std::string& slot_id, bool is_cache) -> std::tuple<std::string, std::string, bool> {
          LvmDiskPtr d = FindSmartDisk(slot_id, is_cache);
          if (!d) return {"", "", false};
          RLock l(d->mu);
          if (d->device.empty()) return {"", "", false};
          return {d->device, d->serial, true};
        },
        [this](const RunningSmartTest& t) { OnSmartTestUpdated(t); });
  });
}

std::optional<DedupInfo> LvmService::GetPoolDedupInfo(const Context&, const std::string&) { return std::nullopt; }

// ---------------------------------------------------------------------------
// Scrubs.

namespace {

bool Eligible(const LvmRaidGroup& g) {
  return !g.is_ssd_cache && ScrubbableRaidLevels().count(g.current_level) && !g.device.empty();
}

errors::Error NothingTo(std::string_view what) { return WrapDetail(ErrValidationFailed(), what); }

// The devices of the groups whose scrub runs.
std::vector<std::string> ScrubbingDevices(const LvmPool& pool) {
  RLock l(pool.mu);
  std::vector<std::string> out;
  for (const auto& [_, g] : pool.raid_groups) {
    if (g.action == kRaidSyncActionChecking) out.push_back(g.device);
  }
  return out;
}

}  // namespace

void LvmService::StartScrub(const Context&, const std::string& pool_id) {
  LvmPoolPtr pool = PoolCache()->GetPool(pool_id);
  if (!pool) throw ErrPoolNotFound();
  auto start = std::make_shared<SubTaskScrubStart>();
  {
    RLock l(pool->mu);
    if (!ScrubBlockingPoolStatuses().count(pool->status)) {
      for (const auto& [_, g] : pool->raid_groups) {
        if (Eligible(g)) start->devices.push_back(g.device);
      }
    }
  }
  if (start->devices.empty()) throw NothingTo("no eligible RAID groups for scrubbing");
  QueueTask(Task{std::string(kTaskStartScrub), {start}, {}});
}

void LvmService::PauseScrub(const Context&, const std::string& pool_id) {
  LvmPoolPtr pool = PoolCache()->GetPool(pool_id);
  if (!pool) throw ErrPoolNotFound();
  auto pause = std::make_shared<SubTaskScrubPause>();
  pause->devices = ScrubbingDevices(*pool);
  if (pause->devices.empty()) throw NothingTo("no active scrub to pause");
  QueueTask(Task{std::string(kTaskPauseScrub), {pause}, {}});
}

void LvmService::ResumeScrub(const Context&, const std::string& pool_id) {
  LvmPoolPtr pool = PoolCache()->GetPool(pool_id);
  if (!pool) throw ErrPoolNotFound();
  auto resume = std::make_shared<SubTaskScrubResume>();
  resume->pool_id = pool_id;
  resume->devices = FrozenDevicesForLvmPool(*pool, options_.sys_block);
  if (resume->devices.empty()) throw NothingTo("no paused scrub to resume");
  QueueTask(Task{std::string(kTaskResumeScrub), {resume}, {}});
}

void LvmService::CancelScrub(const Context&, const std::string& pool_id) {
  LvmPoolPtr pool = PoolCache()->GetPool(pool_id);
  if (!pool) throw ErrPoolNotFound();
  auto stop = std::make_shared<SubTaskScrubStop>();
  stop->devices = ScrubbingDevices(*pool);
  for (const auto& dev : FrozenDevicesForLvmPool(*pool, options_.sys_block)) {
    if (std::find(stop->devices.begin(), stop->devices.end(), dev) == stop->devices.end()) stop->devices.push_back(dev);
  }
  if (stop->devices.empty()) throw NothingTo("no active or paused scrub to cancel");
  QueueTask(Task{std::string(kTaskCancelScrub), {stop}, {}});
}

}  // namespace sundrel::storage
