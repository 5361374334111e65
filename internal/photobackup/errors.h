#pragma once

// The error texts of the photo backup manager; each is also the code of
// its error, and the text the API answers.

#include <string_view>

namespace sundrel::photobackup {

inline constexpr std::string_view kErrFolderNotFound = "photo backup folder not found";
inline constexpr std::string_view kErrFolderExists = "photo backup folder already exists";
inline constexpr std::string_view kErrNotAFolder = "photo backup path is not a folder";
inline constexpr std::string_view kErrOrganizeRunning = "organize is already running";
inline constexpr std::string_view kErrNotAFile = "not a file";
inline constexpr std::string_view kErrInvalidFolderPath = "invalid folder path";
inline constexpr std::string_view kErrTooManyHashes = "too many hashes";
inline constexpr std::string_view kErrInvalidPreferences = "preferences must be a JSON object of at most 16 KiB";

}  // namespace sundrel::photobackup
