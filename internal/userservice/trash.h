#pragma once

// Moving a personal drive into its pool's system trash.

#include <cstdint>
#include <optional>
#include <string>

#include "client/daemon.h"
#include "internal/model/user.h"
#include "internal/userservice/service.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::userservice {

struct TrashedDrive {
  std::string trash_path;
  // Moves the drive back, restores its quota limit and writes the profile
  // row back as it was; uses the daemon client and database given to the
  // move, which must outlive it. Throws on failure.
  UndoFn undo;
};

// Moves the personal drive of the user's profile into the trash under the
// first free form of the profile's name, and marks the profile as a trashed
// drive (name, disabled, quota -1); the folder in the trash is given to
// the drive account `drive_user_id` (owner and group); the trash is the one
// of the profile's pool in `paths`. Throws on failure; a failure after the
// move takes the drive back first.
TrashedDrive MoveUserDriveToTrash(const vask::logger::Logger& log, client::Daemon& zdc, vask::database::DB& db,
                                  const zdpath::ServicePaths& paths, const std::optional<model::User>& performer,
                                  model::User& user, std::uint32_t drive_user_id);

}  // namespace sundrel::userservice
