#pragma once

#include <string_view>

namespace sundrel::log {

// Context key under which the request-id middleware stores the request's id
// (a std::string); the JSON log formatter copies it into "requestID".
inline constexpr std::string_view kRequestIDKey = "requestID";

}  // namespace sundrel::log
