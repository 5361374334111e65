#pragma once

// The validation errors' codes; callers that validate a value test for
// them.

#include <string_view>

namespace vask::meta {

// The code of every ValidationError.
inline constexpr std::string_view kValidationFailedCode = "validation failed";
// The code of the error for a value that cannot be validated at all.
inline constexpr std::string_view kInvalidValidationCode = "invalid validation";

}  // namespace vask::meta
