#pragma once

// The storage service's package errors. Each is a fixed error value; callers
// test for one with Is (by its code anywhere in the chain), never by text.
// The four "not found" errors carry the code of ErrNotFound as well:
//
//   throw WrapDetail(ErrPoolNotFound(), pool_id);   // "pool not found: <id>"
//   ...
//   catch (const vask::errors::Error& e) {
//     Is(e, ErrPoolNotFound());                     // true
//     Is(e, ErrNotFound());                         // true
//   }

#include <exception>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::storage {

namespace codes {
// The codes are the errors' texts.
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kPoolNotFound = "pool not found";
inline constexpr std::string_view kRaidGroupNotFound = "raid group not found";
inline constexpr std::string_view kDiskNotFound = "disk not found";
inline constexpr std::string_view kCacheSlotNotFound = "cache slot not found";
inline constexpr std::string_view kTaskIsProcessing = "task is processing";
inline constexpr std::string_view kCacheAlreadyExist = "cache already exist";
inline constexpr std::string_view kCacheNotExist = "cache not exist";
inline constexpr std::string_view kSameCacheMode = "same cache mode";
inline constexpr std::string_view kCacheNotApplicable = "cache not applicable: unsupported pool type";
inline constexpr std::string_view kValidationFailed = "validation failed";
}  // namespace codes

const vask::errors::Error& ErrNotFound();
const vask::errors::Error& ErrPoolNotFound();
const vask::errors::Error& ErrRaidGroupNotFound();
const vask::errors::Error& ErrDiskNotFound();
const vask::errors::Error& ErrCacheSlotNotFound();
// A task engine is busy, a SMART test already runs on the slot, or a disk is
// in an operation.
const vask::errors::Error& ErrTaskIsProcessing();
const vask::errors::Error& ErrCacheAlreadyExist();
const vask::errors::Error& ErrCacheNotExist();
const vask::errors::Error& ErrSameCacheMode();
const vask::errors::Error& ErrCacheNotApplicable();
const vask::errors::Error& ErrValidationFailed();

// True when `e` is, or wraps, the package error `target`.
bool Is(const std::exception& e, const vask::errors::Error& target) noexcept;

// `err` followed by a detail, "<err>: <detail>", keeping every code of its
// chain: ErrDiskNotFound() with "3" reads "disk not found: 3".
vask::errors::Error WrapDetail(const vask::errors::Error& err, std::string_view detail);

}  // namespace sundrel::storage
