#pragma once

// How a finished task of the ZFS backend reaches the rest of the program:
// the one public event it yields ("pool.added", "pool.updated",
// "pool.removed", "disk.replaced", "disk.hotspare.updated", "cache.added",
// "cache.updated" or "cache.removed") and the placeholders that stand for
// the sub-tasks a failure kept from running. Both only read the task.
//
//   ZfsComponents components;
//   components.task_to_event = ZfsTaskToEvent;
//   components.get_unexecuted = ZfsGetUnexecuted;
//
// With S successes and F failures a task ends "failed" when S is 0,
// "successful" when F is 0 and "partiallySuccessful" otherwise. A metadata
// key that is missing or holds another type reads as its type's zero value.

#include <any>
#include <optional>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/task.h"

namespace sundrel::storage {

// The task's public event; none for the scrub tasks and unknown names.
std::optional<Event> ZfsTaskToEvent(const Task& task);

// One "unexecuted" placeholder for each sub-task after `failed_index` whose
// name has one. The group steps' placeholders carry the sub-task's
// "targetNumber" (and the expansion steps their group type), so a group
// that never ran is named among the failed ones.
std::vector<std::any> ZfsGetUnexecuted(const Task& task, int failed_index);

}  // namespace sundrel::storage
