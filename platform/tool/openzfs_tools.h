#pragma once

// The OpenZFS tools of a ZFS console: `zfs version`, `zpool version`,
// `zpool get all` (the feature properties of the model's pools), `zpool get
// -Hp -o property,value dedup_table_size,dedup_table_quota P` and, through
// sudo, `zdb -S DATASET --progress`, the deduplication simulation.
//
// The simulation answers as state/zdb.json says (all keys optional):
//   {"duration_ms": 0, "progress": [12, 40], "output": "<report>", "exit_code": 0}
// It writes "Progress: N%\r" for each step on standard error, spread over
// the duration, then the report (by default one with dedup 1.00) on
// standard output. The dedup table answer is "dedup_table_size\t0" and
// "dedup_table_quota\tauto" unless a pool's model props set
// "dedup_table_size" or "dedup_table_quota". Any verb's answer can still be
// replaced by a tool behaviour ("zfs version", "zpool get -Hp", ...).

#include <string>
#include <vector>

#include "platform/control/store.h"

namespace sundrel::platform::tool {

// The exit status, or -1 when argv is none of these tools.
int OpenZfsTool(const sundrel::platform::control::Store& store, const std::vector<std::string>& argv, bool as_root);

// The kernel modules a ZFS console adds to lsmod ("zfs", and "spl" used by
// it) once the sandbox holds a ZFS pool model; none otherwise.
std::vector<std::string> ZfsKernelModules(const sundrel::platform::control::Store& store);

}  // namespace sundrel::platform::tool
