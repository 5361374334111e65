#pragma once

// The task handler's pool: workers that expire when idle and no queue, so a
// job with every worker busy is refused.
//
//   WorkerPool pool(max_workers, worker_expiry, on_fault);

#include "vask/workers/worker_pool.h"

namespace sundrel::storage {

using WorkerPool = vask::workers::WorkerPool;

}  // namespace sundrel::storage
