#pragma once

#include <string>
#include <vector>

#include "platform/control/store.h"

namespace sundrel::platform::tool {

// The LVM/Btrfs verbs of the firmware tools ("zstackctl deploy", ...,
// "zstorage space clean"; see platform/control/lvm_spaces.h), answered by
// platformd. Returns the exit status, or -1 when the tool and verb are not
// one of these, and also after "zstorage disk|cache_disk clean" took effect
// on the spaces (or found no platformd): the ZFS model gets them next.
int LvmTool(sundrel::platform::control::Store& store, const std::vector<std::string>& argv, bool as_root);

}  // namespace sundrel::platform::tool
