// The pool operations of the ZFS service: creation and deletion of pools,
// and the refusals of the group changes ZFS has no way to carry out.

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_cache_ops.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_subtask.h"
#include "internal/storage/zfs_tools.h"
#include "internal/storage/zfs_util.h"
#include "internal/storage/zfs_validation.h"

namespace sundrel::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Puts the given operation statuses back, unless the operation got through.
class DiskMarks {
 public:
  explicit DiskMarks(EventBus& bus) : bus_(bus) {}
  DiskMarks(const DiskMarks&) = delete;
  DiskMarks& operator=(const DiskMarks&) = delete;
  ~DiskMarks() {
    if (kept_) return;
    for (auto it = marked_.rbegin(); it != marked_.rend(); ++it) it->first->RollbackOperationStatus(it->second, bus_);
  }
  // Marks the disk; refused (ErrTaskIsProcessing) while it carries a mark.
  void Begin(const std::shared_ptr<ZfsDisk>& disk, const DiskOperationStatus& status) {
    auto old = disk->BeginOperation(status, bus_);
    marked_.emplace_back(disk, old);
  }
  // Marks the disk whatever it carries.
  void Set(const std::shared_ptr<ZfsDisk>& disk, const DiskOperationStatus& status) {
    auto old = disk->UpdateOperationStatus(status, bus_);
    marked_.emplace_back(disk, old);
  }
  void Keep() { kept_ = true; }

 private:
  EventBus& bus_;
  std::vector<std::pair<std::shared_ptr<ZfsDisk>, DiskOperationStatus>> marked_;
  bool kept_ = false;
};

// Puts a pool's operation status back, unless the operation got through.
struct PoolMark {
  ZfsPool& pool;
  EventBus& bus;
  PoolOperationStatus previous;
  bool kept = false;
  ~PoolMark() {
    if (!kept) pool.RollbackOperationStatus(previous, bus);
  }
};

// The marks an operation puts on the disks it takes before its task runs.
// A copy rides in the task's metadata, so the marks the steps have not
// taken over are cleared when the last copy goes: when the task ends, also
// when an earlier step failed and the later ones never ran, or when it is
// never queued at all.
class QueuedDiskMarks {
 public:
  QueuedDiskMarks(std::shared_ptr<EventBus> bus, std::vector<std::string_view> cleared)
      : bus_(std::move(bus)), cleared_(std::move(cleared)) {}
  QueuedDiskMarks(const QueuedDiskMarks&) = delete;
  QueuedDiskMarks& operator=(const QueuedDiskMarks&) = delete;
  ~QueuedDiskMarks() {
    for (const auto& disk : disks_) {
      try {
        DiskOperationStatus now;
        {
          std::shared_lock r(disk->mu);
          now = disk->operation_status;
        }
        if (std::find(cleared_.begin(), cleared_.end(), std::string_view(now)) != cleared_.end()) {
          disk->UpdateOperationStatus({}, *bus_);
        }
      } catch (const std::exception&) {
      }
    }
  }
  // Marks the disk; refused (ErrTaskIsProcessing) while it carries a mark.
  void Begin(const std::shared_ptr<ZfsDisk>& disk, const DiskOperationStatus& status) {
    disk->BeginOperation(status, *bus_);
    disks_.push_back(disk);
  }

 private:
  std::shared_ptr<EventBus> bus_;
  std::vector<std::string_view> cleared_;
  std::vector<std::shared_ptr<ZfsDisk>> disks_;
};

constexpr std::string_view kTaskMetaQueuedDiskMarks = "queuedDiskMarks";

Metadata TargetMeta(int target) { return Metadata{{std::string(kSubTaskMetaTargetNumber), target}}; }

// One spare step per pool, for the disk at `where`.
template <typename Step>
Task SpareTask(std::string_view name, const std::vector<std::string>& pools, const DiskLocation& where,
               const std::string& slot_id, const DiskType& type) {
  Task task{std::string(name), {}, {}};
  for (const auto& pool : pools) {
    auto step = std::make_shared<Step>(ZfsSubTaskDeps{});
    step->pool_name = pool;
    step->disk_location = where;
    task.sub_tasks.push_back(std::move(step));
  }
  task.metadata[std::string(kTaskMetaSlotID)] = slot_id;
  task.metadata[std::string(kTaskMetaDiskType)] = type;
  return task;
}

// A disk's location word and type, under its read lock.
std::pair<std::string, DiskType> PlaceOf(const ZfsDisk& disk) {
  std::shared_lock r(disk.mu);
  return {disk.location, disk.type};
}

std::vector<DiskLocation> LocationsOf(const ZfsDiskCache& disks, const std::vector<std::string>& slot_ids) {
  auto out = disks.GetDiskLocations(slot_ids);
  if (out.empty()) throw Error(Kind::kInvalid, "no valid disk locations");
  return out;
}

}  // namespace

