#pragma once

// The file-system type of this console, "ZFS" or "Btrfs": set once by the
// start-up wiring before any storage code runs, read everywhere after.

#include "pkg/storage/model.h"

namespace sundrel::storage {

// Empty until the start-up wiring set it.
FileSystemType GetFileSystemType();
// For the start-up wiring only, before the service is built.
void SetFileSystemType(const FileSystemType& type);

}  // namespace sundrel::storage
