#pragma once

// The database layer's error codes; every repository tests for them.

#include <string_view>

#include "vask/errors/error.h"

namespace vask::database {

// Error codes of the database service.
inline constexpr std::string_view kErrResourceNotFound = "Resource Not Found";
inline constexpr std::string_view kErrUnsupportedDialect = "Unsupported Dialect";
inline constexpr std::string_view kErrMissingConnectionInstance = "Missing Connection Instance";

// Error code (kind not found) of First when no row matches.
inline constexpr std::string_view kErrRecordNotFound = "record not found";
// The error (kind not found, code kErrRecordNotFound) of a lookup that
// matched no row.
vask::errors::Error RecordNotFound();
// Error codes of server errors are their SQLSTATE; the ones callers test for:
inline constexpr std::string_view kSqlUniqueViolation = "23505";
inline constexpr std::string_view kSqlForeignKeyViolation = "23503";
inline constexpr std::string_view kSqlLockNotAvailable = "55P03";

}  // namespace vask::database
