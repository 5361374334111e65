#pragma once

// The websocket server's error codes.

#include <string_view>

namespace vask::websocket::server {

// Error code (and text) of Send to a key that is not registered; kind not found.
inline constexpr std::string_view kErrClientNotFound = "client is not found";

}  // namespace vask::websocket::server