void ZfsService::SubmitTask(Task task, std::string_view name) {
  std::lock_guard l(conn_mu_);
  try {
    if (!task_handler_) throw Error(Kind::kUnavailable, "multiple task handler is closed");
    task_handler_->SubmitTask(ctx_, std::move(task));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to submit task {}: {}", name, e.what());
    throw;
  }
}

void ZfsService::CreatePool(const PoolCreateOpts& opts) {
  // The first raid group becomes the pool; without one there is nothing to
  // create it from.
  if (opts.raid_groups.empty()) {
    throw WrapDetail(ErrValidationFailed(), "pool creation needs at least one raid group");
  }
  std::unique_lock op(operation_mu_);
  try {
    ValidateCreatePool(pool_cache_, disk_cache_, opts);
  } catch (const std::exception& e) {
    throw Error("pool creation validation failed", e);
  }

  std::vector<std::string> slots;
  for (const auto& g : opts.raid_groups) slots.insert(slots.end(), g.slot_ids.begin(), g.slot_ids.end());
  for (const auto& g : opts.metadata_groups) slots.insert(slots.end(), g.slot_ids.begin(), g.slot_ids.end());
  DiskType disk_type;
  if (auto found = GetDisksBySlotIDs(disk_cache_, slots); !found.empty()) disk_type = found.front().type;

  std::shared_ptr<ZfsPool> pool;
  try {
    pool = CreatePoolCache(opts.prefer_level);
  } catch (const std::exception& e) {
    throw Error("create pool cache failed", e);
  }
  const std::string pool_id = pool->id;
  int pool_number = 0;
  {
    std::shared_lock r(pool->mu);
    pool_number = pool->number;
  }
  // From here a failure takes the temporary pool away again; the disk marks
  // go back by themselves.
  struct PoolGuard {
    ZfsPoolCache& cache;
    std::string id;
    bool kept = false;
    ~PoolGuard() {
      if (!kept) cache.DeletePool(id);
    }
  } pool_guard{pool_cache_, pool_id};
  DiskMarks marks(*bus_);
  for (const auto& slot : slots) {
    auto disk = disk_cache_.GetDisk(slot);
    if (!disk) throw WrapDetail(ErrDiskNotFound(), slot);
    marks.Begin(disk, std::string(kDiskOperationStatusInitializing));
  }
  op.unlock();

  ZfsSubTaskDeps deps;
  Task task{std::string(kTaskCreatePool), {}, {}};
  for (std::size_t i = 0; i < opts.raid_groups.size(); ++i) {
    auto locations = LocationsOf(disk_cache_, opts.raid_groups[i].slot_ids);
    const int target = static_cast<int>(i) + 1;
    if (i == 0) {
      auto create = std::make_shared<SubTaskZFSCreatePool>(deps);
      create->tmp_pool_id = create->pool_name = pool_id;
      create->pool_number = pool_number;
      create->raid_level = opts.prefer_level;
      create->disk_locations = std::move(locations);
      create->is_force = opts.is_force;
      create->metadata = TargetMeta(target);
      create->metadata[std::string(kSubTaskMetaDiskType)] = disk_type;
      task.sub_tasks.push_back(std::move(create));
    } else {
      auto add = std::make_shared<SubTaskZFSAddVdev>(deps);
      add->pool_name = pool_id;
      add->raid_level = opts.prefer_level;
      add->disk_locations = std::move(locations);
      add->metadata = TargetMeta(target);
      task.sub_tasks.push_back(std::move(add));
    }
  }
  for (std::size_t i = 0; i < opts.metadata_groups.size(); ++i) {
    auto special = std::make_shared<SubTaskZFSAddSpecialVdev>(deps);
    special->pool_name = pool_id;
    special->disk_locations = LocationsOf(disk_cache_, opts.metadata_groups[i].slot_ids);
    special->metadata = TargetMeta(static_cast<int>(i) + 1);
    task.sub_tasks.push_back(std::move(special));
  }
  if (!opts.metadata_groups.empty()) {
    auto quota = std::make_shared<SubTaskZFSDedupTableQuota>(deps);
    quota->pool_name = pool_id;
    quota->quota = "auto";
    task.sub_tasks.push_back(std::move(quota));
  }
  task.metadata[std::string(kTaskMetaPoolNumber)] = pool_number;
  task.metadata[std::string(kTaskMetaDisks)] = disk_cache_.GetNames(slots);
  SubmitTask(std::move(task), kTaskCreatePool);
  marks.Keep();
  pool_guard.kept = true;
}

