#pragma once

// The drive's named async operations (batch copies, moves, deletions), at
// most `size` running at once, each cancelled by its async id:
//
//   WorkerPool pool(kWorkerPoolSize);
//   if (!pool.Start(async_id, [](std::stop_token st) { ... })) answer 429;
//   pool.Cancel(async_id);

#include "vask/workers/task_group.h"

namespace sundrel::api::drivefiles {

using WorkerPool = vask::workers::TaskGroup;

}  // namespace sundrel::api::drivefiles
