#pragma once

// The websocket client's error codes.

#include <string_view>

namespace vask::websocket::client {

// Error codes (and texts) of the client.
inline constexpr std::string_view kErrConnectionTerminated = "connection terminated";
inline constexpr std::string_view kErrAlreadyStarted = "already started";
inline constexpr std::string_view kErrNoConnection = "no connection";

}  // namespace vask::websocket::client
