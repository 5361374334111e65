#pragma once

#include <string>
#include <vector>

#include "platform/control/store.h"

namespace sundrel::platform::tool {

// "zstgcore pool iostat -p POOL 60": a header line, then one report line per
// 60 s of sandbox time ("POOL alloc free rops wops READ WRITE", the rates
// in bytes per second from the pool's "iostat": {"read", "write"} in the
// ZFS pool model, 0 when unset), until a signal ends it. Returns the exit
// status of a refused call; -1 when argv is not this verb.
int ZfsPoolIOStat(sundrel::platform::control::Store& store, const std::vector<std::string>& argv);

}  // namespace sundrel::platform::tool
