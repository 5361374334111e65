#pragma once

#include <string>
#include <vector>

#include "vask/ctx/context.h"

namespace sundrel::filebrowser {

// Runs the argument vector to its end, killing its process group as soon as
// the context is done. Throws (vask::errors::Error) when it fails: the
// message is `what`, the failure and the combined output; a context that
// ended gives kind canceled.
void RunBoundToContext(const vask::ctx::Context& ctx, const std::vector<std::string>& argv, const std::string& what,
                       const std::vector<int>& ambient_caps = {});

}  // namespace sundrel::filebrowser
