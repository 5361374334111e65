#pragma once

// Tasks: a named, ordered list of sub-tasks, each one tool step, run in the
// background after a change operation returned. Each sub-task hands its
// result record to the next; the engine collects every result, plus
// placeholders for the sub-tasks that never ran, under the metadata key
// "results", and a backend's mapping turns the finished task into one public
// event.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/event_bus.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

using TaskName = std::string;
inline constexpr std::string_view kTaskCreatePool = "createPool";
inline constexpr std::string_view kTaskUpdatePool = "updatePool";
inline constexpr std::string_view kTaskDeletePool = "deletePool";
inline constexpr std::string_view kTaskAssignHotspare = "assignHotspare";
inline constexpr std::string_view kTaskRemoveHotspare = "removeHotspare";
inline constexpr std::string_view kTaskConvertHotspare = "convertHotspare";
inline constexpr std::string_view kTaskReplaceDisk = "replaceDisk";
inline constexpr std::string_view kTaskCreateCache = "createCache";
inline constexpr std::string_view kTaskUpdateCache = "updateCache";
inline constexpr std::string_view kTaskRemoveCache = "removeCache";
inline constexpr std::string_view kTaskStartScrub = "startScrub";
inline constexpr std::string_view kTaskPauseScrub = "pauseScrub";
inline constexpr std::string_view kTaskResumeScrub = "resumeScrub";
inline constexpr std::string_view kTaskCancelScrub = "cancelScrub";

using TaskMetaKey = std::string;
inline constexpr std::string_view kTaskMetaResults = "results";  // written by the engine only
inline constexpr std::string_view kTaskMetaPoolID = "poolId";
inline constexpr std::string_view kTaskMetaPoolNumber = "poolNumber";
inline constexpr std::string_view kTaskMetaPoolNumbers = "poolNumbers";
inline constexpr std::string_view kTaskMetaPoolStatus = "poolStatus";
inline constexpr std::string_view kTaskMetaPreferLevel = "preferLevel";
inline constexpr std::string_view kTaskMetaHasCache = "hasCache";
inline constexpr std::string_view kTaskMetaCacheMode = "cacheMode";
inline constexpr std::string_view kTaskMetaCacheStatus = "cacheStatus";
inline constexpr std::string_view kTaskMetaSlotID = "slotId";
inline constexpr std::string_view kTaskMetaDiskType = "diskType";
inline constexpr std::string_view kTaskMetaDisks = "disks";

using SubTaskName = std::string;
// Stack tool steps.
inline constexpr std::string_view kSubTaskCreatePool = "createPool";
inline constexpr std::string_view kSubTaskAddRaidGroup = "addRaidGroup";
inline constexpr std::string_view kSubTaskExpandRaidGroup = "expandRaidGroup";
inline constexpr std::string_view kSubTaskUpdateRaidLevel = "updateRaidLevel";
inline constexpr std::string_view kSubTaskDeletePool = "deletePool";
inline constexpr std::string_view kSubTaskAssignHotSpare = "assignHotSpare";
inline constexpr std::string_view kSubTaskRemoveHotSpare = "removeHotSpare";
inline constexpr std::string_view kSubTaskEraseDisk = "eraseDisk";
inline constexpr std::string_view kSubTaskCreateCache = "createCache";
inline constexpr std::string_view kSubTaskRepairCache = "repairCache";
inline constexpr std::string_view kSubTaskRemoveCache = "removeCache";
inline constexpr std::string_view kSubTaskClearCacheDirtyBlock = "clearCacheDirtyBlock";
inline constexpr std::string_view kSubTaskScrubStart = "scrubStart";
inline constexpr std::string_view kSubTaskScrubPause = "scrubPause";
inline constexpr std::string_view kSubTaskScrubResume = "scrubResume";
inline constexpr std::string_view kSubTaskScrubStop = "scrubStop";
// ZFS pool tool steps.
inline constexpr std::string_view kSubTaskZFSCreatePool = "zfsCreatePool";
inline constexpr std::string_view kSubTaskZFSAddVdev = "zfsAddVdev";
inline constexpr std::string_view kSubTaskZFSAddSpecialVdev = "zfsAddSpecialVdev";
inline constexpr std::string_view kSubTaskZFSExpandVdev = "zfsExpandVdev";
inline constexpr std::string_view kSubTaskZFSReplaceDisk = "zfsReplaceDisk";
inline constexpr std::string_view kSubTaskZFSExpandReplaceDisk = "zfsExpandReplaceDisk";
inline constexpr std::string_view kSubTaskZFSDeletePool = "zfsDeletePool";
inline constexpr std::string_view kSubTaskZFSAssignHotSpare = "zfsAssignHotSpare";
inline constexpr std::string_view kSubTaskZFSRemoveHotSpare = "zfsRemoveHotSpare";
inline constexpr std::string_view kSubTaskZFSCreateCache = "zfsCreateCache";
inline constexpr std::string_view kSubTaskZFSUpdateCache = "zfsUpdateCache";
inline constexpr std::string_view kSubTaskZFSRemoveCache = "zfsRemoveCache";
inline constexpr std::string_view kSubTaskZFSReassignCache = "zfsReassignCache";
inline constexpr std::string_view kSubTaskZFSDedupTableQuota = "zfsDedupTableQuota";
inline constexpr std::string_view kSubTaskZFSScrubStart = "zfsScrubStart";
inline constexpr std::string_view kSubTaskZFSScrubPause = "zfsScrubPause";
inline constexpr std::string_view kSubTaskZFSScrubResume = "zfsScrubResume";
inline constexpr std::string_view kSubTaskZFSScrubStop = "zfsScrubStop";

