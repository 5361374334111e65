#pragma once

// The data-retention cleanup's error codes.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::cleanup {

// An unforced run asked for before 95 % of the interval since the last run
// passed; callers treat it as a refusal, not a failure.
inline constexpr std::string_view kErrTooSoon = "too soon";
vask::errors::Error ErrTooSoon();
bool IsTooSoon(const std::exception& e);

}  // namespace sundrel::cleanup
