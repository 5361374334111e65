#pragma once

// The discovery messages' and listener's error codes; their readers test for
// them.

#include <string_view>

namespace orvane::discovery {

// Codes (and texts) of the reader errors.
inline constexpr std::string_view kErrNotExists = "NotExists";
inline constexpr std::string_view kErrParseFailed = "ParseFailed";
inline constexpr std::string_view kErrLengthIsNotEnough = "LengthIsNotEnough";

// Codes of the package's own errors.
inline constexpr std::string_view kErrEmpty = "empty";
inline constexpr std::string_view kErrSockopts = "sockopts error";
inline constexpr std::string_view kErrNotReady = "not ready";

}  // namespace orvane::discovery
