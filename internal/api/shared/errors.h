#pragma once

// The codes the answers of several route families carry in their metadata.

#include <string_view>

namespace sundrel::api::shared {

// A shared drive in NFS isolated mode refuses its file routes.
inline constexpr std::string_view kErrDriveNFSIsolated = "E_DRIVE_NFS_ISOLATED";

}  // namespace sundrel::api::shared
