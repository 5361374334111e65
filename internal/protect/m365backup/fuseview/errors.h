#pragma once

// Error codes of the read-only view of backups; each is also the error's
// text. Callers test them with vask::errors::HasCode through any wrapping.

#include <string_view>

namespace sundrel::protect::m365backup::fuseview {

// Mount while the view is already mounted (kind conflict).
inline constexpr std::string_view kErrDuplicatedMount = "duplicated mount";
// Unmount while the view is not mounted (kind conflict).
inline constexpr std::string_view kErrNotMounted = "FUSE filesystem is not mounted";

}  // namespace sundrel::protect::m365backup::fuseview