namespace {

// The numbers new groups take: each the lowest from 1 that neither an
// existing group nor an earlier new one has.
std::vector<int> NewGroupNumbers(std::vector<int> taken, std::size_t count) {
  std::vector<int> out;
  for (int n = 1; out.size() < count; ++n) {
    if (std::find(taken.begin(), taken.end(), n) != taken.end()) continue;
    out.push_back(n);
    taken.push_back(n);
  }
  return out;
}

}  // namespace

void ZfsService::UpdatePool(const PoolUpdateOpts& opts) {
  UpdatePoolsFromZstgcore();
  auto pool = pool_cache_.GetPool(opts.pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), opts.pool_id);
  if (opts.expand_raid_groups.size() + opts.expand_metadata_groups.size() > 1) {
    throw Error(Kind::kInvalid, "only one expand operation is supported");
  }
  std::unique_lock op(operation_mu_);
  try {
    ValidateUpdatePool(pool_cache_, *pool, disk_cache_, opts);
  } catch (const std::exception& e) {
    throw Error("pool update validation failed", e);
  }
  const auto pool_disks = disk_cache_.GetDisksByPoolID(opts.pool_id);
  const bool adds = !opts.new_raid_groups.empty() || !opts.new_metadata_groups.empty();
  const bool expands = !opts.expand_raid_groups.empty() || !opts.expand_metadata_groups.empty();
  if (!adds && !expands) throw Error(Kind::kInvalid, "no operation specified");
  // A pool with an operation running is not changed under it.
  const auto previous = pool->BeginOperation(
      std::string(adds ? kPoolOperationStatusFormatting : kPoolOperationStatusExpanding), *bus_);
  PoolMark pool_mark{*pool, *bus_, previous};
  // The new disks are taken now, before the lock goes: each step marks its
  // own again only when it starts, and another operation must not take a
  // disk still waiting for its step.
  auto queued = std::make_shared<QueuedDiskMarks>(
      bus_, std::vector<std::string_view>{kDiskOperationStatusInitializing, kDiskOperationStatusExpanding});
  {
    const std::string_view status = adds ? kDiskOperationStatusInitializing : kDiskOperationStatusExpanding;
    auto take = [&](const std::vector<std::string>& slot_ids) {
      for (const auto& slot : slot_ids) {
        auto disk = disk_cache_.GetDisk(slot);
        if (!disk) throw WrapDetail(ErrDiskNotFound(), slot);
        queued->Begin(disk, std::string(status));
      }
    };
    for (const auto& g : opts.new_raid_groups) take(g.slot_ids);
    for (const auto& g : opts.new_metadata_groups) take(g.slot_ids);
    for (const auto& g : opts.expand_raid_groups) take(g.slot_ids);
    for (const auto& g : opts.expand_metadata_groups) take(g.slot_ids);
  }
  op.unlock();

  std::string name;
  RaidLevel level;
  int pool_number = 0;
  std::vector<int> raid_numbers, meta_numbers;
  std::map<std::string, ZfsGroup> raid_groups, meta_groups;
  {
    std::shared_lock r(pool->mu);
    name = pool->name;
    level = pool->raid_level;
    pool_number = pool->number;
    raid_groups = pool->raid_groups;
    meta_groups = pool->metadata_groups;
  }
  for (const auto& [id, g] : raid_groups) raid_numbers.push_back(g.number);
  for (const auto& [id, g] : meta_groups) meta_numbers.push_back(g.number);

  ZfsSubTaskDeps deps;
  Task task{std::string(kTaskUpdatePool), {}, {}};
  const auto raid_targets = NewGroupNumbers(raid_numbers, opts.new_raid_groups.size());
  for (std::size_t i = 0; i < opts.new_raid_groups.size(); ++i) {
    const auto& ids = opts.new_raid_groups[i].slot_ids;
    logger_.Infof("adding vdev: {}", fmt::join(ids, ","));
    auto add = std::make_shared<SubTaskZFSAddVdev>(deps);
    add->pool_name = name;
    add->raid_level = level;
    add->disk_locations = LocationsOf(disk_cache_, ids);
    add->metadata = TargetMeta(raid_targets[i]);
    task.sub_tasks.push_back(std::move(add));
  }
  const auto meta_targets = NewGroupNumbers(meta_numbers, opts.new_metadata_groups.size());
  for (std::size_t i = 0; i < opts.new_metadata_groups.size(); ++i) {
    auto special = std::make_shared<SubTaskZFSAddSpecialVdev>(deps);
    special->pool_name = name;
    special->disk_locations = LocationsOf(disk_cache_, opts.new_metadata_groups[i].slot_ids);
    special->metadata = TargetMeta(meta_targets[i]);
    task.sub_tasks.push_back(std::move(special));
  }
  if (!opts.new_metadata_groups.empty()) {
    auto quota = std::make_shared<SubTaskZFSDedupTableQuota>(deps);
    quota->pool_name = name;
    quota->quota = "auto";
    task.sub_tasks.push_back(std::move(quota));
  }

  // The new disks first take the places of the members in need of repair,
  // one replace step each; the rest grow the group one disk at a time.
  auto expand = [&](const std::map<std::string, ZfsGroup>& groups, const std::string& group_id,
                    const std::vector<std::string>& slot_ids, std::string_view group_type, std::string_view id_key,
                    std::string_view missing) {
    auto it = groups.find(group_id);
    if (it == groups.end()) throw Error(Kind::kNotFound, fmt::format("{} {} not found", missing, group_id));
    const ZfsGroup& group = it->second;
    const auto locations = LocationsOf(disk_cache_, slot_ids);
    const auto repairs = CollectRepairDevicePartitions(pool_disks, group.members, group.id);
    Metadata meta = TargetMeta(group.number);
    meta[std::string(id_key)] = group.id;
    std::size_t i = 0;
    for (; i < repairs.size() && i < locations.size(); ++i) {
      DiskLocation old_location;
      old_location.preferred_device_key = repairs[i];
      if (auto slot = disk_cache_.SlotIDOfDevice(repairs[i])) {
        if (auto disk = disk_cache_.GetDisk(*slot)) old_location = disk->Location();
      }
      auto replace = std::make_shared<SubTaskZFSExpandReplaceDisk>(deps);
      replace->pool_name = name;
      replace->old_disk_location = old_location;
      replace->new_disk_location = locations[i];
      replace->metadata = meta;
      replace->metadata[std::string(kSubTaskMetaZFSRaidGroupType)] = std::string(group_type);
      task.sub_tasks.push_back(std::move(replace));
    }
    for (; i < locations.size(); ++i) {
      auto grow = std::make_shared<SubTaskZFSExpandVdev>(deps);
      grow->pool_name = name;
      grow->group_type = std::string(group_type);
      grow->vdev_name = group.name;
      grow->disk_location = locations[i];
      grow->metadata = meta;
      if (group_type == kZFSGroupTypeMetadata) {
        grow->metadata[std::string(kSubTaskMetaZFSDevicePartition)] =
            group.members.empty() ? std::string() : group.members.front().name;
      }
      task.sub_tasks.push_back(std::move(grow));
    }
  };
  for (const auto& x : opts.expand_raid_groups) {
    expand(raid_groups, x.raid_group_id, x.slot_ids, kZFSGroupTypeData, kSubTaskMetaZFSRaidGroupID, "vdev");
  }
  for (const auto& x : opts.expand_metadata_groups) {
    expand(meta_groups, x.metadata_group_id, x.slot_ids, kZFSGroupTypeMetadata, kSubTaskMetaZFSMetadataGroupID,
           "special vdev");
  }

  task.metadata[std::string(kTaskMetaPoolNumber)] = pool_number;
  task.metadata[std::string(kTaskMetaPoolID)] = opts.pool_id;
  task.metadata[std::string(kTaskMetaQueuedDiskMarks)] = std::shared_ptr<const QueuedDiskMarks>(std::move(queued));
  SubmitTask(std::move(task), kTaskUpdatePool);
  pool_mark.kept = true;
}

