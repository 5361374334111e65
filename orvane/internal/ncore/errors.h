#pragma once

// The console core client's error codes; its callers test for them.

#include <string_view>

#include "vask/errors/error.h"

namespace orvane::ncore {

// Code (and text) of ErrWebsocketNotConnected.
inline constexpr std::string_view kErrWebsocketNotConnected = "websocket is not connected";
vask::errors::Error ErrWebsocketNotConnected();

}  // namespace orvane::ncore
