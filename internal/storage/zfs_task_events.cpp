#include "internal/storage/zfs_task_events.h"

#include <chrono>

#include "internal/storage/zfs_subtask.h"

namespace sundrel::storage {

namespace {

// Zero successes is tested first, so a task with no counted results at all is failed, not
// successful. Two successes and no failure give successful; two and one give partially successful.
OperationStatus Outcome(std::size_t successes, std::size_t failures) {
  if (successes == 0) return std::string(kOperationStatusFailed);
  if (failures == 0) return std::string(kOperationStatusSuccessful);
  return std::string(kOperationStatusPartiallySuccessful);
}

Time Now() { return std::chrono::system_clock::now(); }

DiskName NameOf(const DiskLocation& l) { return DiskName{l.disk_type, l.slot_id, l.enclosure_type, l.enclosure_index}; }

// The raid-group and metadata-group lists of a pool task.
struct GroupFold {
  // Group numbers in the order of the results. Duplicates are kept, so a group with two results
  // counts twice and can stand in both the ok and the failed list.
  std::vector<int> raid_ok, raid_failed, meta_ok, meta_failed;

  void Raid(int number, const SubTaskStatus& s) { Add(raid_ok, raid_failed, number, s); }
  void Meta(int number, const SubTaskStatus& s) { Add(meta_ok, meta_failed, number, s); }
  // Any type other than data, an empty one included, is filed under the metadata groups.
  void ByType(const std::string& group_type, int number, const SubTaskStatus& s) {
    if (group_type == kZFSGroupTypeData) {
      Raid(number, s);
    } else {
      Meta(number, s);
    }
  }
  OperationStatus Status() const {
    return Outcome(raid_ok.size() + meta_ok.size(), raid_failed.size() + meta_failed.size());
  }

