#pragma once

// The refusals of the thumbnail manager; the drive-file routes answer by
// these codes.

#include <string_view>

#include "internal/thumbnail/path/errors.h"

namespace sundrel::thumbnail {

inline constexpr std::string_view kErrTaskConflict = "task conflict";  // the path is queued already
inline constexpr std::string_view kErrUnsupportedFormat = "unsupported format";
inline constexpr std::string_view kErrNotApplicable = "not applicable";  // a folder, a link, no regular file
inline constexpr std::string_view kErrBlockedBySystemOperation = path::kErrBlockedBySystemOperation;
inline constexpr std::string_view kErrQueueFull = "thumbnail queue is full";

}  // namespace sundrel::thumbnail