void ZfsService::DeletePool(const std::string& pool_id) {
  std::unique_lock op(operation_mu_);
  auto pool = pool_cache_.GetPool(pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), pool_id);
  ValidateDeletePool(*pool);

  // The status before the mark, which is what the outcome event reports.
  PoolStatus old_status;
  {
    std::shared_lock r(pool->mu);
    old_status = pool->Status();
  }
  // A pool with an operation running is not deleted under it; a pool whose
  // creation or removal failed earlier stays deletable.
  const auto previous = pool->BeginOperation(std::string(kPoolOperationStatusRemoving), *bus_);
  PoolMark pool_mark{*pool, *bus_, previous};
  // The disks go back too when the deletion is not queued.
  DiskMarks disk_marks(*bus_);
  for (const auto& d : disk_cache_.GetDisksByPoolID(pool_id)) disk_marks.Set(d, std::string(kDiskOperationStatusErasing));
  op.unlock();

  std::string name;
  bool no_guid = false;
  std::vector<std::string> members;
  PoolStatus derived;
  int number = 0;
  bool has_cache = false;
  {
    std::shared_lock r(pool->mu);
    name = pool->name;
    no_guid = pool->guid.empty();
    for (const auto* groups : {&pool->raid_groups, &pool->metadata_groups}) {
      for (const auto& [id, g] : *groups) {
        for (const auto& m : g.members) members.push_back(m.name);
      }
    }
    number = pool->number;
    has_cache = pool->cache.Present();
  }
  // Under the mark the derived status reads "removing"; the one read before
  // it tells whether the pool's storage is gone.
  derived = old_status;
  // The cache disks serving this pool alone, by the by-id name the pool
  // tool wipes them by.
  std::vector<std::string> cache_devices = ZfsCacheSlotsServingOnly(cache_slot_cache_, pool_id);

  auto del = std::make_shared<SubTaskZFSDeletePool>(ZfsSubTaskDeps{});
  del->pool_name = name;
  del->disk_locations = disk_cache_.GetDiskLocations(ConvertPreferredDeviceKeysToSlotIDs(disk_cache_, members));
  del->cache_slots_to_cleanup = std::move(cache_devices);
  del->skip_delete_by_cli = no_guid;
  del->skip_space_cleanup = derived == kPoolStatusStorageNotFound;
  Task task{std::string(kTaskDeletePool), {del}, {}};
  // The cache the pool shared with others is rebuilt for them.
  if (auto reassign = ZfsReassignCacheAfterDeletion(pool_cache_, cache_slot_cache_, pool_id, has_cache)) {
    task.sub_tasks.push_back(std::move(reassign));
  }
  task.metadata[std::string(kTaskMetaPoolNumber)] = number;
  task.metadata[std::string(kTaskMetaPoolID)] = pool_id;
  task.metadata[std::string(kTaskMetaPoolStatus)] = derived;
  task.metadata[std::string(kTaskMetaHasCache)] = has_cache;
  SubmitTask(std::move(task), kTaskDeletePool);
  pool_mark.kept = true;
  disk_marks.Keep();
}

