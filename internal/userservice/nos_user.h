#pragma once

// The drive user a directory record describes; nothing is stored.

#include "internal/model/policy.h"
#include "internal/model/user.h"

namespace sundrel::userservice {

// The directory's scope of the drive managers.
inline constexpr std::string_view kDriveManageScope = "manage:controller:drive";

// Whether the directory user's scopes make it a drive manager.
bool IsNosUserManager(const model::NosUser& nos_user);

// A fresh, unstored profile named after the user: quota 0, disabled.
model::Policy NosUserStoragePolicy(const model::NosUser& nos_user);

// Id, names, display status, a fresh profile, and the managers group alone
// for a manager.
model::User GenDBUserFromNosUser(const model::NosUser& nos_user);

}  // namespace sundrel::userservice
