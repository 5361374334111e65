#pragma once

// The directory helpers' error codes.

#include <string_view>

namespace sundrel::nlpgo::helper {

// Code of a failed account-name generation.
inline constexpr std::string_view kErrGenSysUsername = "gen sys username error";

}  // namespace sundrel::nlpgo::helper
