#pragma once

// The logger container's error codes.

#include <string_view>

namespace vask::logger::container {

// The error of Add for a topic that is taken: its message and its code.
inline constexpr std::string_view kErrDuplicatedTopic = "logger duplicated topic";

}  // namespace vask::logger::container
