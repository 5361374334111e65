#pragma once

// The shared-drive manager's error codes; the shared-drive routes and the
// managers that use drives test for them.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::shareddrive {

// Codes of the errors callers recognise.
inline constexpr std::string_view kErrStoragePoolNotFound = "storage pool not found";      // kind not found
inline constexpr std::string_view kErrStoragePoolNotReady = "storage pool not ready";      // kind conflict
inline constexpr std::string_view kErrNameConflict = "name conflict";                      // kind conflict
inline constexpr std::string_view kErrNotDeactivated = "shared drive is not deactivated";  // kind conflict
inline constexpr std::string_view kErrNotActive = "shared drive is not active";            // kind conflict
inline constexpr std::string_view kErrInvalidBatchOperation = "invalid batch operation";   // kind invalid
// A member of the built-in managers group given as a drive member (kind
// invalid): managers reach every drive through their group.
inline constexpr std::string_view kErrManagerAsMember = "managers cannot be drive members";
// A new drive name the name rules refuse (kind invalid).
inline constexpr std::string_view kErrInvalidString = "invalid string";
// A new drive name another drive holds (kind conflict).
inline constexpr std::string_view kErrNameExists = "the name already exists";

vask::errors::Error ErrStoragePoolNotFound();
vask::errors::Error ErrStoragePoolNotReady();
vask::errors::Error ErrNameConflict();
vask::errors::Error ErrNotDeactivated();
vask::errors::Error ErrNotActive();
vask::errors::Error ErrInvalidBatchOperation();
vask::errors::Error ErrManagerAsMember();
vask::errors::Error ErrInvalidString();
vask::errors::Error ErrNameExists();

}  // namespace sundrel::shareddrive
