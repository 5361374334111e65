#pragma once

// The messages of the v1 download and streaming routes.

#include <string_view>

namespace sundrel::api::filedownload {

// A streaming path whose last segment names neither the playlist nor the
// media.
inline constexpr std::string_view kMsgBadPath = "bad path";
// The "files" selection is no comma-separated record ("invalid files: <why>").
inline constexpr std::string_view kMsgInvalidFiles = "invalid files";
// A selected name climbs out of the drive of the folder it is named in.
inline constexpr std::string_view kMsgSelectionAcrossDrives = "the selection spans several drives";
inline constexpr std::string_view kMsgThumbnailFailed = "failed to generate thumbnail";
inline constexpr std::string_view kMsgUnavailable = "downloads are not available";

}  // namespace sundrel::api::filedownload
