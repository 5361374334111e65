#pragma once

// The codes of failed file writes: the upload store gives the two 507 ones,
// and the v1 answers (the API frame, the upload relay, the batch routes) carry
// all three in their metadata.

#include <string_view>

namespace sundrel::fileupload {

inline constexpr std::string_view kErrInsufficientDiskQuota = "E_INSUFFICIENT_DISK_QUOTA";
inline constexpr std::string_view kErrInsufficientSpace = "E_INSUFFICIENT_SPACE";
inline constexpr std::string_view kErrFileNameTooLong = "E_FILE_NAME_TOO_LONG";

}  // namespace sundrel::fileupload
