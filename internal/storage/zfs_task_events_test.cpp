/*
 * Checks the mapping from a finished ZFS task to its public event, without starting a tool or an
 * engine. The tests build steps by name with Step and Grow, write the results by hand, and let
 * Finished put both into a Task, with placeholders from ZfsGetUnexecuted behind a failing step.
 * ZfsTaskToEvent then turns the task into an event, and Record unwraps it to the typed record that
 * the test compares. Steps and results have to agree in order and number, because Finished takes
 * the failing index from the length of the result list. The last test calls ZfsGetUnexecuted
 * directly.
 */
#include "internal/storage/zfs_task_events.h"

#include <gtest/gtest.h>

#include "internal/storage/zfs_subtask.h"

namespace sundrel::storage {
namespace {

const std::string kOk(kSubTaskStatusSuccessful);
const std::string kBad(kSubTaskStatusFailed);
const std::string kNotRun(kSubTaskStatusUnexecuted);

// A step known only by its name and metadata, for the steps whose tool work
// does not matter to the mapping.
class NamedStep : public SubTask {
 public:
  // The name is copied into a string of the step's own, so the view passed in need not outlive the
  // constructor.
  NamedStep(std::string_view name, Metadata meta) : name_(name), meta_(std::move(meta)) {}
  // No test runs a step, because the results are written by hand, so an empty outcome is enough to
  // satisfy the interface.
  SubTaskOutcome Execute(const vask::ctx::Context&, const std::any&, EventBus&) override { return {}; }
  const Metadata& GetMetadata() const override { return meta_; }
  SubTaskName Name() const override { return name_; }

