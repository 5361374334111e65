#pragma once

// The errors of the download archives. Each is a vask::errors::Error whose
// code is the text below; callers compare codes, never messages.

#include <exception>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::archive {

// No running task and no archive file (also: the archive of another creator).
inline constexpr std::string_view kErrArchiveUnavailable = "archive unavailable";
// CreateArchive: the id's directory exists already.
inline constexpr std::string_view kErrArchiveAlreadyExists = "archive already exists";
// VerifyArchivePath: not a UUID and a name joined by one slash.
inline constexpr std::string_view kErrInvalidResourcePath = "invalid resource path";
// No speed value yet.
inline constexpr std::string_view kErrSpeedValueNotReady = "speed value not ready";
// The archive's task still runs: nothing may be served yet.
inline constexpr std::string_view kErrArchiveNotReady = "archive not ready";
// The creator runs as many stored archives as allowed (handlers answer 429).
inline constexpr std::string_view kErrTooManyArchives = "too many running archives";

vask::errors::Error ErrArchiveUnavailable();
vask::errors::Error ErrArchiveAlreadyExists();
vask::errors::Error ErrInvalidResourcePath();
vask::errors::Error ErrSpeedValueNotReady();
vask::errors::Error ErrArchiveNotReady();
vask::errors::Error ErrTooManyArchives();

// The code carried by completion notifications: empty for no error,
// "E_INTERNAL" for every error.
std::string ToErrCode(const std::exception* err);

}  // namespace sundrel::archive