using SubTaskMetaKey = std::string;
inline constexpr std::string_view kSubTaskMetaTargetNumber = "targetNumber";
inline constexpr std::string_view kSubTaskMetaDiskType = "diskType";
inline constexpr std::string_view kSubTaskMetaZFSRaidGroupID = "zfsRaidGroupID";
inline constexpr std::string_view kSubTaskMetaZFSMetadataGroupID = "zfsMetadataGroupID";
inline constexpr std::string_view kSubTaskMetaZFSRaidGroupType = "zfsRaidGroupType";
inline constexpr std::string_view kSubTaskMetaZFSDevicePartition = "zfsDevicePartition";

using SubTaskStatus = std::string;
inline constexpr std::string_view kSubTaskStatusSuccessful = "successful";
inline constexpr std::string_view kSubTaskStatusFailed = "failed";
inline constexpr std::string_view kSubTaskStatusUnexecuted = "unexecuted";

using Metadata = std::map<std::string, std::any, std::less<>>;

// What a sub-task ends with: its own result record (also on failure, then
// describing the failure) and the failure, if any.
struct SubTaskOutcome {
  std::any result;
  std::optional<vask::errors::Error> error;
};

class SubTask {
 public:
  virtual ~SubTask() = default;
  // `input` is the previous sub-task's result, empty for the first one.
  virtual SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) = 0;
  virtual const Metadata& GetMetadata() const = 0;
  virtual SubTaskName Name() const = 0;
};

struct Task {
  TaskName name;
  std::vector<std::shared_ptr<SubTask>> sub_tasks;
  Metadata metadata;

  // The results the engine collected, in sub-task order; null before a run.
  const std::vector<std::any>* Results() const;
};

// A finished task to its public event, if it has one.
using TaskToEventFn = std::function<std::optional<Event>(const Task& task)>;
// The placeholder results for the sub-tasks after `failed_index`.
using GetUnexecutedFn = std::function<std::vector<std::any>(const Task& task, int failed_index)>;

// Runs the sub-tasks in order, collecting their results under "results".
// The first failing sub-task ends the loop: its result and the placeholders
// for the rest are recorded, and its error is thrown. An exception that
// escapes a sub-task is passed on unchanged.
void RunTask(const vask::ctx::Context& ctx, Task& task, EventBus& bus, const GetUnexecutedFn& get_unexecuted,
             const vask::logger::Logger& logger);

// Publishes the mapped event of a finished task, or logs at debug level that
// there is none ("skipping event for <what> <task name>, <metadata keys>").
void PublishTaskEvent(const Task& task, const TaskToEventFn& task_to_event, EventBus& bus,
                      const vask::logger::Logger& logger, std::string_view what);

// The value under `key`, or T{} when it is absent or of another type.
template <typename T>
T MetadataValue(const Metadata& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return T{};
  if (const T* v = std::any_cast<T>(&it->second)) return *v;
  return T{};
}

// A task's results, empty before it ran.
const std::vector<std::any>& ResultsOf(const Task& task);

// The "pool.added" event of a pool creation as far as the task's metadata
// tells it: the pool number, the disks and the time now; the backend adds
// the pool id, the groups and the status from the results.
PoolAddedEvent PoolAddedFromMetadata(const Task& task);

// A sub-task's end: successful, or failed (an unexecuted one counts as failed).
inline bool IsSubTaskSuccess(const SubTaskStatus& s) { return s == kSubTaskStatusSuccessful; }
inline bool IsSubTaskFailure(const SubTaskStatus& s) {
  return s == kSubTaskStatusFailed || s == kSubTaskStatusUnexecuted;
}

// The metadata keys of a task, for logs: "{poolId, results}".
std::string DescribeMetadata(const Metadata& metadata);

}  // namespace sundrel::storage