 private:
  std::string name_;
  Metadata meta_;
};

// Builds a step with just the metadata the placeholders read. The defaults -1 and "" leave their
// key out altogether, which is how a step without a group looks. The values have to be stored as
// int and std::string, since a key of another type would read as 0 or as empty text.
std::shared_ptr<SubTask> Step(std::string_view name, int target = -1, std::string group_type = "") {
  Metadata m;
  if (target >= 0) m[std::string(kSubTaskMetaTargetNumber)] = target;
  if (!group_type.empty()) m[std::string(kSubTaskMetaZFSRaidGroupType)] = group_type;
  return std::make_shared<NamedStep>(name, std::move(m));
}

// Uses the real expansion sub-task rather than a NamedStep. Its group number goes into the
// metadata, but its group type goes into the member, so a placeholder for it can name the type
// only if the sub-task itself makes that member available.
std::shared_ptr<SubTask> Grow(int target, std::string_view group_type) {
  auto s = std::make_shared<SubTaskZFSExpandVdev>(ZfsSubTaskDeps{});
  s->metadata[std::string(kSubTaskMetaTargetNumber)] = target;
  s->group_type = std::string(group_type);
  return s;
}

// The engine's way: the results of the steps that ran (the failing one
// last), then the placeholders for the rest.
Task Finished(std::string_view name, Metadata meta, std::vector<std::shared_ptr<SubTask>> steps,
              std::vector<std::any> ran, bool last_failed) {
  Task t{std::string(name), std::move(steps), std::move(meta)};
  // The last entry of `ran` is the failing step, so its index is the size less one. With 4 steps
  // and 2 results the index is 1, and the placeholders stand for steps 2 and 3. When nothing
  // failed, `ran` has to cover every step, because no placeholder is added.
  if (last_failed) {
    auto rest = ZfsGetUnexecuted(t, static_cast<int>(ran.size()) - 1);
    ran.insert(ran.end(), rest.begin(), rest.end());
  }
  // The results go in last, once the placeholders are appended. The value has to be a
  // std::vector<std::any> under this key, as that is the list the task's Results() hands to the
  // tests.
  t.metadata[std::string(kTaskMetaResults)] = std::move(ran);
  return t;
}

// Unwraps an event to its typed record. It uses EXPECT, since ASSERT can't be used in a function
// that returns a value, and falls back to a default E so that a missing or wrongly typed event is
// reported without a null being dereferenced. The record is returned as a copy because the event
// is often a temporary of the calling expression.
template <typename E>
E Record(const std::optional<Event>& e, std::string_view name) {
  EXPECT_TRUE(e.has_value());
  if (!e) return E{};
  EXPECT_EQ(e->Name(), name);
  const E* r = e->RecordAs<E>();
  EXPECT_NE(r, nullptr);
  return r ? *r : E{};
}

using Groups = std::vector<int>;

// Groups are counted, the quota step is not. When group 2 fails, group 1 is the one success, while
// group 2 and the placeholder of metadata group 1 are two failures, giving "partiallySuccessful".
// When only the quota fails, all three groups have succeeded and no failure is counted, so the
// status stays "successful".
TEST(ZfsTaskEventsTest, CreatePoolNamesEveryGroupThatDidNotRun) {
  // Raid groups 1 and 2, metadata group 1, then the dedup quota.
  auto steps = [] {
    // A lambda, so that each case gets its own list of steps to hand over to Finished.
    return std::vector<std::shared_ptr<SubTask>>{Step(kSubTaskZFSCreatePool, 1), Step(kSubTaskZFSAddVdev, 2),
                                                 Step(kSubTaskZFSAddSpecialVdev, 1),
                                                 Step(kSubTaskZFSDedupTableQuota)};
  };
  struct Case {
    const char* what;
    std::vector<std::any> ran;
    bool last_failed;
    Groups raid_ok, raid_failed, meta_ok, meta_failed;
    std::string status;
  } cases[] = {
      {"all ran",
       {SubTaskZFSCreatePoolResult{1, "p", "P1", {}, kOk}, SubTaskZFSAddVdevResult{2, "", kOk},
        SubTaskZFSAddSpecialVdevResult{1, "", kOk}, SubTaskZFSDedupTableQuotaResult{kOk}},
       false, {1, 2}, {}, {1}, {}, "successful"},
      {"create failed", {SubTaskZFSCreatePoolResult{1, "p", "P1", {}, kBad}}, true, {}, {1, 2}, {}, {1}, "failed"},
      {"second group failed",
       {SubTaskZFSCreatePoolResult{1, "p", "P1", {}, kOk}, SubTaskZFSAddVdevResult{2, "", kBad}},
       true, {1}, {2}, {}, {1}, "partiallySuccessful"},
      {"only the quota failed",
       {SubTaskZFSCreatePoolResult{1, "p", "P1", {}, kOk}, SubTaskZFSAddVdevResult{2, "", kOk},
        SubTaskZFSAddSpecialVdevResult{1, "", kOk}, SubTaskZFSDedupTableQuotaResult{kBad}},
       true, {1, 2}, {}, {1}, {}, "successful"},
  };
  const std::vector<DiskName> disks{{"HDD", "1", "main", 0}, {"HDD", "2", "main", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Task t = Finished(kTaskCreatePool,
                      {{std::string(kTaskMetaPoolNumber), 3}, {std::string(kTaskMetaDisks), disks}}, steps(), c.ran,
                      c.last_failed);
    // Each of the four step names has a placeholder, so results and placeholders add up to 4 in
    // every case: a failed creation gives 1 + 3, a failed second group 2 + 2.
    ASSERT_EQ(t.Results()->size(), 4u);
    auto e = Record<PoolAddedEvent>(ZfsTaskToEvent(t), kEventPoolAdded);
    EXPECT_EQ(e.pool_number, 3);
    EXPECT_EQ(e.pool_id, "P1");  // the create result's ID, whatever its status
    EXPECT_EQ(e.disks, disks);
    EXPECT_EQ(e.successful_raid_groups, c.raid_ok);
    EXPECT_EQ(e.failed_raid_groups, c.raid_failed);
    EXPECT_EQ(e.successful_metadata_groups, c.meta_ok);
    EXPECT_EQ(e.failed_metadata_groups, c.meta_failed);
    EXPECT_EQ(e.status, c.status);
  }
}

// A group is listed once for each result that names it, without merging, so two disks added to
// group 2 give {2, 2}. In the third case metadata group 1 appears twice among the failed ones,
// once for the replace step that failed and once for the placeholder of its grow step, and the
// placeholder for new group 4 joins the failed raid groups. With no success the status is "failed"
// and the partial type stays empty.
TEST(ZfsTaskEventsTest, UpdatePoolListsGroupsByTheirType) {
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<SubTask>> steps;
    std::vector<std::any> ran;
    bool last_failed;
    Groups raid_ok, raid_failed, meta_ok, meta_failed;
    std::string status, partial;
  } cases[] = {
      {"group 2 grown by two disks",
       {Grow(2, kZFSGroupTypeData), Grow(2, kZFSGroupTypeData)},
       {SubTaskZFSExpandVdevResult{"data", 2, kOk}, SubTaskZFSExpandVdevResult{"data", 2, kOk}},
       false, {2, 2}, {}, {}, {}, "successful", ""},
      {"new metadata group, failed raid expansion",
       {Step(kSubTaskZFSAddSpecialVdev, 1), Step(kSubTaskZFSDedupTableQuota), Grow(1, kZFSGroupTypeData)},
       {SubTaskZFSAddSpecialVdevResult{1, "", kOk}, SubTaskZFSDedupTableQuotaResult{kOk},
        SubTaskZFSExpandVdevResult{"data", 1, kBad}},
       true, {}, {1}, {1}, {}, "partiallySuccessful", "expandPartiallySuccessful"},
      {"replace step failed before the grow steps of a metadata group",
       {Step(kSubTaskZFSExpandReplaceDisk, 1, "metadata"), Grow(1, kZFSGroupTypeMetadata),
        Step(kSubTaskZFSAddVdev, 4)},
       {SubTaskZFSExpandReplaceDiskResult{{"P", 1, "metadata", {}, {}, kBad}}},
       true, {}, {4}, {}, {1, 1}, "failed", ""},
      {"groups 2 and 4 added",
       {Step(kSubTaskZFSAddVdev, 2), Step(kSubTaskZFSAddVdev, 4)},
       {SubTaskZFSAddVdevResult{2, "", kOk}, SubTaskZFSAddVdevResult{4, "", kOk}},
       false, {2, 4}, {}, {}, {}, "successful", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pool ID is wrapped in std::string on purpose: a bare literal would be stored as a const
    // char* and read back as a missing value.
    Task t = Finished(kTaskUpdatePool, {{std::string(kTaskMetaPoolNumber), 1}, {std::string(kTaskMetaPoolID), std::string("P")}},
                      c.steps, c.ran, c.last_failed);
    auto e = Record<PoolUpdatedEvent>(ZfsTaskToEvent(t), kEventPoolUpdated);
    EXPECT_EQ(e.pool_id, "P");
    EXPECT_EQ(e.successful_raid_groups, c.raid_ok);
    EXPECT_EQ(e.failed_raid_groups, c.raid_failed);
    EXPECT_EQ(e.successful_metadata_groups, c.meta_ok);
    EXPECT_EQ(e.failed_metadata_groups, c.meta_failed);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.partially_successful_type, c.partial);
    // No case puts a preferred level into the metadata, so the field has to come out empty.
    EXPECT_TRUE(e.prefer_level.empty());
  }
}

// Deletion and cache reassignment weigh the same. A deletion that worked followed by a failed
// reassignment is one success and one failure, hence "partiallySuccessful". When the deletion
// fails, the reassignment is only a placeholder, no success is left and the task is "failed".
TEST(ZfsTaskEventsTest, DeletePoolCountsTheCacheReassignment) {
  struct Case {
    const char* what;
    std::vector<std::any> ran;
    bool last_failed;
    std::string status;
  } cases[] = {
      {"both ran", {SubTaskZFSDeletePoolResult{kOk}, SubTaskZFSReassignCacheResult{{"Q"}, {"c1"}, kOk}}, false,
       "successful"},
      {"reassignment failed", {SubTaskZFSDeletePoolResult{kOk}, SubTaskZFSReassignCacheResult{{}, {}, kBad}}, true,
       "partiallySuccessful"},
      {"deletion failed", {SubTaskZFSDeletePoolResult{kBad}}, true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old status and the cache flag come from the metadata, as the results carry neither. The
    // status is stored as a PoolStatus, the type under which it is looked up.
    Task t = Finished(kTaskDeletePool,
                      {{std::string(kTaskMetaPoolNumber), 2},
                       {std::string(kTaskMetaPoolID), std::string("P")},
                       {std::string(kTaskMetaPoolStatus), PoolStatus("fullyOperational")},
                       {std::string(kTaskMetaHasCache), true}},
                      {Step(kSubTaskZFSDeletePool), Step(kSubTaskZFSReassignCache)}, c.ran, c.last_failed);
    auto e = Record<PoolRemovedEvent>(ZfsTaskToEvent(t), kEventPoolRemoved);
    EXPECT_EQ(e.pool_number, 2);
    EXPECT_EQ(e.pool_old_status, "fullyOperational");
    EXPECT_TRUE(e.has_cache);
    EXPECT_EQ(e.status, c.status);
  }
}

// Three steps, of which two ran: a replacement that worked and an expansion's replacement that
// failed. The latter belongs to another kind of step and is left out of the list, so the second
// entry comes from the placeholder of the third step.
TEST(ZfsTaskEventsTest, ReplaceDiskListsOnlyItsOwnReplacements) {
  DiskLocation old_disk;
  old_disk.disk_type = "HDD";
  old_disk.slot_id = "2";
  old_disk.enclosure_type = "main";
  DiskLocation new_disk = old_disk;
  new_disk.slot_id = "5";
  // The metadata is empty, so pool and disks in the event can come from the results alone.
  Task t = Finished(kTaskReplaceDisk, {},
                    {Step(kSubTaskZFSReplaceDisk), Step(kSubTaskZFSExpandReplaceDisk, 1, "data"),
                     Step(kSubTaskZFSReplaceDisk)},
                    {SubTaskZFSReplaceDiskResult{"P", 0, "", old_disk, new_disk, kOk},
                     SubTaskZFSExpandReplaceDiskResult{{"P", 1, "data", old_disk, new_disk, kBad}}},
                    true);
  auto e = Record<DiskReplacedEvent>(ZfsTaskToEvent(t), kEventDiskReplaced);
  // ASSERT, because the lines below index the list and would read past its end if an entry were
  // missing.
  ASSERT_EQ(e.replaces.size(), 2u);  // the placeholder of the last step counts as failed
  EXPECT_EQ(e.replaces[0], (DiskReplacedInfo{"P", {"HDD", "2", "main", 0}, {"HDD", "5", "main", 0}, "successful"}));
  EXPECT_EQ(e.replaces[1].status, "failed");
  EXPECT_EQ(e.status, "partiallySuccessful");
}

// In the first case one pool succeeded, one failed and one has a placeholder, which gives
// "partiallySuccessful". The last case shows that a placeholder is no success: with one failure
// and one placeholder the status is "failed", where a counted success would have made it partial.
TEST(ZfsTaskEventsTest, HotSparePlaceholdersCountAsNeither) {
  struct Case {
    const char* what;
    std::string_view task;
    std::vector<std::shared_ptr<SubTask>> steps;
    std::vector<std::any> ran;
    std::string status, action;
  } cases[] = {
      {"second of three pools failed",
       kTaskAssignHotspare,
       {Step(kSubTaskZFSAssignHotSpare), Step(kSubTaskZFSAssignHotSpare), Step(kSubTaskZFSAssignHotSpare)},
       {SubTaskZFSAssignHotSpareResult{kOk}, SubTaskZFSAssignHotSpareResult{kBad}},
       "partiallySuccessful",
       "assigned"},
      {"single pool failed", kTaskAssignHotspare, {Step(kSubTaskZFSAssignHotSpare)},
       {SubTaskZFSAssignHotSpareResult{kBad}}, "failed", "assigned"},
      {"removal failed at the first of two", kTaskRemoveHotspare,
       {Step(kSubTaskZFSRemoveHotSpare), Step(kSubTaskZFSRemoveHotSpare)},
       {SubTaskZFSRemoveHotSpareResult{kBad}}, "failed", "removed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case ends with its failing step.
    Task t = Finished(c.task, {{std::string(kTaskMetaSlotID), std::string("4")}, {std::string(kTaskMetaDiskType), DiskType("SSD")}},
                      c.steps, c.ran, true);
    // Confirms that the placeholders are really in the list, so the status below is worked out
    // with them present.
    EXPECT_EQ(t.Results()->size(), c.steps.size());
    auto e = Record<DiskHotSpareUpdatedEvent>(ZfsTaskToEvent(t), kEventDiskHotSpareUpdated);
    EXPECT_EQ(e.slot_id, "4");
    EXPECT_EQ(e.type, "SSD");
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.action, c.action);
  }
}

// Pool numbers and the old cache status come from the metadata, pool IDs and slots from the
// result. Neither source holds a mode, yet the events give "readOnly".
TEST(ZfsTaskEventsTest, CacheEventsTakeTheirOwnResults) {
  const Metadata meta{{std::string(kTaskMetaPoolNumbers), std::vector<int>{1, 2}},
                      {std::string(kTaskMetaCacheStatus), CacheStatus("normal")}};
  {
    Task t = Finished(kTaskCreateCache, meta, {Step(kSubTaskZFSCreateCache)},
                      {SubTaskZFSCreateCacheResult{{"P", "Q"}, {"c1"}, kOk}}, false);
    auto e = Record<CacheAddedEvent>(ZfsTaskToEvent(t), kEventCacheAdded);
    EXPECT_EQ(e.pool_numbers, (std::vector<int>{1, 2}));
    EXPECT_EQ(e.pool_ids, (std::vector<std::string>{"P", "Q"}));
    EXPECT_EQ(e.slot_ids, (std::vector<std::string>{"c1"}));
    EXPECT_EQ(e.mode, "readOnly");
    EXPECT_EQ(e.status, "successful");
    // The metadata has the list of pool numbers but no single pool number or ID, so these two
    // fields keep their zero values.
    EXPECT_EQ(e.pool_number, 0);
    EXPECT_TRUE(e.pool_id.empty());
  }
  {
    Task t = Finished(kTaskUpdateCache, meta, {Step(kSubTaskZFSUpdateCache)},
                      {SubTaskZFSUpdateCacheResult{{"Q"}, {"c1"}, kBad}}, true);
    auto e = Record<CacheUpdatedEvent>(ZfsTaskToEvent(t), kEventCacheUpdated);
    // The failed result still supplies its pool IDs; a failure changes the status, not the lists.
    EXPECT_EQ(e.pool_ids, (std::vector<std::string>{"Q"}));
    EXPECT_EQ(e.old_mode, "readOnly");
    EXPECT_EQ(e.status, "failed");
  }
  // With a single step there is nothing after the failure, so both rounds have exactly one result
  // and differ in its status alone.
  for (const auto& status : {kOk, kBad}) {
    SCOPED_TRACE(status);
    Task t = Finished(kTaskRemoveCache, meta, {Step(kSubTaskZFSRemoveCache)},
                      {SubTaskZFSRemoveCacheResult{{"P"}, {}, {}, status}}, status == kBad);
    auto e = Record<CacheRemovedEvent>(ZfsTaskToEvent(t), kEventCacheRemoved);
    EXPECT_EQ(e.cache_old_mode, "readOnly");
    EXPECT_EQ(e.cache_old_status, "normal");
    EXPECT_EQ(e.pool_ids, (std::vector<std::string>{"P"}));
    EXPECT_EQ(e.status, status == kOk ? "successful" : "failed");
  }
}

// Expects an empty optional, not an event filled with zero values. The hot spare conversion is
// among the tasks that publish nothing here.
TEST(ZfsTaskEventsTest, ScrubAndUnknownTasksHaveNoEvent) {
  for (auto name : {kTaskStartScrub, kTaskPauseScrub, kTaskResumeScrub, kTaskCancelScrub, kTaskConvertHotspare}) {
    Task t{std::string(name), {Step(kSubTaskZFSScrubStart)}, {}};
    EXPECT_FALSE(ZfsTaskToEvent(t).has_value()) << name;
  }
}

// Step 0 failed, so five steps remain. The unknown one is skipped without leaving a gap, which
// puts steps 1, 3, 4 and 5 at positions 0 to 3. The casts also check the order, because
// std::any_cast throws when the type is a different one.
TEST(ZfsTaskEventsTest, PlaceholdersFollowTheStepsAfterTheFailure) {
  Task t{std::string(kTaskUpdatePool),
         {Step(kSubTaskZFSAddVdev, 2), Step(kSubTaskZFSScrubStop), Step("somethingElse"),
          Step(kSubTaskZFSExpandReplaceDisk, 3, "data"), Grow(1, kZFSGroupTypeMetadata), Step(kSubTaskZFSRemoveCache)},
         {}};
  auto rest = ZfsGetUnexecuted(t, 0);
  ASSERT_EQ(rest.size(), 4u);  // the unknown step gets none
  EXPECT_EQ(std::any_cast<SubTaskZFSScrubStopResult>(rest[0]).status, kNotRun);
  auto replace = std::any_cast<SubTaskZFSExpandReplaceDiskResult>(rest[1]);
  EXPECT_EQ(replace.vdev_number, 3);
  EXPECT_EQ(replace.group_type, "data");
  EXPECT_EQ(replace.status, kNotRun);
  auto grow = std::any_cast<SubTaskZFSExpandVdevResult>(rest[2]);
  EXPECT_EQ(grow.vdev_number, 1);
  // Grow set this type on the sub-task's member, not in its metadata, so the placeholder must have
  // obtained it from the sub-task.
  EXPECT_EQ(grow.group_type, "metadata");
  EXPECT_EQ(std::any_cast<SubTaskZFSRemoveCacheResult>(rest[3]).status, kNotRun);
  EXPECT_TRUE(ZfsGetUnexecuted(t, 5).empty());  // the last step failed
}

}  // namespace
}  // namespace sundrel::storage