void ZfsService::ReplaceDisk(const vask::ctx::Context&, const std::string& pool_id, const DiskReplacesOpts& opts) {
  std::unique_lock op(operation_mu_);
  auto pool = pool_cache_.GetPool(pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), pool_id);
  ValidateReplaceDiskRequests(*pool, disk_cache_, opts);
  // A new disk must be free: no pool's member or spare, no operation.
  std::vector<std::string> new_slots;
  for (const auto& r : opts.replaces) new_slots.push_back(r.new_slot_id);
  ValidateFreeDisks(pool_cache_, disk_cache_, new_slots);

  // Marks go back last first, so the pool ends with the status it had.
  struct Marks {
    EventBus& bus;
    std::vector<std::function<void()>> undo;
    bool kept = false;
    ~Marks() {
      if (kept) return;
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    }
  } marks{*bus_};
  std::string name;
  {
    std::shared_lock r(pool->mu);
    name = pool->name;
  }
  ZfsSubTaskDeps deps;
  Task task{std::string(kTaskReplaceDisk), {}, {}};
  for (std::size_t i = 0; i < opts.replaces.size(); ++i) {
    const auto& pair = opts.replaces[i];
    auto old_disk = disk_cache_.GetDisk(pair.old_slot_id);
    if (!old_disk) throw WrapDetail(ErrDiskNotFound(), "slot " + pair.old_slot_id);
    auto new_disk = disk_cache_.GetDisk(pair.new_slot_id);
    if (!new_disk) throw WrapDetail(ErrDiskNotFound(), "slot " + pair.new_slot_id);
    std::string raid_group, metadata_group;
    DiskState old_state;
    {
      std::shared_lock r(old_disk->mu);
      raid_group = old_disk->raid_group_id;
      metadata_group = old_disk->metadata_group_id;
      old_state = old_disk->State();
    }
    const bool repair = old_state == kDiskStateAtRisk || old_state == kDiskStateFailed || old_state == kDiskStateUnusable;
    const PoolOperationStatus pool_status(repair ? kPoolOperationStatusRepairing : kPoolOperationStatusReplacing);
    // The first pair refuses a pool with an operation running; the later
    // ones find the mark of the first.
    const auto pool_before = i == 0 ? pool->BeginOperation(pool_status, *bus_)
                                    : pool->UpdateOperationStatus(pool_status, *bus_);
    marks.undo.push_back([&bus = *bus_, pool, pool_before] { pool->RollbackOperationStatus(pool_before, bus); });
    const auto old_before = old_disk->UpdateOperationStatus(std::string(kDiskOperationStatusReplacing), *bus_);
    marks.undo.push_back([&bus = *bus_, old_disk, old_before] { old_disk->RollbackOperationStatus(old_before, bus); });
    const auto new_before = new_disk->BeginOperation(std::string(kDiskOperationStatusReplacing), *bus_);
    marks.undo.push_back([&bus = *bus_, new_disk, new_before] { new_disk->RollbackOperationStatus(new_before, bus); });

    auto replace = std::make_shared<SubTaskZFSReplaceDisk>(deps);
    replace->pool_name = name;
    replace->old_disk_location = old_disk->Location();
    replace->new_disk_location = new_disk->Location();
    replace->metadata[std::string(kSubTaskMetaZFSRaidGroupID)] = raid_group;
    replace->metadata[std::string(kSubTaskMetaZFSMetadataGroupID)] = metadata_group;
    task.sub_tasks.push_back(std::move(replace));
  }
  op.unlock();
  task.metadata[std::string(kTaskMetaPoolID)] = pool_id;
  SubmitTask(std::move(task), kTaskReplaceDisk);
  marks.kept = true;
}

