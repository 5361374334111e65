#pragma once

// The error codes the event websocket answers.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::api::events {

inline constexpr std::string_view kErrInvalidEventType = "ErrInvalidEventType";
// "invalid event type": the type is in neither registry.
vask::errors::Error ErrInvalidEventType();
// The code of the error event sent when a subscribed stream fails.
inline constexpr std::string_view kInternalErrorCode = "internal_error";
// A file-change subscription on a drive the user may not view.
inline constexpr std::string_view kMsgPermissionDenied = "permission denied";
// A file-change subscription id that is no UUID.
inline constexpr std::string_view kMsgInvalidSubscriptionID = "invalid subscription id";

}  // namespace sundrel::api::events
