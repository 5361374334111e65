#pragma once

// The console message segments' error codes; the segment readers test for
// them.

#include <string_view>

#include "vask/errors/codes.h"

namespace orvane::vodor::segment {

// Error code of every refusal to parse a segment.
inline constexpr std::string_view kErrMalformed = vask::errors::codes::kMalformedSegment;

}  // namespace orvane::vodor::segment
