#pragma once

#include <exception>
#include <string_view>

#include "internal/model/uuid/uuid.h"
#include "vask/errors/error.h"

namespace sundrel::group::grouptypes {

// Codes of the two sentinel errors; test with vask::errors::HasCode.
inline constexpr std::string_view kCodeNotFound = "grouptypes.not_found";
inline constexpr std::string_view kCodeGroupNotFound = "grouptypes.group_not_found";
inline constexpr std::string_view kCodePartiallySucceeded = "grouptypes.partially_succeeded";

// "not found", kind not found.
const vask::errors::Error& ErrNotFound();
// "group not found": carries both codes, so a missing group also matches
// ErrNotFound.
const vask::errors::Error& ErrGroupNotFound();

// "partially succeeded": some items of a role update failed, the others
// were done.
const vask::errors::Error& ErrPartiallySucceeded();

// "group <id>: group not found", wrapping ErrGroupNotFound.
vask::errors::Error GroupNotFound(const model::Uuid& id);

bool IsNotFound(const std::exception& e) noexcept;
bool IsGroupNotFound(const std::exception& e) noexcept;

}  // namespace sundrel::group::grouptypes
