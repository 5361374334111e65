/*
 * Builds the one event a finished LVM task yields, working from the task's name, its metadata and
 * its list of type-erased sub-task results. LvmTaskToEvent picks a builder by name, and each
 * builder tries the result types it knows and passes over the others. The pool builders for
 * creation and update fold the statuses per raid group, while the hot-spare builder takes its
 * status from LvmDiskTaskStatus. LvmGetUnexecuted belongs before all this: its placeholders have
 * to be in the results already, because the folds compare their counts with the number of
 * sub-tasks, not of results.
 */
#include "internal/storage/lvm_task_events.h"

#include <chrono>

#include "internal/storage/lvm_subtask.h"

namespace sundrel::storage {

namespace {

// The two raid-group lists and the overall status of a pool task.
struct GroupFold {
  // One entry per result, in result order and with repeats kept: a group that was both converted
  // and expanded appears twice. Status relies on this, since it compares the list's size with a
  // count of sub-tasks.
  std::vector<int> successful;
  std::vector<int> failed;

  // A status that is neither a success nor a failure lands in neither list.
  void Add(int number, const SubTaskStatus& status) {
    if (IsSubTaskSuccess(status)) successful.push_back(number);
    if (IsSubTaskFailure(status)) failed.push_back(number);
  }
  // The empty check comes first, so a task with no sub-tasks is successful although 0 failures
  // also equal 0 sub-tasks. With 3 sub-tasks, failures {2, 3} give partially successful and {1, 2,
  // 3} give failed.
  OperationStatus Status(std::size_t sub_tasks) const {
    if (failed.empty()) return std::string(kOperationStatusSuccessful);
    if (failed.size() == sub_tasks) return std::string(kOperationStatusFailed);
    return std::string(kOperationStatusPartiallySuccessful);
  }
};

Time Now() { return std::chrono::system_clock::now(); }

std::optional<Event> PoolAdded(const Task& task) {
  PoolAddedEvent e = PoolAddedFromMetadata(task);
  GroupFold fold;
  for (const auto& r : ResultsOf(task)) {
    if (const auto* c = std::any_cast<SubTaskCreatePoolResult>(&r)) {
      // The ID is taken whatever the creation's status, so a failed creation still reports the ID
      // its result carries. Results of added groups never replace it.
      e.pool_id = c->pool_id;
      fold.Add(c->raid_group_number, c->status);
    } else if (const auto* a = std::any_cast<SubTaskAddRaidGroupResult>(&r)) {
      fold.Add(a->raid_group_number, a->status);
    }
  }
  e.successful_raid_groups = fold.successful;
  e.failed_raid_groups = fold.failed;
  e.status = fold.Status(task.sub_tasks.size());
  return Event::Of(kEventPoolAdded, std::move(e));
}

std::optional<Event> PoolUpdated(const Task& task) {
  PoolUpdatedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  e.pool_id = MetadataValue<std::string>(task.metadata, kTaskMetaPoolID);
  e.timestamp = Now();
  GroupFold fold;
  // Stays empty until a step fails. It also serves as the memory of a failed level change, which
  // group_step consults for the results that follow.
  PoolUpdatePartiallyType type;
  auto group_step = [&](int number, const SubTaskStatus& status) {
    // After a failed level change the additions and expansions count in
    // neither list.
    if (type == kPoolUpdateLevelPartiallySuccessful) return;
    // Once set, a later success does not clear it. A level failure seen afterwards overwrites it.
    if (IsSubTaskFailure(status)) type = std::string(kPoolUpdateExpandPartiallySuccessful);
    fold.Add(number, status);
  };
  for (const auto& r : ResultsOf(task)) {
    if (const auto* l = std::any_cast<SubTaskUpdateRaidLevelResult>(&r)) {
      // Copied only when the results hold a level change, an unexecuted one included. An update
      // that merely adds or expands groups leaves the level empty even if the metadata names one.
      e.prefer_level = MetadataValue<RaidLevel>(task.metadata, kTaskMetaPreferLevel);
      if (IsSubTaskFailure(l->status)) type = std::string(kPoolUpdateLevelPartiallySuccessful);
      // Level changes go straight to the fold and not through group_step, so those after a failed
      // one are still counted.
      fold.Add(l->raid_group_number, l->status);
    } else if (const auto* a = std::any_cast<SubTaskAddRaidGroupResult>(&r)) {
      group_step(a->raid_group_number, a->status);
    } else if (const auto* x = std::any_cast<SubTaskExpandRaidGroupResult>(&r)) {
      group_step(x->raid_group_number, x->status);
    }
  }
  e.successful_raid_groups = fold.successful;
  e.failed_raid_groups = fold.failed;
  e.status = fold.Status(task.sub_tasks.size());
  // The kind of partial success is dropped when every sub-task failed, because the status then
  // already says everything.
  if (e.status == kOperationStatusPartiallySuccessful) e.partially_successful_type = type;
  return Event::Of(kEventPoolUpdated, std::move(e));
}

std::optional<Event> PoolRemoved(const Task& task) {
  PoolRemovedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  e.pool_id = MetadataValue<std::string>(task.metadata, kTaskMetaPoolID);
  e.pool_old_status = MetadataValue<PoolStatus>(task.metadata, kTaskMetaPoolStatus);
  e.has_cache = MetadataValue<bool>(task.metadata, kTaskMetaHasCache);
  // Starts as successful and can only fall to failed, so a deletion without results counts as
  // successful. There is no partial outcome: one failed or unexecuted deletion among several is
  // enough.
  e.status = std::string(kOperationStatusSuccessful);
  e.timestamp = Now();
  for (const auto& r : ResultsOf(task)) {
    if (const auto* d = std::any_cast<SubTaskDeletePoolResult>(&r); d && IsSubTaskFailure(d->status)) {
      e.status = std::string(kOperationStatusFailed);
    }
  }
  return Event::Of(kEventPoolRemoved, std::move(e));
}

std::optional<Event> CacheAdded(const Task& task) {
  CacheAddedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  // The opposite default to PoolRemoved: without a successful creation among the results the task
  // is reported as failed.
  e.status = std::string(kOperationStatusFailed);
  e.timestamp = Now();
  for (const auto& r : ResultsOf(task)) {
    if (const auto* c = std::any_cast<SubTaskCreateCacheResult>(&r)) {
      e.pool_id = c->pool_id;
      e.mode = c->mode;
      e.slot_ids = c->slot_ids;
      if (IsSubTaskSuccess(c->status)) e.status = std::string(kOperationStatusSuccessful);
    }
  }
  return Event::Of(kEventCacheAdded, std::move(e));
}

std::optional<Event> CacheUpdated(const Task& task) {
  CacheUpdatedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  e.old_mode = MetadataValue<CacheMode>(task.metadata, kTaskMetaCacheMode);
  e.status = std::string(kOperationStatusFailed);
  e.timestamp = Now();
  for (const auto& r : ResultsOf(task)) {
    if (const auto* c = std::any_cast<SubTaskCreateCacheResult>(&r)) {
      // Placeholders for unexecuted creations have an empty pool ID and mode. Without this skip
      // they would wipe out the ID taken from an earlier result, such as the removal before them.
      if (c->pool_id.empty()) continue;
      e.pool_id = c->pool_id;
      e.mode = c->mode;
      if (IsSubTaskSuccess(c->status)) e.status = std::string(kOperationStatusSuccessful);
    } else if (const auto* p = std::any_cast<SubTaskRepairCacheResult>(&r)) {
      if (p->pool_id.empty()) continue;
      e.pool_id = p->pool_id;
      // A repair result carries no mode of its own, so the event gets this fixed one.
      e.mode = std::string(kCacheModeReadWrite);
      if (IsSubTaskSuccess(p->status)) e.status = std::string(kOperationStatusSuccessful);
    } else if (const auto* m = std::any_cast<SubTaskRemoveCacheResult>(&r)) {
      // A removal supplies the pool ID and nothing else; its status has no influence on the event.
      // A failed removal followed by a successful creation therefore reads as successful.
      if (!m->pool_id.empty()) e.pool_id = m->pool_id;
    }
  }
  return Event::Of(kEventCacheUpdated, std::move(e));
}

std::optional<Event> CacheRemoved(const Task& task) {
  CacheRemovedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  e.cache_old_status = MetadataValue<CacheStatus>(task.metadata, kTaskMetaCacheStatus);
  e.cache_old_mode = MetadataValue<CacheMode>(task.metadata, kTaskMetaCacheMode);
  e.status = std::string(kOperationStatusFailed);
  e.timestamp = Now();
  for (const auto& r : ResultsOf(task)) {
    if (const auto* m = std::any_cast<SubTaskRemoveCacheResult>(&r)) {
      // Copied without a check for empty, unlike in CacheUpdated, so a removal that never ran
      // leaves the event without a pool ID.
      e.pool_id = m->pool_id;
      if (IsSubTaskSuccess(m->status)) e.status = std::string(kOperationStatusSuccessful);
    }
  }
  return Event::Of(kEventCacheRemoved, std::move(e));
}

std::optional<Event> HotSpareUpdated(const Task& task, std::string_view action) {
  DiskHotSpareUpdatedEvent e;
  e.slot_id = MetadataValue<std::string>(task.metadata, kTaskMetaSlotID);
  e.type = MetadataValue<DiskType>(task.metadata, kTaskMetaDiskType);
  // This status covers the erase steps of a conversion as well as the assign and remove steps.
  e.status = LvmDiskTaskStatus(task);
  e.action = std::string(action);
  e.timestamp = Now();
  return Event::Of(kEventDiskHotSpareUpdated, std::move(e));
}

// Points at the status inside `r` when it holds exactly an R, else null. The pointer form of
// any_cast does not throw, which lets callers try one type after another. The result is valid only
// as long as `r` is neither changed nor destroyed.
template <typename R>
const SubTaskStatus* StatusAs(const std::any& r) {
  if (const auto* v = std::any_cast<R>(&r)) return &v->status;
  return nullptr;
}

}  // namespace

std::optional<Event> LvmTaskToEvent(const Task& task) {
  const std::string& n = task.name;
  if (n == kTaskCreatePool) return PoolAdded(task);
  if (n == kTaskUpdatePool) return PoolUpdated(task);
  if (n == kTaskDeletePool) return PoolRemoved(task);
  if (n == kTaskCreateCache) return CacheAdded(task);
  if (n == kTaskUpdateCache) return CacheUpdated(task);
  if (n == kTaskRemoveCache) return CacheRemoved(task);
  // The three hot-spare tasks share one builder and differ only in the action it reports.
  if (n == kTaskAssignHotspare) return HotSpareUpdated(task, kDiskHotSpareActionAssigned);
  if (n == kTaskRemoveHotspare) return HotSpareUpdated(task, kDiskHotSpareActionRemoved);
  if (n == kTaskConvertHotspare) return HotSpareUpdated(task, kDiskHotSpareActionConverted);
  return std::nullopt;
}

OperationStatus LvmDiskTaskStatus(const Task& task) {
  const auto& results = ResultsOf(task);
  // Needed before the counts: with no results and no sub-tasks, 0 successes would equal 0
  // sub-tasks and read as successful.
  if (results.empty()) return std::string(kOperationStatusFailed);
  std::size_t ok = 0;
  std::size_t bad = 0;
  for (const auto& r : results) {
    const SubTaskStatus* s = StatusAs<SubTaskAssignHotSpareResult>(r);
    if (!s) s = StatusAs<SubTaskRemoveHotSpareResult>(r);
    if (!s) s = StatusAs<SubTaskEraseDiskResult>(r);
    // A result of another type adds to neither count, yet its sub-task still belongs to the total,
    // so the outcome is then partial at best.
    if (!s) continue;
    if (IsSubTaskSuccess(*s)) ++ok;
    if (IsSubTaskFailure(*s)) ++bad;
  }
  // Both counts are held against the number of sub-tasks. An erase that succeeded and an
  // assignment that failed give 1 and 1 out of 2, so neither test holds and the status is partial.
  if (ok == task.sub_tasks.size()) return std::string(kOperationStatusSuccessful);
  if (bad == task.sub_tasks.size()) return std::string(kOperationStatusFailed);
  return std::string(kOperationStatusPartiallySuccessful);
}

std::vector<std::any> LvmGetUnexecuted(const Task& task, int failed_index) {
  std::vector<std::any> out;
  const std::string unexecuted(kSubTaskStatusUnexecuted);
  // A negative index starts at the first sub-task, index 1 starts at the third, and an index at or
  // past the last one yields nothing. The sign is tested before the cast because a negative value
  // would turn into a huge unsigned one.
  for (std::size_t i = failed_index < 0 ? 0 : static_cast<std::size_t>(failed_index) + 1; i < task.sub_tasks.size();
       ++i) {
    const auto& st = task.sub_tasks[i];
    const std::string name = st->Name();
    // Read for every step, though only the raid-group results use it. A missing number, or one
    // that is not an int, becomes 0.
    const int number = TargetNumberOf(st->GetMetadata());
    // The result type chosen for a name must be the one the builders cast to. A step without a
    // branch here adds no failure: if 3 sub-tasks failed or never ran but only 2 have results, the
    // fold sees 2 of 3 and reports partial success instead of failure.
    if (name == kSubTaskCreatePool) {
      // These initialisers are positional, so they depend on the field order of the result
      // structs.
      out.emplace_back(SubTaskCreatePoolResult{number, "", "", unexecuted});
    } else if (name == kSubTaskAddRaidGroup) {
      out.emplace_back(SubTaskAddRaidGroupResult{number, "", "", "", "", unexecuted});
    } else if (name == kSubTaskUpdateRaidLevel) {
      out.emplace_back(SubTaskUpdateRaidLevelResult{number, unexecuted});
    } else if (name == kSubTaskExpandRaidGroup) {
      out.emplace_back(SubTaskExpandRaidGroupResult{number, unexecuted});
    } else if (name == kSubTaskDeletePool) {
      out.emplace_back(SubTaskDeletePoolResult{unexecuted});
    } else if (name == kSubTaskAssignHotSpare) {
      out.emplace_back(SubTaskAssignHotSpareResult{unexecuted});
    } else if (name == kSubTaskRemoveHotSpare) {
      out.emplace_back(SubTaskRemoveHotSpareResult{unexecuted});
    } else if (name == kSubTaskEraseDisk) {
      out.emplace_back(SubTaskEraseDiskResult{unexecuted});
    } else if (name == kSubTaskCreateCache) {
      // CacheUpdated recognises a placeholder by this empty pool ID.
      out.emplace_back(SubTaskCreateCacheResult{"", "", {}, unexecuted});
    } else if (name == kSubTaskRepairCache) {
      out.emplace_back(SubTaskRepairCacheResult{"", unexecuted});
    } else if (name == kSubTaskRemoveCache) {
      out.emplace_back(SubTaskRemoveCacheResult{"", unexecuted});
    } else if (name == kSubTaskScrubStart) {
      out.emplace_back(SubTaskScrubStartResult{unexecuted});
    } else if (name == kSubTaskScrubPause) {
      out.emplace_back(SubTaskScrubPauseResult{unexecuted});
    } else if (name == kSubTaskScrubResume) {
      out.emplace_back(SubTaskScrubResumeResult{unexecuted});
    } else if (name == kSubTaskScrubStop) {
      out.emplace_back(SubTaskScrubStopResult{unexecuted});
    }
  }
  return out;
}

}  // namespace sundrel::storage
