#pragma once

// The error codes the system information routes answer with.

#include <string_view>

namespace sundrel::api::systeminfo {

// A PUT body that is not an object of the route's boolean keys.
inline constexpr std::string_view kErrInvalidBody = "E_INVALID_REQUEST_BODY";
// An asset name that leaves the asset folder or is malformed.
inline constexpr std::string_view kErrInvalidAssetName = "E_INVALID_ASSET_NAME";

}  // namespace sundrel::api::systeminfo
