#pragma once

// The refusals of the data-scrubbing manager. Callers tell them apart by
// their codes, never by their texts; the storage routes answer them with
// their texts.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::datascrubbing {

inline constexpr std::string_view kErrScrubAlreadyInProgress = "dataScrubbing.alreadyInProgress";
inline constexpr std::string_view kErrScrubPoolNotEligible = "dataScrubbing.poolNotEligible";
inline constexpr std::string_view kErrNoActiveScrubRun = "dataScrubbing.noActiveRun";
inline constexpr std::string_view kErrInvalidScrubState = "dataScrubbing.invalidState";

// "no active scrub run" (kind conflict).
inline vask::errors::Error ErrNoActiveScrubRun() {
  return vask::errors::Conflict("no active scrub run", std::string(kErrNoActiveScrubRun));
}
// "scrub already in progress" (kind conflict).
inline vask::errors::Error ErrScrubAlreadyInProgress() {
  return vask::errors::Conflict("scrub already in progress", std::string(kErrScrubAlreadyInProgress));
}
// "invalid scrub state for this operation" (kind conflict).
inline vask::errors::Error ErrInvalidScrubState() {
  return vask::errors::Conflict("invalid scrub state for this operation", std::string(kErrInvalidScrubState));
}
// "pool is not eligible for scrubbing" (kind conflict).
inline vask::errors::Error ErrPoolNotEligible() {
  return vask::errors::Conflict("pool is not eligible for scrubbing", std::string(kErrScrubPoolNotEligible));
}

}  // namespace sundrel::datascrubbing
