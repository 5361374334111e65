#pragma once

// The message-box manager's error codes.

#include <string_view>

namespace orvane::internal::messagebox {

// The reason every subscription is closed with when the manager closes.
inline constexpr std::string_view kErrMessageBoxClosed = "message box closed";

}  // namespace orvane::internal::messagebox
