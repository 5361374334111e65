#pragma once

// The error codes the v2 storage routes answer.

#include <string_view>

namespace sundrel::api::storagev2 {

inline constexpr std::string_view kErrInvalidRequestBody = "storageV2API.invalidRequestBody";

}  // namespace sundrel::api::storagev2
