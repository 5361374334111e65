/*
 * Checks the events, folded statuses and placeholders on hand-built tasks, without running an
 * engine or any tool. TaskOf and Step assemble a task from real sub-task types, AfterFailure
 * completes the results of an interrupted run, and Record unwraps the event into its typed record.
 * Where a failure is simulated, the task has to exist before its results, since the placeholders
 * are derived from its sub-tasks; such tests therefore build it with empty results and overwrite
 * them afterwards.
 */
#include "internal/storage/lvm_task_events.h"

#include <gtest/gtest.h>

#include "internal/storage/lvm_subtask.h"

namespace sundrel::storage {
namespace {

const std::string kOk(kSubTaskStatusSuccessful);
const std::string kBad(kSubTaskStatusFailed);

// A task of real sub-task records, with the given results already in
// "results" (as the engine leaves them).
template <typename... S>
Task TaskOf(std::string_view name, Metadata meta, std::vector<std::any> results, std::shared_ptr<S>... steps) {
  // The order of `steps` is the order of execution, and so the order that failure indexes refer
  // to.
  Task t{std::string(name), {steps...}, std::move(meta)};
  // Stored even when empty, and it replaces a results entry that `meta` may already hold.
  t.metadata[std::string(kTaskMetaResults)] = std::move(results);
  return t;
}

// A negative target leaves the metadata key out altogether, which is how the tests get a sub-task
// without a target number. The body names T's metadata member in either case, so T must have one.
template <typename T>
std::shared_ptr<T> Step(int target = -1) {
  auto s = std::make_shared<T>();
  if (target >= 0) s->metadata[std::string(kSubTaskMetaTargetNumber)] = target;
  return s;
}

// The engine's way: the failed step's result, then the placeholders.
std::vector<std::any> AfterFailure(const Task& t, std::vector<std::any> ran) {
  // The last entry of `ran` is taken as the failed step. Two results give index 1, so the
  // placeholders begin with the third sub-task.
  auto rest = LvmGetUnexecuted(t, static_cast<int>(ran.size()) - 1);
  ran.insert(ran.end(), rest.begin(), rest.end());
  return ran;
}

template <typename E>
E Record(const std::optional<Event>& e, std::string_view name) {
  EXPECT_TRUE(e.has_value());
  EXPECT_EQ(e->Name(), name);
  const E* r = e->RecordAs<E>();
  EXPECT_NE(r, nullptr);
  // A record of the wrong type is reported above and then replaced by a default one, so the
  // caller's checks go on without a null dereference.
  return r ? *r : E{};
}

// Covers the three outcomes of the fold with one creation and two added groups. When the second
// step fails, `ran` holds groups 1 and 2 and the placeholder adds group 3, which gives {1} against
// {2, 3}: 2 failures out of 3, hence partial.
TEST(LvmTaskEventsTest, CreatePoolFoldsRaidGroups) {
  struct Case {
    const char* what;
    int failed_step;  // index of the failing sub-task, -1 for none
    std::vector<int> successful;
    std::vector<int> failed;
    std::string status;
    std::string pool_id;
  } cases[] = {
      {"all ran", -1, {1, 2, 3}, {}, "successful", "real"},
      {"first failed", 0, {}, {1, 2, 3}, "failed", "tmp"},
      {"second failed", 1, {1}, {2, 3}, "partiallySuccessful", "real"},
  };
  for (const auto& c : cases) {
    Task t = TaskOf(kTaskCreatePool, {{std::string(kTaskMetaPoolNumber), 2}}, {}, Step<SubTaskCreatePool>(1),
                    Step<SubTaskAddRaidGroup>(2), Step<SubTaskAddRaidGroup>(3));
    t.metadata[std::string(kTaskMetaDisks)] = std::vector<DiskName>{{"HDD", "1", "main", 0}};
    std::vector<std::any> ran;
    // A failed creation carries a different ID here, which shows that the event takes the ID from
    // the creation result even on failure.
    ran.emplace_back(SubTaskCreatePoolResult{1, "vg1", c.failed_step == 0 ? "tmp" : "real", c.failed_step == 0 ? kBad : kOk});
    // A step gets a result only if the one before it succeeded. With failed_step 0 both additions
    // are left to the placeholders, and the failed list still reaches {1, 2, 3}.
    if (c.failed_step != 0) ran.emplace_back(SubTaskAddRaidGroupResult{2, "vg1", "real", "", "", c.failed_step == 1 ? kBad : kOk});
    if (c.failed_step == -1) ran.emplace_back(SubTaskAddRaidGroupResult{3, "vg1", "real", "", "", kOk});
    t.metadata[std::string(kTaskMetaResults)] = c.failed_step == -1 ? ran : AfterFailure(t, ran);
    auto e = Record<PoolAddedEvent>(LvmTaskToEvent(t), kEventPoolAdded);
    EXPECT_EQ(e.successful_raid_groups, c.successful) << c.what;
    EXPECT_EQ(e.failed_raid_groups, c.failed) << c.what;
    EXPECT_EQ(e.status, c.status) << c.what;
    EXPECT_EQ(e.pool_id, c.pool_id) << c.what;
    EXPECT_EQ(e.pool_number, 2);
    EXPECT_EQ(e.disks.size(), 1u);
  }
}

// The failed change on group 2 leaves the expansion of group 1 as a placeholder. If that were
// counted, group 1 would be in both lists; being skipped, it leaves 1 failure out of 3 sub-tasks,
// which is partial.
TEST(LvmTaskEventsTest, UpdatePoolAfterFailedLevelChangeLeavesExpansionsOut) {
  Task t = TaskOf(kTaskUpdatePool,
                  {{std::string(kTaskMetaPoolNumber), 1},
                   {std::string(kTaskMetaPoolID), std::string("P")},
                   {std::string(kTaskMetaPreferLevel), std::string("raid5")}},
                  {}, Step<SubTaskUpdateRaidLevel>(1), Step<SubTaskUpdateRaidLevel>(2), Step<SubTaskExpandRaidGroup>(1));
  t.metadata[std::string(kTaskMetaResults)] =
      AfterFailure(t, {SubTaskUpdateRaidLevelResult{1, kOk}, SubTaskUpdateRaidLevelResult{2, kBad}});
  auto e = Record<PoolUpdatedEvent>(LvmTaskToEvent(t), kEventPoolUpdated);
  EXPECT_EQ(e.successful_raid_groups, std::vector<int>{1});
  EXPECT_EQ(e.failed_raid_groups, std::vector<int>{2});
  EXPECT_EQ(e.status, "partiallySuccessful");
  EXPECT_EQ(e.partially_successful_type, "levelPartiallySuccessful");
  EXPECT_EQ(e.prefer_level, "raid5");
  EXPECT_EQ(e.pool_id, "P");
}

// Here the results are complete, so no placeholders are needed. The preferred level is in the
// metadata on purpose: it must stay out of the event because no result is a level change.
TEST(LvmTaskEventsTest, UpdatePoolExpansionFailureAndEmptyTask) {
  Task t = TaskOf(kTaskUpdatePool, {{std::string(kTaskMetaPreferLevel), std::string("raid5")}},
                  {SubTaskAddRaidGroupResult{3, "", "", "", "", kOk}, SubTaskExpandRaidGroupResult{1, kBad}},
                  Step<SubTaskAddRaidGroup>(3), Step<SubTaskExpandRaidGroup>(1));
  auto e = Record<PoolUpdatedEvent>(LvmTaskToEvent(t), kEventPoolUpdated);
  EXPECT_EQ(e.status, "partiallySuccessful");
  EXPECT_EQ(e.partially_successful_type, "expandPartiallySuccessful");
  EXPECT_EQ(e.prefer_level, "") << "no level change ran";

  // No sub-tasks and no failures: the fold tests for an empty failed list first, so this is a
  // success and not a failure of 0 out of 0.
  Task empty = TaskOf(kTaskUpdatePool, {}, {});
  auto none = Record<PoolUpdatedEvent>(LvmTaskToEvent(empty), kEventPoolUpdated);
  EXPECT_EQ(none.status, "successful");
  EXPECT_TRUE(none.successful_raid_groups.empty());
  EXPECT_EQ(none.partially_successful_type, "");
}

// Shows the different defaults: a pool deletion without results is successful, while the cache
// tasks need a successful result of the right type.
TEST(LvmTaskEventsTest, DeletePoolAndCaches) {
  Task del = TaskOf(kTaskDeletePool,
                    {{std::string(kTaskMetaPoolStatus), std::string("storageNotFound")},
                     {std::string(kTaskMetaHasCache), true}},
                    {});
  auto removed = Record<PoolRemovedEvent>(LvmTaskToEvent(del), kEventPoolRemoved);
  EXPECT_EQ(removed.status, "successful");
  EXPECT_EQ(removed.pool_old_status, "storageNotFound");
  EXPECT_TRUE(removed.has_cache);
  // One success and one failure, which for a pool creation would be partial, must give plain
  // failure for a deletion.
  Task del_failed = TaskOf(kTaskDeletePool, {}, {SubTaskDeletePoolResult{kOk}, SubTaskDeletePoolResult{kBad}},
                           Step<SubTaskDeletePool>(), Step<SubTaskDeletePool>());
  EXPECT_EQ(Record<PoolRemovedEvent>(LvmTaskToEvent(del_failed), kEventPoolRemoved).status, "failed");

  // A flush that failed: the removal placeholder has no pool ID.
  Task rm = TaskOf(kTaskRemoveCache, {{std::string(kTaskMetaCacheMode), std::string("readWrite")}}, {},
                   Step<SubTaskClearCacheDirtyBlock>(), Step<SubTaskRemoveCache>());
  // The flush result does hold a pool ID, but the event builder reads only removal results, so "P"
  // does not reach the event.
  rm.metadata[std::string(kTaskMetaResults)] = AfterFailure(rm, {SubTaskClearCacheDirtyBlockResult{"P", kBad}});
  auto cr = Record<CacheRemovedEvent>(LvmTaskToEvent(rm), kEventCacheRemoved);
  EXPECT_EQ(cr.pool_id, "");
  EXPECT_EQ(cr.status, "failed");
  EXPECT_EQ(cr.cache_old_mode, "readWrite");

  Task add = TaskOf(kTaskCreateCache, {}, {SubTaskCreateCacheResult{"P", "readWrite", {"c1", "c2"}, kOk}},
                    Step<SubTaskCreateCache>());
  auto ca = Record<CacheAddedEvent>(LvmTaskToEvent(add), kEventCacheAdded);
  EXPECT_EQ(ca.status, "successful");
  EXPECT_EQ(ca.slot_ids, (std::vector<std::string>{"c1", "c2"}));

  // One successful creation makes the update successful; a repair reads as readWrite.
  Task upd = TaskOf(kTaskUpdateCache, {{std::string(kTaskMetaCacheMode), std::string("readOnly")}},
                    {SubTaskRemoveCacheResult{"P", kBad}, SubTaskCreateCacheResult{"P", "readWrite", {}, kOk}},
                    Step<SubTaskRemoveCache>(), Step<SubTaskCreateCache>());
  // The failed removal must not affect the status. The old mode comes from the metadata and the
  // new one from the creation result, so the two differ.
  auto cu = Record<CacheUpdatedEvent>(LvmTaskToEvent(upd), kEventCacheUpdated);
  EXPECT_EQ(cu.status, "successful");
  EXPECT_EQ(cu.old_mode, "readOnly");
  EXPECT_EQ(cu.mode, "readWrite");
  // The metadata is empty and a repair result has no mode field, so the mode checked below can
  // only be the fixed one.
  Task rep = TaskOf(kTaskUpdateCache, {}, {SubTaskRepairCacheResult{"P", kOk}}, Step<SubTaskRepairCache>());
  auto cp = Record<CacheUpdatedEvent>(LvmTaskToEvent(rep), kEventCacheUpdated);
  EXPECT_EQ(cp.mode, "readWrite");
  EXPECT_EQ(cp.status, "successful");
}

// The task name decides only the action; the status follows from the results. Each case therefore
// uses the same two steps, even the removal, whose empty results settle the status before any step
// is counted.
TEST(LvmTaskEventsTest, HotSpareStatusAndAction) {
  struct Case {
    std::string task;
    std::vector<std::any> ran;  // results before the placeholders
    std::string status;
    std::string action;
  } cases[] = {
      {std::string(kTaskConvertHotspare), {SubTaskEraseDiskResult{kOk}, SubTaskAssignHotSpareResult{kBad}},
       "partiallySuccessful", "converted"},
      {std::string(kTaskConvertHotspare), {SubTaskEraseDiskResult{kBad}}, "failed", "converted"},
      {std::string(kTaskConvertHotspare), {SubTaskEraseDiskResult{kOk}, SubTaskAssignHotSpareResult{kOk}},
       "successful", "converted"},
      {std::string(kTaskRemoveHotspare), {}, "failed", "removed"},
  };
  for (const auto& c : cases) {
    Task t = TaskOf(c.task, {{std::string(kTaskMetaSlotID), std::string("4")}, {std::string(kTaskMetaDiskType), std::string("HDD")}},
                    {}, Step<SubTaskEraseDisk>(), Step<SubTaskAssignHotSpare>());
    // One result means that the first step failed, so a placeholder for the assignment is added: 2
    // failures out of 2 give failed. Two results are a complete run. No results are left as they
    // are, because placeholders would hide the branch for an empty list.
    t.metadata[std::string(kTaskMetaResults)] = c.ran.size() == 1 ? AfterFailure(t, c.ran) : c.ran;
    auto e = Record<DiskHotSpareUpdatedEvent>(LvmTaskToEvent(t), kEventDiskHotSpareUpdated);
    EXPECT_EQ(e.status, c.status) << c.task << " " << c.ran.size();
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.slot_id, "4");
    EXPECT_EQ(e.type, "HDD");
  }
}

TEST(LvmTaskEventsTest, NoEventForScrubsAndUnknownTasks) {
  // The list needs a single element type, so the unknown name is spelled as a string_view like the
  // constants.
  for (auto name : {kTaskStartScrub, kTaskPauseScrub, kTaskResumeScrub, kTaskCancelScrub, std::string_view("other")}) {
    EXPECT_FALSE(LvmTaskToEvent(TaskOf(name, {}, {})).has_value()) << name;
  }
}

// Starting after index 0, four steps remain: the flush yields nothing, the two expansions carry 7
// and, for want of a target, 0, and the scrub stop comes last. The later entries move up by one,
// so positions in the result do not match sub-task indexes.
TEST(LvmTaskEventsTest, PlaceholdersCarryTargetNumbersAndSkipTheFlush) {
  Task t = TaskOf(kTaskUpdateCache, {}, {}, Step<SubTaskRemoveCache>(), Step<SubTaskClearCacheDirtyBlock>(),
                  Step<SubTaskExpandRaidGroup>(7), Step<SubTaskExpandRaidGroup>(), std::make_shared<SubTaskScrubStop>());
  auto rest = LvmGetUnexecuted(t, 0);
  ASSERT_EQ(rest.size(), 3u) << "the clear-dirty-block step has no placeholder";
  EXPECT_EQ(std::any_cast<SubTaskExpandRaidGroupResult>(rest[0]).raid_group_number, 7);
  EXPECT_EQ(std::any_cast<SubTaskExpandRaidGroupResult>(rest[1]).raid_group_number, 0);
  EXPECT_EQ(std::any_cast<SubTaskScrubStopResult>(rest[2]).status, "unexecuted");
  // Index 4 is the last of the five sub-tasks, and 9 lies beyond the end; neither leaves anything
  // to fill in.
  EXPECT_TRUE(LvmGetUnexecuted(t, 4).empty());
  EXPECT_TRUE(LvmGetUnexecuted(t, 9).empty());
  // A target number of another type counts as 0.
  auto odd = Step<SubTaskAddRaidGroup>();
  // The text "2" is not parsed as a number.
  odd->metadata[std::string(kSubTaskMetaTargetNumber)] = std::string("2");
  Task t2 = TaskOf(kTaskCreatePool, {}, {}, Step<SubTaskCreatePool>(1), odd);
  // The creation at index 0 is the failed step, so the first placeholder belongs to `odd`. Using
  // at() makes a missing placeholder throw instead of reading past the end.
  EXPECT_EQ(std::any_cast<SubTaskAddRaidGroupResult>(LvmGetUnexecuted(t2, 0).at(0)).raid_group_number, 0);
}

}  // namespace
}  // namespace sundrel::storage
