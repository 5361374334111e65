#pragma once

// The errors of share links, answered by the share-link routes (switch,
// management, guest access) and tested by the access checks. Each is a
// vask::errors::Error with its own code (tested with vask::errors::HasCode);
// wrapped forms keep the wrapped code in the chain, so ErrUnknownType() is
// recognised as kErrInvalidRequest too.
// Kinds: invalid (400), forbidden (403), not found (404), unauthorized for
// wrong credentials, unavailable for throttling, conflict for a locked drive,
// internal for the rest.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::filesharing {

inline constexpr std::string_view kErrInternal = "internal error";
// The same value as the directory client's throttling error.
inline constexpr std::string_view kErrTooManyRequests = "too many requests";
inline constexpr std::string_view kErrInvalidAccessToken = "invalid access token";
inline constexpr std::string_view kErrAccessCheckFailed = "access check failed";
inline constexpr std::string_view kErrFileSharingNotFound = "file sharing link not found";
inline constexpr std::string_view kErrBadHashFormat = "bad hash format";
// The code of a wrong password, whose text is "password challenge failed".
inline constexpr std::string_view kErrChallengeFailed = "challenge failed";
inline constexpr std::string_view kErrInvalidRequest = "invalid request";
inline constexpr std::string_view kErrUnknownType = "unknown type";
inline constexpr std::string_view kErrSharedWithShouldBeEmpty = "sharedWith should be empty";
inline constexpr std::string_view kErrSharedWithShouldNotBeEmpty = "sharedWith should not be empty";
inline constexpr std::string_view kErrAccessLimitUnavailable = "access limit is unavailable on type users-only";
inline constexpr std::string_view kErrPasswordUnavailable = "password is unavailable on type users-only";
inline constexpr std::string_view kErrMissingAppliedPolicyID = "missing applied policy id";
inline constexpr std::string_view kErrCannotShareRoot = "can not share root folder";
inline constexpr std::string_view kErrDuplicatedFileSharing = "duplicated file sharing link";
inline constexpr std::string_view kErrDriveLocked = "drive locked";
inline constexpr std::string_view kErrInvalidExpireDate = "invalid expire date";
inline constexpr std::string_view kErrFailedToGetFileSharing = "failed to get file sharing link";
inline constexpr std::string_view kErrFailedToGetUserData = "failed to get user data";
inline constexpr std::string_view kErrCreatedByRemovedUser = "created by removed user";
// The path layer's own error (model::drivepath::kErrInvalidPath), the same value.
inline constexpr std::string_view kErrInvalidPath = "invalid path";
inline constexpr std::string_view kErrNoPermission = "no permission to access the resource";
inline constexpr std::string_view kErrResourceNotFound = "resource not found";
inline constexpr std::string_view kErrUnknownResourceError = "unknown error when retrieving the resource";
inline constexpr std::string_view kErrInvalidResourcePath = "invalid resource path";
// A second code whose text is also "invalid resource path": a sub path that
// leaves the shared item.
inline constexpr std::string_view kErrResourcePathEscape = "resource path escape";
inline constexpr std::string_view kErrAccessLimitReached = "access limit reached";
inline constexpr std::string_view kErrMismatchedAuthType = "mismatched auth type";

vask::errors::Error ErrInternal();
vask::errors::Error ErrUnknownType();
vask::errors::Error ErrSharedWithShouldBeEmpty();
vask::errors::Error ErrSharedWithShouldNotBeEmpty();
vask::errors::Error ErrAccessLimitUnavailable();
vask::errors::Error ErrPasswordUnavailable();
vask::errors::Error ErrMissingAppliedPolicyID();
vask::errors::Error ErrCannotShareRoot();
vask::errors::Error ErrDuplicatedFileSharing();
vask::errors::Error ErrDriveLocked();
vask::errors::Error ErrInvalidExpireDate();
vask::errors::Error ErrFileSharingNotFound();
vask::errors::Error ErrFailedToGetFileSharing();
vask::errors::Error ErrFailedToGetUserData();
vask::errors::Error ErrCreatedByRemovedUser();
vask::errors::Error ErrNoPermission();
vask::errors::Error ErrResourceNotFound();
vask::errors::Error ErrUnknownResourceError();
vask::errors::Error ErrChallengeFailed();
vask::errors::Error ErrAccessLimitReached();
vask::errors::Error ErrAccessCheckFailed();
vask::errors::Error ErrTooManyRequests();
vask::errors::Error ErrMismatchedAuthType();

}  // namespace sundrel::filesharing
