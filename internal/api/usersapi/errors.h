#pragma once

// The texts and codes the users routes answer with, as they stand on the
// wire.

#include <cstddef>
#include <string_view>

namespace sundrel::api::usersapi {

// Request refusals of the users routes (400 with the full text).
inline constexpr std::string_view kErrMissingUsername = "missing username";
inline constexpr std::string_view kErrPasswordOrEmail = "one of the following is required: password or email";
inline constexpr std::string_view kErrNameTooLong = "firstName and lastName: at most 128 characters together";
inline constexpr std::size_t kMaxProfileNameChars = 128;

// The metadata codes of the public activation routes.
inline constexpr std::string_view kCodeUserActivatedAlready = "E_USER_ACTIVATED_ALREADY";
inline constexpr std::string_view kCodeUserNotExisted = "E_USER_NOT_EXISTED";
inline constexpr std::string_view kCodeInvalidToken = "E_INVALID_TOKEN";
inline constexpr std::string_view kCodeTokenExpired = "E_TOKEN_EXPIRED";

// The drive-role routes.
inline constexpr std::string_view kErrUserDeactivatedV1 = "can't update user who is deactivated";
// A user the directory does not have, named by a route.
inline constexpr std::string_view kErrUserNotFound = "user not found";
inline constexpr std::string_view kErrAssignAdmin = "can't assign user as shared drive admin";
inline constexpr std::string_view kErrInvalidRole = "invalid role";
inline constexpr std::string_view kErrMissingSharedDrives = "missing shared drives";
inline constexpr std::string_view kErrAlreadyAssigned = "user has already been assigned to some of shared drives";
inline constexpr std::string_view kErrDriveOrRoleMissing = "shared drive ID/role does not exist";
inline constexpr std::string_view kErrUserDeactivatedV2 = "user is deactivated";
inline constexpr std::string_view kErrBindJSON = "bind json failed";
inline constexpr std::string_view kErrPartiallySucceeded = "partially succeeded";

// The user state routes.
inline constexpr std::string_view kErrKeyRequired = "key is required";
inline constexpr std::string_view kErrStateNotFound = "state not found";
inline constexpr std::string_view kErrStateInvalidRequest = "invalid request";

// The notification settings.
inline constexpr std::string_view kErrNotificationConfigFailed = "user notification config operation failed";

}  // namespace sundrel::api::usersapi
