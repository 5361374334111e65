#pragma once

// Error codes of the zip archives of backed-up OneDrive items. Callers test
// them with vask::errors::HasCode through any wrapping; each is also the
// error's text.

#include <string_view>

namespace sundrel::protect::m365backup::archive {

// No job and no staged folder of that id (kind not found).
inline constexpr std::string_view kErrArchiveNotFound = "archive not found";
// The job has not completed: pending, in progress or failed (kind conflict).
inline constexpr std::string_view kErrArchiveNotReady = "archive not ready";
// The archive name is not one file name (kind invalid).
inline constexpr std::string_view kErrInvalidArchiveName = "invalid archive name";
// Too many jobs wait for a builder (kind unavailable).
inline constexpr std::string_view kErrTooManyArchiveRequests = "too many archive requests";
// The staging file system has too little room left.
inline constexpr std::string_view kErrInsufficientSpace = "insufficient space";
// A staged folder without its finished zip, left by a job of an earlier run.
inline constexpr std::string_view kErrArchiveInterrupted = "archive interrupted by service restart";

}  // namespace sundrel::protect::m365backup::archive
