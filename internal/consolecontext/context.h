#pragma once

// What the whole console shares: the drive-configuration settings and the
// storage file-system type. The start-up wiring fills it once (the settings
// when the configuration is read, the type when the storage is detected) and
// hands it, or the part a manager needs, to each manager it builds.

#include "internal/zdchelper/config.h"
#include "internal/storage/model.h"

namespace sundrel::consolecontext {

struct ConsoleContext {
  // Section "zdc": the drive and NFS accounts and the drive folders.
  zdchelper::Config zdc;
  // "ZFS" or "Btrfs"; empty until the storage detection.
  storage::FileSystemType file_system_type;
};

}  // namespace sundrel::consolecontext
