#include "platform/tool/zfs_tools.h"

namespace sundrel::platform::tool {

int ZfsTool(sundrel::platform::control::Store&, const std::vector<std::string>&, bool) { return -1; }

}  // namespace sundrel::platform::tool