// The pools a global spare serves: every established pool whose storage
// exists and whose first disk sits where the spare does.
std::vector<std::string> ZfsService::SparePools(const std::string& location) const {
  std::vector<std::string> names;
  for (const auto& pool : pool_cache_.Pools()) {
    std::string id, name;
    {
      std::shared_lock r(pool->mu);
      if (pool->Status() == kPoolStatusStorageNotFound) continue;
      id = pool->id;
      name = pool->name;
    }
    auto disks = disk_cache_.GetDisksByPoolID(id);
    if (disks.empty()) continue;
    std::shared_lock r(disks.front()->mu);
    if (disks.front()->location == location) names.push_back(name);
  }
  return names;
}

void ZfsService::AssignHotspare(const vask::ctx::Context& ctx, const std::string& slot_id) {
  logger_.Infof("assigning hotspare to all pools: {}", slot_id);
  std::unique_lock op(operation_mu_);
  auto disk = disk_cache_.GetDisk(slot_id);
  if (!disk) throw WrapDetail(ErrDiskNotFound(), slot_id);
  if (disk->IsGlobalHotSpare()) throw Error(Kind::kInvalid, fmt::format("disk {} is already a global hotspare", slot_id));
  if (pool_cache_.Pools().empty()) throw Error(Kind::kInvalid, "no storage pools available for hot spare assignment");
  // Preparing wipes the disk: a member, a spare or a disk in an operation
  // is refused first, and so is a disk no pool could take.
  ValidateFreeDisks(pool_cache_, disk_cache_, {slot_id});
  const auto [location, type] = PlaceOf(*disk);
  const auto pools = SparePools(location);
  if (pools.empty()) throw Error(Kind::kInvalid, "no valid pools found for hot spare assignment");
  // The disk is taken before the lock goes, and stays taken while it is
  // wiped and until its task ends.
  auto queued = std::make_shared<QueuedDiskMarks>(bus_, std::vector<std::string_view>{kDiskOperationStatusInitializing});
  queued->Begin(disk, std::string(kDiskOperationStatusInitializing));
  op.unlock();

  const DiskLocation where = disk->Location();
  try {
    InitializeDisksAndGetPartitions(ctx, {where});
  } catch (const std::exception& e) {
    throw Error("failed to initialize disk", e);
  }
  auto task = SpareTask<SubTaskZFSAssignHotSpare>(kTaskAssignHotspare, pools, where, slot_id, type);
  task.metadata[std::string(kTaskMetaQueuedDiskMarks)] = std::shared_ptr<const QueuedDiskMarks>(std::move(queued));
  SubmitTask(std::move(task), kTaskAssignHotspare);
}

void ZfsService::RemoveHotspare(const vask::ctx::Context&, const std::string& slot_id) {
  logger_.Infof("removing hotspare from all pools: {}", slot_id);
  auto disk = disk_cache_.GetDisk(slot_id);
  if (!disk) throw WrapDetail(ErrDiskNotFound(), slot_id);
  if (!disk->IsGlobalHotSpare()) throw Error(Kind::kInvalid, fmt::format("disk {} is not a global hotspare", slot_id));
  const auto [location, type] = PlaceOf(*disk);
  const auto pools = SparePools(location);
  if (pools.empty()) throw Error(Kind::kInvalid, "no valid pools found for hot spare removal");
  const DiskLocation where = disk->Location();
  SubmitTask(SpareTask<SubTaskZFSRemoveHotSpare>(kTaskRemoveHotspare, pools, where, slot_id, type),
             kTaskRemoveHotspare);
}

void ZfsService::ConvertHotspare(const vask::ctx::Context&, const std::string&) {
  throw Error(Kind::kInvalid, "ZFS does not support local hotspare");
}

