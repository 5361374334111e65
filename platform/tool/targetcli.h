#pragma once

#include <string>
#include <vector>

#include "platform/control/store.h"

namespace sundrel::platform::tool {

// The kernel target's tools on the sandbox's fake configuration file system
// (the folder bound at "/config"): "targetcli", "targetctl" and the
// program's root script "configfs.sh". Returns the exit status, or -1 when
// the tool is none of these.
int TargetTool(const sundrel::platform::control::Store& store, const std::vector<std::string>& argv, bool as_root);

}  // namespace sundrel::platform::tool
