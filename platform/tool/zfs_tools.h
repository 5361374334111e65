#pragma once

#include <string>
#include <vector>

#include "platform/control/store.h"

namespace sundrel::platform::tool {

// The ZFS storage stack's verbs of the firmware tools. Returns the exit
// status, or -1 when the tool and verb are not one of these.
int ZfsTool(sundrel::platform::control::Store& store, const std::vector<std::string>& argv, bool as_root);

}  // namespace sundrel::platform::tool
