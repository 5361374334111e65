#pragma once

// The checks a drive encryption task passes before it is queued (room in
// the drive's quota and in the pool; no name too long for the encrypted
// layer), the error list of a drive's too-long names, and the error codes a
// drive task's failure is stored with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/encryption/drive/errors.h"
#include "internal/model/encryption.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}

namespace sundrel::encryption::drive {

inline constexpr std::string_view kErrorListDir = ".encryption_error_list";
inline constexpr std::size_t kMaxFileNameLength = 143;  // code points

// Codes of the sentinel errors.

// "<n> of file names too long".
vask::errors::Error FileNameTooLongError(std::int64_t count);

// The drive's quota must not be used up (a drive without a limit skips this
// test) and the pool must have 1.5 times the drive's usage free.
void CheckDriveAndPoolLeftSpace(client::Daemon& zdc, const std::string& drive_path, const std::string& service_path);

// More than 143 code points (an invalid UTF-8 byte counts as one).
bool IsFileNameLengthTooLong(std::string_view name);

// Walks the drive's ".data" and ".trashcan" (through folder handles, never
// following a link) and lists every too-long name in the error list file
// (mode 0640, never opened through a link); the file is removed when none
// is found. Throws FileNameTooLongError with the count otherwise.
// removed_personal_drive: the drive lies in the system trash.
void CheckFileNamesInDrive(const vask::logger::Logger& logger, const std::string& drive_name,
                           const std::string& drive_path, bool removed_personal_drive, const std::string& list_path);

// The code and metadata a drive task's error is stored with.
std::pair<std::string, model::JSONMap> ToEncryptionError(const std::exception& err);
// A copy of the engine that ran out of space.
bool IsInsufficientConsoleCapacityError(const std::exception& err);

std::string GetDriveEncryptionErrListPath(const std::string& service_path, const model::Uuid& drive_id);

}  // namespace sundrel::encryption::drive
