#pragma once

// The typed broker's error codes; subscribers test for them.

#include <string_view>

namespace orvane::event {

// Recv on a subscription that was closed without a reason, once drained.
inline constexpr std::string_view kErrSubscriptionClosed = "subscription closed";

}  // namespace orvane::event
