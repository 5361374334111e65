#pragma once

#include <string>
#include <vector>

namespace sundrel::platform::tool {

// The SMART tool of the sandbox: the disks and their self-tests belong to
// platformd's model and clock, so the answer comes from the daemon. Prints
// it and returns the exit status; a daemon that does not answer is a failed
// device open (status 2).
int Smartctl(const std::vector<std::string>& argv, bool as_root);

}  // namespace sundrel::platform::tool
