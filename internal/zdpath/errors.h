#pragma once

// The service-path error codes; callers test for them with Error::Has.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::zdpath {

// Code of ErrHasNoStoragePool (kind not found).
inline constexpr std::string_view kErrHasNoStoragePool = "has no storage pool";
vask::errors::Error ErrHasNoStoragePool();

}  // namespace sundrel::zdpath
