#pragma once

// The codes the route guards answer.

#include <string_view>

namespace sundrel::api::guards {

// The cloud storage backup routes while no cloud service is configured (503).
inline constexpr std::string_view kErrCloudUnreachable = "ErrCloudUnreachable";

}  // namespace sundrel::api::guards
