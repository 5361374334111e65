// The LVM/Btrfs pool and raid-group operations: each checks the request
// against the caches, builds one task of stack-tool steps and queues it;
// the outcome arrives as the task's event. Raid-group level changes and
// clean-ups run the tool themselves.

#include <set>

#include <fmt/format.h>

#include "internal/storage/errors.h"
#include "internal/storage/firmware_tools.h"
#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_subtask.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using RLock = std::shared_lock<std::shared_mutex>;

namespace {

std::string Join(const std::vector<std::string>& ids) { return vask::strings::Join(ids, ","); }

Metadata Target(int number) { return {{std::string(kSubTaskMetaTargetNumber), number}}; }

// Pool statuses whose raid groups may be cleaned: the space is broken or gone.
bool BrokenPoolStatus(const PoolStatus& s) {
  return s == kPoolStatusCannotSetup || s == kPoolStatusRemovalFailed || s == kPoolStatusStorageNotFound;
}

}  // namespace

void LvmService::CreatePool(const PoolCreateOpts& opts) {
  if (opts.raid_groups.empty()) throw WrapDetail(ErrValidationFailed(), "raidGroups is required");
  std::vector<std::string> all_slots;
  for (const auto& g : opts.raid_groups) all_slots.insert(all_slots.end(), g.slot_ids.begin(), g.slot_ids.end());
  // Held first, then checked: no other operation can take a slot between.
  auto hold = HoldSlots(all_slots);
  CheckSlotsFree(all_slots);

  LvmPoolPtr tmp = CreatePoolCache(opts.prefer_level);
  try {
    int number = 0;
    {
      RLock l(tmp->mu);
      number = tmp->number;
    }
    Task task{std::string(kTaskCreatePool), {}, {}};
    for (std::size_t i = 0; i < opts.raid_groups.size(); ++i) {
      const auto& g = opts.raid_groups[i];
      if (i == 0) {
        auto create = std::make_shared<SubTaskCreatePool>();
        create->tmp_pool_id = tmp->id;
        create->pool_number = number;
        create->raid_level = opts.prefer_level;
        create->disks = Join(g.slot_ids);
        create->metadata = Target(1);
        create->send_error = options_.send_error;
        task.sub_tasks.push_back(create);
      } else {
        auto add = std::make_shared<SubTaskAddRaidGroup>();
        add->raid_level = opts.prefer_level;
        add->disks = Join(g.slot_ids);
        add->metadata = Target(static_cast<int>(i) + 1);
        add->send_error = options_.send_error;
        task.sub_tasks.push_back(add);
      }
    }
    task.metadata[std::string(kTaskMetaPoolNumber)] = number;
    task.metadata[std::string(kTaskMetaDisks)] = DiskCache()->GetNames(all_slots);
    QueueTask(std::move(task), std::move(hold));
  } catch (...) {
    PoolCache()->DeletePool(tmp->id);
    throw;
  }
}