void ZfsService::Scrub(const std::string& pool_id, ZfsScrubAction action) {
  auto pool = pool_cache_.GetPool(pool_id);
  if (!pool) throw ErrPoolNotFound();
  bool running = false, paused = false;
  {
    std::shared_lock r(pool->mu);
    for (const auto& [id, g] : pool->raid_groups) {
      running = running || (g.is_scrubbing_active && !g.is_scrubbing_paused);
      paused = paused || g.is_scrubbing_paused;
    }
  }
  std::string_view refusal, task_name;
  switch (action) {
    case ZfsScrubAction::kStart:
      task_name = kTaskStartScrub;
      if (running || paused) refusal = "scrub already in progress";
      break;
    case ZfsScrubAction::kPause:
      task_name = kTaskPauseScrub;
      if (!running) refusal = "no active scrub to pause";
      break;
    case ZfsScrubAction::kResume:
      task_name = kTaskResumeScrub;
      if (!paused) refusal = "no paused scrub to resume";
      break;
    case ZfsScrubAction::kStop:
      task_name = kTaskCancelScrub;
      if (!running && !paused) refusal = "no active or paused scrub to cancel";
      break;
  }
  if (!refusal.empty()) throw WrapDetail(ErrValidationFailed(), refusal);
  Task task{std::string(task_name), {std::make_shared<SubTaskZFSScrub>(ZfsSubTaskDeps{}, action, pool_id)}, {}};
  SubmitTask(std::move(task), task_name);
}

void ZfsService::StartScrub(const vask::ctx::Context&, const std::string& pool_id) {
  Scrub(pool_id, ZfsScrubAction::kStart);
}
void ZfsService::PauseScrub(const vask::ctx::Context&, const std::string& pool_id) {
  Scrub(pool_id, ZfsScrubAction::kPause);
}
void ZfsService::ResumeScrub(const vask::ctx::Context&, const std::string& pool_id) {
  Scrub(pool_id, ZfsScrubAction::kResume);
}
void ZfsService::CancelScrub(const vask::ctx::Context&, const std::string& pool_id) {
  Scrub(pool_id, ZfsScrubAction::kStop);
}

void ZfsService::OfflineDisk(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& slot_id) {
  logger_.Infof("offlining disk: pool {}, slot {}", pool_id, slot_id);
  auto [pool, disk] = PoolAndDisk(pool_id, slot_id);
  ValidateOfflineDiskRequest(*pool, disk_cache_, slot_id);
  ChangeMember(ctx, *pool, *disk, false);
}

void ZfsService::OnlineDisk(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& slot_id) {
  logger_.Infof("onlining disk: pool {}, slot {}", pool_id, slot_id);
  auto [pool, disk] = PoolAndDisk(pool_id, slot_id);
  DiskState state;
  std::string key;
  {
    std::shared_lock r(disk->mu);
    state = disk->State();
  }
  key = disk->PreferredDeviceKey();
  if (state != kDiskStateOffline) {
    throw Error(Kind::kInvalid, fmt::format("disk state must be Offline, current state: {}", state));
  }
  if (key.empty()) throw Error(Kind::kInvalid, "device partition not found");
  ChangeMember(ctx, *pool, *disk, true);
}

std::pair<std::shared_ptr<ZfsPool>, std::shared_ptr<ZfsDisk>> ZfsService::PoolAndDisk(const std::string& pool_id,
                                                                                      const std::string& slot_id) {
  auto pool = pool_cache_.GetPool(pool_id);
  if (!pool) throw WrapDetail(ErrPoolNotFound(), pool_id);
  auto disk = disk_cache_.GetDisk(slot_id);
  if (!disk) throw WrapDetail(ErrDiskNotFound(), "slot " + slot_id);
  return {pool, disk};
}

void ZfsService::ChangeMember(const vask::ctx::Context& ctx, ZfsPool& pool, ZfsDisk& disk, bool online) {
  std::string name, id;
  {
    std::shared_lock r(pool.mu);
    name = pool.name;
    id = pool.id;
  }
  const std::string key = disk.PreferredDeviceKey();
  const std::string slot = disk.slot_id;
  const auto run = ctx.WithTimeout(std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(OperationTimeout()));
  const std::string verb = online ? "activate-disk" : "deactivate-disk";
  CommandResult r = (online ? firmware::ZFSPoolActivateDisk(run, name, key)
                            : firmware::ZFSPoolDeactivateDisk(run, name, key)).CombinedOutput();
  if (!r.Ok()) {
    // The pool still needs the disk while it rebuilds: busy, not broken.
    if (!online && r.output.find("no valid replicas") != std::string::npos) {
      logger_.Warnf("cannot offline disk: pool is busy (resilvering), pool {}, slot {}", id, slot);
      throw WrapDetail(ErrTaskIsProcessing(), r.output);
    }
    logger_.Errorf("failed to {} disk: pool {}, slot {}, error: {}, output: {}", online ? "online" : "offline", id,
                   slot, r.error->what(), r.output);
    throw Error(r.error->kind(), fmt::format("zstgcore pool {} failed: {}, output: {}", verb, r.error->what(), r.output),
                r.error->code());
  }
  UpdatePoolsFromZstgcore();
  logger_.Infof("{} disk completed successfully: pool {}, slot {}", online ? "online" : "offline", id, slot);
  DiskPoolChangeEvent e{id, disk.Name(), std::string(kOperationStatusSuccessful), std::chrono::system_clock::now()};
  if (online) {
    bus_->Publish(kEventDiskOnlined, DiskOnlinedEvent{e});
  } else {
    bus_->Publish(kEventDiskOfflined, DiskOfflinedEvent{e});
  }
}

