#pragma once

// Error codes of the backed-up media: thumbnails, previews and HLS
// streaming. Callers test them with vask::errors::HasCode through any
// wrapping; each is also the error's text.

#include <string_view>

namespace sundrel::protect::m365backup::media {

// The file's streams cannot be carried by the remux (kind unsupported); a
// codec reason may follow: "...: unsupported video codec".
inline constexpr std::string_view kErrHLSStreamingNotSupported = "HLS streaming not supported for this file";
// No presentation has been made for the key yet (kind not found).
inline constexpr std::string_view kErrHLSFilesNotReady = "HLS files not ready";
// The service runs without a streaming manager.
inline constexpr std::string_view kErrHLSStreamingNotAvailable = "HLS streaming not available";
// A folder, or a file type without thumbnails (kind not found).
inline constexpr std::string_view kErrThumbnailNotApplicable = "thumbnail not applicable";
// A folder (kind not found).
inline constexpr std::string_view kErrPreviewNotApplicable = "preview not applicable";
// The cache folder is a link, another account's, or open to others' writes
// (kind internal); the text names the folder. Nothing is read or written in
// it.
inline constexpr std::string_view kErrHLSCacheDirUnusable = "HLS cache directory unusable";
// The temporary folder's file system lacks room for a copy of the source.
inline constexpr std::string_view kErrInsufficientTempSpace = "insufficient space in temporary folder";

}  // namespace sundrel::protect::m365backup::media
