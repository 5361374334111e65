/*
 * Holds two families of constants: the kCode values are what a drive task's failure is stored
 * with, while the kErr texts identify errors inside the program. ToEncryptionError in
 * preflight.cpp maps some of the second family to the first.
 */
#pragma once

// The error codes and sentinel texts of this folder's errors.

#include <string_view>

namespace sundrel::encryption::drive {

inline constexpr std::string_view kCodeInsufficientSpace = "E_INSUFFICIENT_SPACE";
inline constexpr std::string_view kCodeFileNameTooLong = "E_FILENAME_TOO_LONG";
inline constexpr std::string_view kCodeInsufficientConsoleCapacity = "E_INSUFFICIENT_CONSOLE_CAPACITY";
inline constexpr std::string_view kCodeInternal = "E_INTERNAL";
inline constexpr std::string_view kErrInsufficientSpace = "insufficient space";
// Stored as E_INSUFFICIENT_CONSOLE_CAPACITY; E_INSUFFICIENT_SPACE is kept for a drive that has
// used up its own quota.
inline constexpr std::string_view kErrInsufficientPoolSpace = "insufficient pool space";
inline constexpr std::string_view kErrFileNamesTooLong = "file names too long";
inline constexpr std::string_view kErrCannotEncryptRemovedPersonalDrive = "cannot encrypt removed personal drive";
inline constexpr std::string_view kErrInvalidStatusTransition = "invalid status transition";
inline constexpr std::string_view kErrEncryptedAlready = "encrypted already";
inline constexpr std::string_view kErrDecryptedAlready = "decrypted already";
inline constexpr std::string_view kErrInvalidUpdateOperation = "invalid update operation";

}  // namespace sundrel::encryption::drive
