#pragma once

// The error codes the v2 storage routes answer, and those the
// data-scrubbing manager's refusals carry.

#include <string_view>

namespace sundrel::api::storagev2 {

inline constexpr std::string_view kErrInvalidRequestBody = "storageV2API.invalidRequestBody";

inline constexpr std::string_view kErrScrubAlreadyInProgress = "dataScrubbing.alreadyInProgress";
inline constexpr std::string_view kErrScrubPoolNotEligible = "dataScrubbing.poolNotEligible";
inline constexpr std::string_view kErrNoActiveScrubRun = "dataScrubbing.noActiveRun";
inline constexpr std::string_view kErrInvalidScrubState = "dataScrubbing.invalidState";

}  // namespace sundrel::api::storagev2
