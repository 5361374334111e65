#pragma once

// The error texts of the thumbnail generator.

#include <string_view>

namespace sundrel::thumbnail {

// A type with no thumbnail; the error reads "unsupported file".
inline constexpr std::string_view kErrUnsupported = "unsupported";
inline constexpr std::string_view kErrSourceIsDirectory = "source is a directory";

}  // namespace sundrel::thumbnail
