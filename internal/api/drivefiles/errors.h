#pragma once

// The error codes of the v2 drive-file routes (thumbnails, streaming); the
// handlers answer by them and the share-link routes reuse them.

#include <string_view>

namespace sundrel::api::drivefiles {

// Thumbnail refusals.
inline constexpr std::string_view kErrTaskConflict = "task conflict";                   // already queued
inline constexpr std::string_view kErrUnsupportedFormat = "unsupported format";
inline constexpr std::string_view kErrNotApplicable = "not applicable";                 // a folder
inline constexpr std::string_view kErrBlockedBySystemOperation = "blocked by system operation";
// Streaming refusal: the media cannot be streamed. A missing file is the file
// system's not-exist error (code "ENOENT").
inline constexpr std::string_view kErrUnsupported = "unsupported";
// A drive on a suspended pool refuses every drive-file route.
inline constexpr std::string_view kErrPoolSuspended = "E_POOL_SUSPENDED";

}  // namespace sundrel::api::drivefiles