void LvmService::UpdatePool(const PoolUpdateOpts& opts) {
  LvmPoolPtr pool = PoolCache()->GetPool(opts.pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), opts.pool_id);
  std::vector<std::string> new_slots;
  for (const auto& g : opts.new_raid_groups) new_slots.insert(new_slots.end(), g.slot_ids.begin(), g.slot_ids.end());
  for (const auto& g : opts.expand_raid_groups) new_slots.insert(new_slots.end(), g.slot_ids.begin(), g.slot_ids.end());
  auto hold = HoldSlots(new_slots);
  CheckSlotsFree(new_slots);

  PoolStatus previous;
  try {
    previous = pool->UpdateStatus(std::string(kPoolStatusUpdating), *bus_);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update pool status to updating: {}", e.what());
    throw;
  }
  try {
    Task task{std::string(kTaskUpdatePool), {}, {}};
    int pool_number = 0;
    std::string pool_id;
    RaidLevel level;
    {
      RLock l(pool->mu);
      if (pool->id.empty()) throw errors::Invalid(fmt::format("pool {} id is empty", opts.pool_id));
      pool_number = pool->number;
      pool_id = pool->id;
      level = opts.prefer_level ? *opts.prefer_level : pool->raid_level;

      // New groups take the lowest numbers that no group carries and that
      // this request has not given yet.
      std::set<int> used;
      for (const auto& [_, g] : pool->raid_groups) used.insert(g.number);
      auto next_free = [&] {
        int n = 1;
        while (used.count(n)) ++n;
        used.insert(n);
        return n;
      };

      if (opts.prefer_level) {
        for (const auto& [_, g] : pool->raid_groups) {
          if (g.device.empty()) throw errors::Invalid("raid group device is empty");
          if (g.number == 0) throw errors::Invalid("raid group number is 0");
          auto update = std::make_shared<SubTaskUpdateRaidLevel>();
          update->pool_id = opts.pool_id;
          update->raid_level = *opts.prefer_level;
          update->raid_group_device = g.device;
          update->metadata = Target(g.number);
          update->send_error = options_.send_error;
          task.sub_tasks.push_back(update);
        }
      }
      if (!opts.new_raid_groups.empty() && pool->name.empty()) {
        throw errors::Invalid(
            fmt::format("pool {} name is empty: name is required for adding raid groups", opts.pool_id));
      }
      for (const auto& g : opts.new_raid_groups) {
        logger_.Infof("adding raid group: {}, {}, {}", pool->name, pool->raid_level, Join(g.slot_ids));
        auto add = std::make_shared<SubTaskAddRaidGroup>();
        add->pool_id = pool->id;
        add->pool_name = pool->name;
        add->raid_level = level;
        add->disks = Join(g.slot_ids);
        add->metadata = Target(next_free());
        add->send_error = options_.send_error;
        task.sub_tasks.push_back(add);
      }
      if (!opts.expand_raid_groups.empty() &&
          (previous == kPoolStatusScrubbing || previous == kPoolStatusScrubbingPaused)) {
        throw errors::Conflict(fmt::format("cannot expand raid group while pool is {}", previous));
      }
      for (const auto& x : opts.expand_raid_groups) {
        auto it = pool->raid_groups.find(x.raid_group_id);
        if (it == pool->raid_groups.end()) throw WrapDetail(ErrRaidGroupNotFound(), x.raid_group_id);
        if (it->second.device.empty()) throw errors::Invalid("raid group device is empty");
        if (it->second.number == 0) throw errors::Invalid("raid group number is 0");
        auto expand = std::make_shared<SubTaskExpandRaidGroup>();
        expand->raid_group_device = it->second.device;
        expand->disks = Join(x.slot_ids);
        expand->metadata = Target(it->second.number);
        expand->send_error = options_.send_error;
        task.sub_tasks.push_back(expand);
      }
    }
    task.metadata[std::string(kTaskMetaPoolNumber)] = pool_number;
    task.metadata[std::string(kTaskMetaPoolID)] = pool_id;
    task.metadata[std::string(kTaskMetaPreferLevel)] = level;
    QueueTask(std::move(task), std::move(hold));
  } catch (...) {
    RestorePoolStatus(pool, previous);
    throw;
  }
}

void LvmService::DeletePool(const std::string& pool_id) {
  LvmPoolPtr pool = PoolCache()->GetPool(pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), pool_id);
  PoolStatus previous;
  try {
    previous = pool->UpdateStatus(std::string(kPoolStatusRemoving), *bus_);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update pool status to removing: {}", e.what());
    throw;
  }
  try {
    Task task{std::string(kTaskDeletePool), {}, {}};
    int number = 0;
    bool has_cache = false;
    {
      RLock l(pool->mu);
      if (pool->number == 0) throw errors::Invalid("pool number is 0");
      number = pool->number;
      has_cache = pool->cache.has_value();
      auto add = [&](const std::string& device) {
        auto del = std::make_shared<SubTaskDeletePool>();
        del->pool_number = pool->number;
        del->pool_id = pool->id;
        del->pool_device = device;
        del->send_error = options_.send_error;
        task.sub_tasks.push_back(del);
      };
      if (previous == kPoolStatusStorageNotFound) {
        // the space is already gone
      } else if (!pool->device.empty()) {
        logger_.Infof("deleting pool: {}, device {}", pool_id, pool->device);
        add(pool->device);
      } else if (!pool->name.empty()) {
        logger_.Warnf("deleting pool remnant: {}, name {}", pool_id, pool->name);
        add(pool->name);
      } else {
        logger_.Warnf("pool device and name is empty: {}", pool_id);
        for (const auto& [gid, g] : pool->raid_groups) {
          logger_.Warnf("deleting pool remnant raid groups: pool {}, raid group {} ({})", pool_id, gid, g.device);
          if (!g.device.empty()) add(g.device);
        }
      }
    }
    if (task.sub_tasks.empty()) logger_.Warnf("no space cleanup needed for pool: {}", pool_id);
    task.metadata[std::string(kTaskMetaPoolNumber)] = number;
    task.metadata[std::string(kTaskMetaPoolID)] = pool_id;
    task.metadata[std::string(kTaskMetaPoolStatus)] = previous;
    task.metadata[std::string(kTaskMetaHasCache)] = has_cache;
    QueueTask(std::move(task));
  } catch (...) {
    RestorePoolStatus(pool, previous);
    throw;
  }
}

