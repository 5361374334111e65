#pragma once

// What the whole console shares: the drive-configuration settings, the
// storage file-system type and the storage pools' service paths. The start-up
// wiring fills it once (the settings when the configuration is read, the type
// when the storage is detected, the multi-pool paths once the pools exist)
// and hands it, or the part a manager needs, to each manager it builds.

#include "internal/zdchelper/config.h"
#include "internal/storage/model.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::consolecontext {

struct ConsoleContext {
  // Section "zdc": the drive and NFS accounts and the drive folders.
  zdchelper::Config zdc;
  // "ZFS" or "Btrfs"; empty until the storage detection.
  storage::FileSystemType file_system_type;
  // The service paths of the pools: the legacy layout until the pools exist.
  // A manager keeps the reference and asks it at each call.
  zdpath::ServicePaths service_paths;
};

}  // namespace sundrel::consolecontext
