/*
 * Builds the archive errors, pairing each code text with the kind that callers see, and maps any
 * error to the code used in notifications.
 */
#include "internal/archive/errors.h"

namespace sundrel::archive {

using vask::errors::Error;
using vask::errors::Kind;

namespace {
// The same text serves as message and as code, so comparing codes works with the constants of the
// header.
Error Sentinel(Kind kind, std::string_view text) { return Error(kind, std::string(text), std::string(text)); }
}  // namespace

Error ErrArchiveUnavailable() { return Sentinel(Kind::kNotFound, kErrArchiveUnavailable); }
Error ErrArchiveAlreadyExists() { return Sentinel(Kind::kConflict, kErrArchiveAlreadyExists); }
Error ErrInvalidResourcePath() { return Sentinel(Kind::kForbidden, kErrInvalidResourcePath); }
Error ErrSpeedValueNotReady() { return Sentinel(Kind::kUnavailable, kErrSpeedValueNotReady); }
Error ErrArchiveNotReady() { return Sentinel(Kind::kConflict, kErrArchiveNotReady); }
Error ErrTooManyArchives() { return Sentinel(Kind::kUnavailable, kErrTooManyArchives); }

std::string ToErrCode(const std::exception* err) {
  if (err == nullptr) return {};
  return std::string("E_") + "INTERNAL";
}

}  // namespace sundrel::archive