void LvmService::UpdateRaidGroup(const Context& ctx, const std::string& pool_id, const std::string& raid_group_id,
                                 const RaidGroupUpdateOpts& opts) {
  logger_.Infof("updating raid group: {}, {}", pool_id, raid_group_id);
  LvmPoolPtr pool = PoolCache()->GetPool(pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), pool_id);
  RLock l(pool->mu);
  auto it = pool->raid_groups.find(raid_group_id);
  if (it == pool->raid_groups.end()) throw WrapDetail(ErrRaidGroupNotFound(), raid_group_id);
  CommandResult r = firmware::StackUpdateRaid(ctx.WithTimeout(std::chrono::seconds(120)), opts.prefer_level,
                                              it->second.device)
                        .CombinedOutput();
  if (!r.Ok()) {
    ReportToolError(fmt::format("update raid level err: {}", r.error->what()));
    throw errors::Error(r.error->kind(), fmt::format("update raid level err: {}, {}", r.error->what(), r.output));
  }
}

void LvmService::DeleteRaidGroup(const std::string& pool_id, const std::string& raid_group_id) {
  logger_.Infof("deleting raid group: pool {}, raid group {}", pool_id, raid_group_id);
  LvmPoolPtr pool = PoolCache()->GetPool(pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), pool_id);
  int number = 0;
  std::string device;
  {
    // The check and the executing mark are one step, so a pool operation
    // cannot start between them.
    std::unique_lock l(pool->mu);
    auto it = pool->raid_groups.find(raid_group_id);
    if (it == pool->raid_groups.end()) throw WrapDetail(ErrRaidGroupNotFound(), raid_group_id);
    const LvmRaidGroup& g = it->second;
    if (pool->is_executing) {
      throw WrapDetail(ErrValidationFailed(), fmt::format("pool {} operation is currently in progress", pool_id));
    }
    // Only what failed operations left behind may be cleaned: a group
    // without array, a remnant, or a group of a broken pool.
    if (!g.device.empty() && g.remnant_reason.empty() && !BrokenPoolStatus(pool->status)) {
      throw WrapDetail(ErrValidationFailed(), fmt::format("raid group {} is in use", raid_group_id));
    }
    number = g.number;
    device = g.device;
    if (device.empty()) logger_.Warnf("raid group device is empty: {} (number {})", g.id, g.number);
    pool->is_executing = true;
  }
  Go([this, pool, pool_id, raid_group_id, number, device] {
    vask::ctx::Context ctx =
        ServiceContext().WithTimeout(std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(OperationTimeout()));
    RaidGroupRemovedEvent event;
    event.pool_id = pool_id;
    event.raid_group_id = raid_group_id;
    event.raid_group_number = number;
    event.status = std::string(kOperationStatusSuccessful);
    event.timestamp = std::chrono::system_clock::now();
    bool cleaned = true;
    if (!device.empty()) {
      CommandResult r = firmware::SpaceClean(ctx, device).CombinedOutput();
      if (!r.Ok()) {
        logger_.Errorf("delete raid group err: {}, {}", r.error->what(), r.output);
        event.status = std::string(kOperationStatusFailed);
        ReportToolError(fmt::format("delete raid group err: {}, {}", r.error->what(), r.output));
        cleaned = false;
      }
    }
    if (cleaned) {
      PoolCache()->DeleteRaidPoolMap(raid_group_id);
      pool->DeleteRaidGroup(raid_group_id);
      try {
        DeleteDBRaidGroup(*db_, raid_group_id, options_.db_retry);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to delete raid group in db: {}", e.what());
        event.status = std::string(kOperationStatusFailed);
      }
    }
    pool->SetExecuting(false);
    bus_->Publish(kEventRaidGroupRemoved, std::move(event));
  });
}

}  // namespace sundrel::storage
