#pragma once

// Codes of the system's own errors that no client or peer reads as text:
// callers test for them with Error::Has or HasCode, grouped here by the kind
// the error carries. Codes that are texts on the wire (answers, events,
// stored values, the messages a part of the system is known by) stay beside
// the code that sends them.

#include <string_view>

namespace vask::errors::codes {

// Kind not found.
inline constexpr std::string_view kLoggerNotFound = "logger not found";  // a topic without a logger

// Kind unavailable.
inline constexpr std::string_view kNoSpace = "ENOSPC";  // a volume with too little free space

}  // namespace vask::errors::codes
