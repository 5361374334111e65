#pragma once

// The records' error codes: the detail views, the schedule days and the
// public share-link view test for them with Error::Has.

#include <string_view>

#include "vask/errors/codes.h"

namespace sundrel::model {

// Code of the error of a detail view rendered before its encryption status
// was filled in.
inline constexpr std::string_view kErrMissingEncryptionInfo = "missing encryption info";

// Code of every schedule-day error: the one the schedule manager gives the
// timing errors it refuses, so that both kinds of refusal are one error to a
// caller.
inline constexpr std::string_view kErrInvalidSchedule = vask::errors::codes::kCronInvalidSchedule;

// Code of the public view's error for a type it does not know.
inline constexpr std::string_view kErrUnknownAuthType = "unknown auth type";

}  // namespace sundrel::model
