#pragma once

// The analytics manager's error codes.

#include <string_view>

namespace orvane::internal::analytics {

inline constexpr std::string_view kErrAnalyticsDisabled = "analytics is disabled";

}  // namespace orvane::internal::analytics
