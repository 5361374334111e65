#pragma once

// How a finished task of the LVM/Btrfs backend reaches the rest of the
// program: the one public event it yields ("pool.added", "pool.updated",
// "pool.removed", "cache.added", "cache.updated", "cache.removed" or
// "disk.hotspare.updated"), the folded status of the hot-spare tasks, and
// the placeholders that stand for the sub-tasks a failure kept from running.
// All three only read the task.
//
//   TaskHandler engine(logger, bus, LvmTaskToEvent, LvmGetUnexecuted);
//
// A result counts by its status: "successful" is a success, "failed" and
// "unexecuted" are failures. A metadata key that is missing or holds another
// type reads as its type's zero value.

#include <any>
#include <optional>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/task.h"

namespace sundrel::storage {

// The task's public event; none for the scrub tasks and unknown names.
std::optional<Event> LvmTaskToEvent(const Task& task);

// The status of a hot-spare task: "failed" without results, "successful"
// when every sub-task succeeded, "failed" when every one failed, else
// "partiallySuccessful".
OperationStatus LvmDiskTaskStatus(const Task& task);

// One "unexecuted" placeholder for each sub-task after `failed_index` whose
// name has one (the raid-group ones carry the sub-task's "targetNumber");
// a clear-dirty-block step gets none.
std::vector<std::any> LvmGetUnexecuted(const Task& task, int failed_index);

}  // namespace sundrel::storage
