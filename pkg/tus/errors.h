/*
 * Names the failures that tus.cpp attaches to its errors and later maps to HTTP statuses. The
 * numbers beside the constants are notes only: the mapping in force is the table in
 * StatusOfProtocolCode, so a new code needs an entry there too.
 */
#pragma once

// The tus server's error codes, answered by the upload routes with the
// status beside each.

#include <string_view>

namespace sundrel::tus {

// The protocol's error codes.
inline constexpr std::string_view kErrUnsupportedVersion = "ERR_UNSUPPORTED_VERSION";           // 412
inline constexpr std::string_view kErrInvalidContentType = "ERR_INVALID_CONTENT_TYPE";          // 400
inline constexpr std::string_view kErrInvalidUploadLength = "ERR_INVALID_UPLOAD_LENGTH";        // 400
// For an offset header that is absent or no plain number; a well-formed offset that differs from
// the stored one is ERR_MISMATCHED_OFFSET.
inline constexpr std::string_view kErrInvalidOffset = "ERR_INVALID_OFFSET";                     // 400
inline constexpr std::string_view kErrMismatchedOffset = "ERR_MISMATCHED_OFFSET";               // 409
inline constexpr std::string_view kErrUploadNotFound = "ERR_UPLOAD_NOT_FOUND";                  // 404
inline constexpr std::string_view kErrUploadLocked = "ERR_UPLOAD_LOCKED";                       // 423
inline constexpr std::string_view kErrUploadSizeExceeded = "ERR_UPLOAD_SIZE_EXCEEDED";          // 413
inline constexpr std::string_view kErrInvalidUploadMetadata = "ERR_INVALID_UPLOAD_METADATA";    // 400
inline constexpr std::string_view kErrInvalidConcat = "ERR_INVALID_CONCAT";                     // 400
inline constexpr std::string_view kErrModifyFinal = "ERR_MODIFY_FINAL";                         // 403
// Raised when a final upload names a partial one that still lacks bytes.
inline constexpr std::string_view kErrUploadNotFinished = "ERR_UPLOAD_NOT_FINISHED";            // 400
inline constexpr std::string_view kErrNotImplemented = "ERR_NOT_IMPLEMENTED";                   // 501

}  // namespace sundrel::tus