void ZfsService::EraseDisk(const vask::ctx::Context& ctx, const std::string& slot_id) {
  auto disk = disk_cache_.GetDisk(slot_id);
  if (!disk) throw WrapDetail(ErrDiskNotFound(), slot_id);
  std::string pool_id;
  DiskState state;
  {
    std::shared_lock r(disk->mu);
    pool_id = disk->pool_id;
    state = disk->State();
  }
  const std::string key = disk->PreferredDeviceKey();
  const auto run = ctx.WithTimeout(std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(OperationTimeout()));
  if (pool_id.empty()) {
    {
      // The state is read again and the disk marked in one step under the
      // operation lock: a creation that took the disk meanwhile wins.
      std::lock_guard op(operation_mu_);
      {
        std::shared_lock r(disk->mu);
        pool_id = disk->pool_id;
        state = disk->State();
      }
      if (!pool_id.empty() || state != kDiskStateForeign) {
        throw Error(Kind::kInvalid, fmt::format("cannot erase disk {} (state: {}) which is not {} state", slot_id,
                                                state, kDiskStateForeign));
      }
      disk->BeginOperation(std::string(kDiskOperationStatusErasing), *bus_);
    }
    EraseForeignDisk(run, *disk);
    return;
  }
  auto pool = pool_cache_.GetPool(pool_id);
  if (!pool) throw Error(Kind::kNotFound, fmt::format("pool {} not found", pool_id));
  ValidateEraseDiskRequest(*pool, disk_cache_, slot_id);
  std::string name;
  DiskRemovedFromPoolEvent e;
  {
    std::shared_lock r(pool->mu);
    name = pool->name;
    e.pool_number = pool->number;
  }
  e.pool_id = pool_id;
  e.disk_name = disk->Name();
  e.status = std::string(kOperationStatusSuccessful);
  e.timestamp = std::chrono::system_clock::now();
  std::optional<Error> failure;
  {
    // Both marks are cleared again on every way out, after the refresh.
    const PoolOperationStatus repairing(kPoolOperationStatusRepairing);
    pool->UpdateOperationStatus(repairing, *bus_);
    disk->UpdateOperationStatus(std::string(kDiskOperationStatusRepairing), *bus_);
    CommandResult r = firmware::ZFSPoolDeactivateDisk(run, name, key, true).CombinedOutput();
    if (r.Ok()) {
      UpdatePoolsFromZstgcore();
    } else {
      failure = Error(r.error->kind(),
                      fmt::format("remove disk from pool failed: execute command failed: {}, output: {}", r.error->what(),
                                  r.output),
                      r.error->code());
    }
    pool->UpdateOperationStatus({}, *bus_);
    disk->UpdateOperationStatus({}, *bus_);
  }
  if (failure) e.status = std::string(kOperationStatusFailed);
  bus_->Publish(kEventDiskRemovedFromPool, e);
  if (failure) throw *failure;
}

void ZfsService::EraseForeignDisk(const vask::ctx::Context& ctx, ZfsDisk& disk) {
  disk.UpdateOperationStatus(std::string(kDiskOperationStatusErasing), *bus_);
  std::optional<std::uint32_t> enclosure;
  if (disk.enclosure_type == kEnclosureTypeExpansion) enclosure = disk.enclosure_index;
  CommandResult r = firmware::DiskCleanSlots(ctx, {disk.slot_index}, enclosure).CombinedOutput();
  if (!r.Ok()) {
    disk.UpdateOperationStatus({}, *bus_);
    throw Error(r.error->kind(),
                fmt::format("erase foreign disk failed: {}, output: {}", r.error->what(), r.output), r.error->code());
  }
  disk.UpdateHasZFSData(false, *bus_);
  logger_.Infof("cleared HasZFSData flag for disk {} after successful erase", disk.slot_id);
  disk.UpdateOperationStatus({}, *bus_);
  UpdatePoolsFromZstgcore();
}

void ZfsService::UpdateRaidGroup(const vask::ctx::Context&, const std::string&, const std::string&,
                                 const RaidGroupUpdateOpts&) {
  throw Error(Kind::kInvalid, "ZFS does not support changing RAID level after pool creation");
}

void ZfsService::DeleteRaidGroup(const std::string&, const std::string&) {
  throw Error(Kind::kInvalid, "ZFS does not support removing vdevs from pool");
}

}  // namespace sundrel::storage
