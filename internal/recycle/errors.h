#pragma once

// The errors of the SMB recycle bins.

#include <string_view>

namespace sundrel::recycle {

// The code of an enabling switch whose migration of the drive's folders
// failed; the failure row stays and the retry takes the drive up again.
inline constexpr std::string_view kErrSambaRecycleMigrateFailed = "samba recycle migrate failed";

// The code of a shared-drive switch while nothing rewrites the drive's SMB
// share: the stored flag would not reach SMB.
inline constexpr std::string_view kErrSharedDriveSMBConfigNotAvailable = "shared-drive SMB configuration not available";

// The code of a migration on a storage type without a trash layout here.
inline constexpr std::string_view kErrUnknownFileSystemType = "unknown file system type";

}  // namespace sundrel::recycle
