#pragma once

#include <string_view>

namespace sundrel::userstate {

// Codes of the store's errors; the user API answers 400 and 404 for them.
inline constexpr std::string_view kErrInvalidRequest = "invalid request";
inline constexpr std::string_view kErrStateNotFound = "state not found";

}  // namespace sundrel::userstate
