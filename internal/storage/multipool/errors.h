#pragma once

// The multi-pool manager's error codes; the shared-drive manager tests for
// them.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::storage::multipool {

inline constexpr std::string_view kErrPoolIDNotFound = "pool id not found";
vask::errors::Error ErrPoolIDNotFound();

}  // namespace sundrel::storage::multipool
