#include "platform/tool/lvm_tools.h"

namespace sundrel::platform::tool {

int LvmTool(sundrel::platform::control::Store&, const std::vector<std::string>&, bool) { return -1; }

}  // namespace sundrel::platform::tool
