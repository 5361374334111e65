#pragma once

// Sentinels of the OneDrive backup, compared with vask::errors::HasCode.

#include <string_view>

namespace sundrel::protect::m365backup::onedrive {

// Graph declared the saved delta position expired: the run walks the whole
// drive again.
inline constexpr std::string_view kErrDeltaLinkExpired = "delta link expired, full resync required";
// A delta entry with neither a file, a folder nor a OneNote package facet.
inline constexpr std::string_view kErrUnsupportedBackupItem = "unsupported backup item";
// Run was given a version below the one the database already holds.
inline constexpr std::string_view kErrVersionBehind = "backup version is below stored version";

// Infrastructure failures that end a restoration: the backup could not be
// read, or the repository could not be asked.
inline constexpr std::string_view kErrDatabaseReadFailed = "database read failed";
inline constexpr std::string_view kErrRepositoryAccessFailed = "repository access failed";

}  // namespace sundrel::protect::m365backup::onedrive
