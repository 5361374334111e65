#pragma once

// The iSCSI service's error values. Each carries its own code, so callers
// match it through any wrapping with vask::errors::HasCode; the three
// not-found values also hold ErrNotFound in their chain, so a test for it
// matches all three.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::iscsi {

inline constexpr std::string_view kErrNotFound = "iscsi.not_found";
inline constexpr std::string_view kErrLUNNotFound = "iscsi.lun_not_found";
inline constexpr std::string_view kErrHostGroupNotFound = "iscsi.host_group_not_found";
inline constexpr std::string_view kErrStoragePoolNotFound = "iscsi.storage_pool_not_found";
inline constexpr std::string_view kErrInvalidOptions = "iscsi.invalid_options";
inline constexpr std::string_view kErrInvalidPortNumber = "iscsi.invalid_port_number";
inline constexpr std::string_view kErrInvalidFilePath = "iscsi.invalid_file_path";
inline constexpr std::string_view kErrNameAlreadyExists = "iscsi.name_already_exists";
inline constexpr std::string_view kErrShrinkLUNQuota = "iscsi.shrink_lun_quota";
inline constexpr std::string_view kErrUnknownLUNIDs = "iscsi.unknown_lun_ids";
inline constexpr std::string_view kErrLUNStatusConflict = "iscsi.lun_status_conflict";
inline constexpr std::string_view kErrISCSINotSupported = "iscsi.not_supported";
inline constexpr std::string_view kErrISCSIBusy = "iscsi.busy";

vask::errors::Error ErrNotFound();            // "not found"
vask::errors::Error ErrLUNNotFound();         // "LUN not found"
vask::errors::Error ErrHostGroupNotFound();   // "host group not found"
vask::errors::Error ErrStoragePoolNotFound(); // "storage pool not found"
vask::errors::Error ErrInvalidOptions();      // "invalid options"
vask::errors::Error ErrInvalidPortNumber();   // "invalid port number"
vask::errors::Error ErrInvalidFilePath();     // "invalid file path"
vask::errors::Error ErrNameAlreadyExists();   // "name already exists"
vask::errors::Error ErrShrinkLUNQuota();      // "shrink LUN quota is disallowed"
vask::errors::Error ErrUnknownLUNIDs();       // "unknown LUN ids"
vask::errors::Error ErrLUNStatusConflict();   // "LUN status conflict"
vask::errors::Error ErrISCSINotSupported();   // "iSCSI functionality is not supported on this system"
vask::errors::Error ErrISCSIBusy();           // "iSCSI configuration is being changed, please retry"

// An error whose text is exactly `text` and that keeps `inner` (with its
// code) in its chain; kind and code are given.
vask::errors::Error Around(vask::errors::Kind kind, std::string_view code, std::string text,
                           const vask::errors::Error& inner);
// The validation error joined with ErrInvalidOptions: "invalid options\n<validation text>".
vask::errors::Error InvalidOptions(const vask::errors::Error& validation);
// Runs the options' Validate, its error thrown as InvalidOptions.
template <class Options>
void ValidateOptions(const Options& opts) {
  try {
    opts.Validate();
  } catch (const vask::errors::Error& e) {
    throw InvalidOptions(e);
  }
}

}  // namespace sundrel::iscsi
