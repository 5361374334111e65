#pragma once

// The upload store's error codes; the API frame answers 507 for them.

#include <string_view>

namespace sundrel::fileupload {

inline constexpr std::string_view kErrInsufficientDiskQuota = "E_INSUFFICIENT_DISK_QUOTA";
inline constexpr std::string_view kErrInsufficientSpace = "E_INSUFFICIENT_SPACE";

}  // namespace sundrel::fileupload
