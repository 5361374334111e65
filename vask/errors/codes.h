#pragma once

// Codes of the system's own errors that no client or peer reads as text:
// callers test for them with Error::Has or HasCode, grouped here by the kind
// the error carries. Codes that are texts on the wire (answers, events,
// stored values, the messages a part of the system is known by) stay beside
// the code that sends them.

#include <string_view>

namespace vask::errors::codes {

// Kind invalid.
inline constexpr std::string_view kCronInvalidExpression = "cron.invalid_expression";  // a cron expression
inline constexpr std::string_view kCronInvalidJob = "cron.invalid_job";                // a job without its parts
inline constexpr std::string_view kCronInvalidSchedule = "cron.invalid_schedule";      // a job's timing
inline constexpr std::string_view kInvalidPathInput = "invalid path input";  // a NUL byte or a bad file name
inline constexpr std::string_view kMissingConfigSection = "missing configuration section";
inline constexpr std::string_view kMalformedSegment = "malformed segment";  // a console message segment
inline constexpr std::string_view kNoTransportSecurity = "no transport security set";  // an unknown gRPC security mode

// Kind not found.
inline constexpr std::string_view kLoggerNotFound = "logger not found";  // a topic without a logger
inline constexpr std::string_view kCronNotFound = "cron.not_found";          // a job id
inline constexpr std::string_view kCronTagNotFound = "cron.tag_not_found";   // a scheduler tag
inline constexpr std::string_view kNoMigrationFile = "no migration file";    // a version without its file

// Kind conflict.
inline constexpr std::string_view kCronTimezoneAlreadySet = "cron.timezone_already_set";
inline constexpr std::string_view kCronTagUsed = "cron.tag_used";
inline constexpr std::string_view kMigrationDirty = "dirty";  // a schema left half-migrated

// Kind forbidden.
inline constexpr std::string_view kPathEscapesRoot = "path escapes its root";

// Kind unavailable.
inline constexpr std::string_view kNoSpace = "ENOSPC";  // a volume with too little free space
inline constexpr std::string_view kZdcClientClosed = "zdc client closed";      // a request after Close
inline constexpr std::string_view kZdcConnectionLost = "zdc connection lost";  // the daemon hung up
inline constexpr std::string_view kNCoreHTTPAPI = "ncore http api error";      // an unexpected console core status

// Kind canceled.
inline constexpr std::string_view kContextCanceled = "context canceled";

// Kind timeout.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// Kind unsupported.
inline constexpr std::string_view kCapNotSupported = "capability.not_supported";

// Error types whose kind follows the cause: the code marks the type, kept
// when the error is wrapped.
inline constexpr std::string_view kCloudError = "cloud error";     // a console core error answer, by its status
inline constexpr std::string_view kLinkError = "osext.link_error";  // a rename or link failure, by its errno

}  // namespace vask::errors::codes
