#pragma once

// The network helper's error codes; its callers test for them.

#include <string_view>

namespace sundrel::network {

inline constexpr std::string_view kErrStatsTimeout = "timeout waiting for network stats";
inline constexpr std::string_view kErrMissingNetworkInfo = "missing network info";

}  // namespace sundrel::network