 private:
  // A status that neither predicate accepts leaves the number out of both lists, and so out of
  // Status().
  static void Add(std::vector<int>& ok, std::vector<int>& failed, int number, const SubTaskStatus& s) {
    if (IsSubTaskSuccess(s)) ok.push_back(number);
    if (IsSubTaskFailure(s)) failed.push_back(number);
  }
};

// Works for any event type with these four lists and a status, which lets the added and updated
// events share one rule.
template <typename E>
void CopyGroups(E& e, const GroupFold& fold) {
  e.successful_raid_groups = fold.raid_ok;
  e.failed_raid_groups = fold.raid_failed;
  e.successful_metadata_groups = fold.meta_ok;
  e.failed_metadata_groups = fold.meta_failed;
  e.status = fold.Status();
}

Event PoolAdded(const Task& task) {
  PoolAddedEvent e = PoolAddedFromMetadata(task);
  GroupFold fold;
  for (const auto& r : ResultsOf(task)) {
    // The pointer form of any_cast yields null on another type instead of throwing, so this chain
    // selects by exact result type.
    if (const auto* c = std::any_cast<SubTaskZFSCreatePoolResult>(&r)) {
      // Replaces the id taken from the metadata, even when the result's own id is empty.
      e.pool_id = c->pool_id;
      fold.Raid(c->raid_group_number, c->status);
    } else if (const auto* a = std::any_cast<SubTaskZFSAddVdevResult>(&r)) {
      fold.Raid(a->vdev_number, a->status);
    } else if (const auto* s = std::any_cast<SubTaskZFSAddSpecialVdevResult>(&r)) {
      fold.Meta(s->vdev_number, s->status);
    }
  }
  CopyGroups(e, fold);
  return Event::Of(kEventPoolAdded, std::move(e));
}

Event PoolUpdated(const Task& task) {
  PoolUpdatedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  e.pool_id = MetadataValue<std::string>(task.metadata, kTaskMetaPoolID);
  e.timestamp = Now();
  GroupFold fold;
  for (const auto& r : ResultsOf(task)) {
    if (const auto* a = std::any_cast<SubTaskZFSAddVdevResult>(&r)) {
      fold.Raid(a->vdev_number, a->status);
    } else if (const auto* s = std::any_cast<SubTaskZFSAddSpecialVdevResult>(&r)) {
      fold.Meta(s->vdev_number, s->status);
    } else if (const auto* x = std::any_cast<SubTaskZFSExpandVdevResult>(&r)) {
      fold.ByType(x->group_type, x->vdev_number, x->status);
    } else if (const auto* p = std::any_cast<SubTaskZFSExpandReplaceDiskResult>(&r)) {
      fold.ByType(p->group_type, p->vdev_number, p->status);
    }
  }
  CopyGroups(e, fold);
  // Has to follow CopyGroups, which is what sets e.status.
  if (e.status == kOperationStatusPartiallySuccessful) {
    e.partially_successful_type = std::string(kPoolUpdateExpandPartiallySuccessful);
  }
  return Event::Of(kEventPoolUpdated, std::move(e));
}

Event PoolRemoved(const Task& task) {
  PoolRemovedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  e.pool_id = MetadataValue<std::string>(task.metadata, kTaskMetaPoolID);
  e.pool_old_status = MetadataValue<PoolStatus>(task.metadata, kTaskMetaPoolStatus);
  e.has_cache = MetadataValue<bool>(task.metadata, kTaskMetaHasCache);
  e.timestamp = Now();
  std::size_t ok = 0, failed = 0;
  // Whatever is not a success counts as a failure here, unlike in GroupFold, which asks for each
  // separately. A successful deletion with a failed cache reassignment counts 1 and 1, so the
  // removal is partially successful.
  auto count = [&](const SubTaskStatus& s) { IsSubTaskSuccess(s) ? ++ok : ++failed; };
  for (const auto& r : ResultsOf(task)) {
    if (const auto* d = std::any_cast<SubTaskZFSDeletePoolResult>(&r)) count(d->status);
    if (const auto* c = std::any_cast<SubTaskZFSReassignCacheResult>(&r)) count(c->status);
  }
  e.status = Outcome(ok, failed);
  return Event::Of(kEventPoolRemoved, std::move(e));
}

Event DiskReplaced(const Task& task) {
  DiskReplacedEvent e;
  e.timestamp = Now();
  std::size_t ok = 0, failed = 0;
  for (const auto& r : ResultsOf(task)) {
    const auto* p = std::any_cast<SubTaskZFSReplaceDiskResult>(&r);
    if (!p) continue;
    // Each replacement is reported as successful or failed only; partial success can appear only
    // in the overall status.
    const bool success = IsSubTaskSuccess(p->status);
    success ? ++ok : ++failed;
    e.replaces.push_back(DiskReplacedInfo{
        p->pool_id, NameOf(p->old_disk_location), NameOf(p->new_disk_location),
        std::string(success ? kOperationStatusSuccessful : kOperationStatusFailed)});
  }
  e.status = Outcome(ok, failed);
  return Event::Of(kEventDiskReplaced, std::move(e));
}

template <typename Result>
Event HotSpareUpdated(const Task& task, std::string_view action) {
  DiskHotSpareUpdatedEvent e;
  e.slot_id = MetadataValue<std::string>(task.metadata, kTaskMetaSlotID);
  e.type = MetadataValue<DiskType>(task.metadata, kTaskMetaDiskType);
  e.action = std::string(action);
  e.timestamp = Now();
  std::size_t ok = 0, failed = 0;
  for (const auto& r : ResultsOf(task)) {
    const auto* h = std::any_cast<Result>(&r);
    if (!h) continue;
    // A pool the assignment never reached counts as neither.
    if (h->status == kSubTaskStatusSuccessful) ++ok;
    if (h->status == kSubTaskStatusFailed) ++failed;
  }
  // With one pool successful and one unexecuted the counts are 1 and 0, so the event says
  // successful. If none was reached they are 0 and 0, which Outcome turns into failed.
  e.status = Outcome(ok, failed);
  return Event::Of(kEventDiskHotSpareUpdated, std::move(e));
}

// The cache events: "failed" unless a result of the task's own type
// succeeded; a later result's lists replace an earlier one's.
template <typename Result, typename E>
void FoldCache(const Task& task, E& e) {
  e.pool_numbers = MetadataValue<std::vector<int>>(task.metadata, kTaskMetaPoolNumbers);
  e.status = std::string(kOperationStatusFailed);
  e.timestamp = Now();
  for (const auto& r : ResultsOf(task)) {
    const auto* c = std::any_cast<Result>(&r);
    if (!c) continue;
    // Decided at compile time, so the removal event need not have a slot_ids member. For a
    // removal, an empty pool list does not wipe out an earlier one; for the other events it does.
    if constexpr (std::is_same_v<Result, SubTaskZFSRemoveCacheResult>) {
      if (!c->pool_ids.empty()) e.pool_ids = c->pool_ids;
    } else {
      e.pool_ids = c->pool_ids;
      e.slot_ids = c->slot_ids;
    }
    // Once set, success stays: a later failed result does not take it back, and these events never
    // report partial success.
    if (IsSubTaskSuccess(c->status)) e.status = std::string(kOperationStatusSuccessful);
  }
}

Event CacheAdded(const Task& task) {
  CacheAddedEvent e;
  // FoldCache does not touch the modes, so each cache builder sets them itself.
  e.mode = std::string(kCacheModeReadOnly);
  FoldCache<SubTaskZFSCreateCacheResult>(task, e);
  return Event::Of(kEventCacheAdded, std::move(e));
}

Event CacheUpdated(const Task& task) {
  CacheUpdatedEvent e;
  e.old_mode = std::string(kCacheModeReadOnly);
  e.mode = std::string(kCacheModeReadOnly);
  FoldCache<SubTaskZFSUpdateCacheResult>(task, e);
  return Event::Of(kEventCacheUpdated, std::move(e));
}

Event CacheRemoved(const Task& task) {
  CacheRemovedEvent e;
  e.cache_old_mode = std::string(kCacheModeReadOnly);
  e.cache_old_status = MetadataValue<CacheStatus>(task.metadata, kTaskMetaCacheStatus);
  FoldCache<SubTaskZFSRemoveCacheResult>(task, e);
  return Event::Of(kEventCacheRemoved, std::move(e));
}

// The group type an expansion step works on: the grow step names it in
// its own field, the replace step in its metadata.
std::string GroupTypeOf(const SubTask& sub) {
  if (const auto* x = dynamic_cast<const SubTaskZFSExpandVdev*>(&sub)) return x->group_type;
  return MetadataValue<std::string>(sub.GetMetadata(), kSubTaskMetaZFSRaidGroupType);
}

// Builds a result with status unexecuted for a step that did not run, filling in only what is
// known beforehand, such as the target number and group type. The type wrapped in the std::any
// must be exactly the one the step itself returns, because the builders above skip types they do
// not recognise. A step name not listed gives nullopt.
std::optional<std::any> Placeholder(const SubTask& sub) {
  const SubTaskStatus u(kSubTaskStatusUnexecuted);
  const std::string name = sub.Name();
  const int target = MetadataValue<int>(sub.GetMetadata(), kSubTaskMetaTargetNumber);
  // These braces fill the fields by position, so reordering a result struct's members changes what
  // is set here.
  if (name == kSubTaskZFSCreatePool) return SubTaskZFSCreatePoolResult{target, "", "", {}, u};
  if (name == kSubTaskZFSAddVdev) return SubTaskZFSAddVdevResult{target, "", u};
  if (name == kSubTaskZFSAddSpecialVdev) return SubTaskZFSAddSpecialVdevResult{target, "", u};
  if (name == kSubTaskZFSExpandVdev) return SubTaskZFSExpandVdevResult{GroupTypeOf(sub), target, u};
  if (name == kSubTaskZFSExpandReplaceDisk) {
    SubTaskZFSExpandReplaceDiskResult r;
    r.vdev_number = target;
    r.group_type = GroupTypeOf(sub);
    r.status = u;
    return r;
  }
  if (name == kSubTaskZFSReplaceDisk) {
    SubTaskZFSReplaceDiskResult r;
    r.status = u;
    return r;
  }
  if (name == kSubTaskZFSDeletePool) return SubTaskZFSDeletePoolResult{u};
  if (name == kSubTaskZFSDedupTableQuota) return SubTaskZFSDedupTableQuotaResult{u};
  if (name == kSubTaskZFSAssignHotSpare) return SubTaskZFSAssignHotSpareResult{u};
  if (name == kSubTaskZFSRemoveHotSpare) return SubTaskZFSRemoveHotSpareResult{u};
  if (name == kSubTaskZFSCreateCache) return SubTaskZFSCreateCacheResult{{}, {}, u};
  if (name == kSubTaskZFSUpdateCache) return SubTaskZFSUpdateCacheResult{{}, {}, u};
  if (name == kSubTaskZFSReassignCache) return SubTaskZFSReassignCacheResult{{}, {}, u};
  if (name == kSubTaskZFSRemoveCache) return SubTaskZFSRemoveCacheResult{{}, {}, {}, u};
  if (name == kSubTaskZFSScrubStart) return SubTaskZFSScrubStartResult{u};
  if (name == kSubTaskZFSScrubPause) return SubTaskZFSScrubPauseResult{u};
  if (name == kSubTaskZFSScrubResume) return SubTaskZFSScrubResumeResult{u};
  if (name == kSubTaskZFSScrubStop) return SubTaskZFSScrubStopResult{u};
  return std::nullopt;
}

}  // namespace

// Returns nullopt for a task name without an event of its own. Assigning and removing a hot spare
// share one event, told apart by its action.
std::optional<Event> ZfsTaskToEvent(const Task& task) {
  const std::string& n = task.name;
  if (n == kTaskCreatePool) return PoolAdded(task);
  if (n == kTaskUpdatePool) return PoolUpdated(task);
  if (n == kTaskDeletePool) return PoolRemoved(task);
  if (n == kTaskReplaceDisk) return DiskReplaced(task);
  if (n == kTaskAssignHotspare) return HotSpareUpdated<SubTaskZFSAssignHotSpareResult>(task, kDiskHotSpareActionAssigned);
  if (n == kTaskRemoveHotspare) return HotSpareUpdated<SubTaskZFSRemoveHotSpareResult>(task, kDiskHotSpareActionRemoved);
  if (n == kTaskCreateCache) return CacheAdded(task);
  if (n == kTaskUpdateCache) return CacheUpdated(task);
  if (n == kTaskRemoveCache) return CacheRemoved(task);
  return std::nullopt;
}

std::vector<std::any> ZfsGetUnexecuted(const Task& task, int failed_index) {
  std::vector<std::any> out;
  // Starts just after the failed step: with five steps and failed_index 2, steps 3 and 4 are
  // covered. A negative index covers the whole task, and the last index gives an empty list. The
  // sign is tested before the cast, since -2 as a size_t would become a huge start and skip
  // everything.
  for (std::size_t i = failed_index < 0 ? 0 : static_cast<std::size_t>(failed_index) + 1; i < task.sub_tasks.size();
       ++i) {
    // Null steps and those without a placeholder are left out, so positions in the returned list
    // need not match positions in sub_tasks.
    if (!task.sub_tasks[i]) continue;
    if (auto p = Placeholder(*task.sub_tasks[i])) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace sundrel::storage
