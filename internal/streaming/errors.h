#pragma once

// The refusals of the streaming cache; the drive-file routes answer by
// these codes.

#include <string_view>

#include "internal/thumbnail/path/errors.h"

namespace sundrel::streaming {

inline constexpr std::string_view kErrUnsupported = "unsupported";  // nothing the cache can stream
inline constexpr std::string_view kErrBlockedBySystemOperation = thumbnail::path::kErrBlockedBySystemOperation;

}  // namespace sundrel::streaming
