#pragma once

// The error codes of failed uploads: ToErrCode gives one of them for every
// failure the upload routes report.

#include <string_view>

namespace sundrel::upload {

// Error codes of failed uploads.
inline constexpr std::string_view kErrFailedChecksum = "E_FAILED_CHECKSUM";
inline constexpr std::string_view kErrInvalidThumbnailFormat = "E_INVALID_THUMBNAIL_FORMAT";
inline constexpr std::string_view kErrUnknown = "E_UNKNOWN";

}  // namespace sundrel::upload
