/*
 * Builds the share-link errors from the codes in the header, a new object on each call. Most carry
 * their code as the text too; faults in a request's fields are wrapped once more under the general
 * invalid-request code, so callers can test for either.
 */
#include "internal/filesharing/errors.h"

#include <string>

namespace sundrel::filesharing {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

// "invalid request: <detail>", recognised by both codes.
Error InvalidRequest(std::string_view detail) {
  // The detail goes in as the cause with its own code, and the outer error gets the general one.
  // ErrUnknownType() thus answers to kErrInvalidRequest and to kErrUnknownType.
  return Error(Kind::kInvalid, std::string(kErrInvalidRequest), Coded(Kind::kInvalid, detail),
               std::string(kErrInvalidRequest));
}

}  // namespace

Error ErrInternal() { return Coded(Kind::kInternal, kErrInternal); }
Error ErrUnknownType() { return InvalidRequest(kErrUnknownType); }
Error ErrSharedWithShouldBeEmpty() { return InvalidRequest(kErrSharedWithShouldBeEmpty); }
Error ErrSharedWithShouldNotBeEmpty() { return InvalidRequest(kErrSharedWithShouldNotBeEmpty); }
Error ErrAccessLimitUnavailable() { return InvalidRequest(kErrAccessLimitUnavailable); }
Error ErrPasswordUnavailable() { return InvalidRequest(kErrPasswordUnavailable); }
Error ErrMissingAppliedPolicyID() { return InvalidRequest(kErrMissingAppliedPolicyID); }
Error ErrCannotShareRoot() { return Coded(Kind::kInvalid, kErrCannotShareRoot); }
// Given both when a link is found on the path beforehand and when the insert hits a unique
// violation.
Error ErrDuplicatedFileSharing() { return Coded(Kind::kForbidden, kErrDuplicatedFileSharing); }
Error ErrDriveLocked() { return Coded(Kind::kConflict, kErrDriveLocked); }
Error ErrInvalidExpireDate() { return Coded(Kind::kInvalid, kErrInvalidExpireDate); }
Error ErrFileSharingNotFound() { return Coded(Kind::kNotFound, kErrFileSharingNotFound); }
Error ErrFailedToGetFileSharing() { return Coded(Kind::kInternal, kErrFailedToGetFileSharing); }
Error ErrFailedToGetUserData() { return Coded(Kind::kInternal, kErrFailedToGetUserData); }
Error ErrCreatedByRemovedUser() { return Coded(Kind::kNotFound, kErrCreatedByRemovedUser); }
Error ErrNoPermission() { return Coded(Kind::kForbidden, kErrNoPermission); }
// The clean-up run deletes a link on this code, so it must stand for an item that is really gone
// and not for a failed read.
Error ErrResourceNotFound() { return Coded(Kind::kNotFound, kErrResourceNotFound); }
Error ErrUnknownResourceError() { return Coded(Kind::kInternal, kErrUnknownResourceError); }
Error ErrChallengeFailed() { return Coded(Kind::kUnauthorized, kErrChallengeFailed); }
Error ErrAccessLimitReached() { return Coded(Kind::kForbidden, kErrAccessLimitReached); }
Error ErrAccessCheckFailed() { return Coded(Kind::kForbidden, kErrAccessCheckFailed); }
Error ErrTooManyRequests() { return Coded(Kind::kUnavailable, kErrTooManyRequests); }
Error ErrMismatchedAuthType() { return Coded(Kind::kInvalid, kErrMismatchedAuthType); }

}  // namespace sundrel::filesharing
