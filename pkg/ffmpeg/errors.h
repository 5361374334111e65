#pragma once

// The error texts of the media tools.

#include <string_view>

namespace sundrel::ffmpeg {

// A file the tools cannot use; the codec and stream errors wrap it.
inline constexpr std::string_view kErrUnsupported = "unsupported";

}  // namespace sundrel::ffmpeg
